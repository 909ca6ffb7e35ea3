// Sync status of a node that cannot serve work yet, and its two renderings.
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bridge/sync.h"
#include "log/log.h"

namespace qb {
namespace {

// Percentages are truncated and stop at 99: 999 of 1000 is 99.9, shown as 99, and 1000 of 1000 is
// shown as 99 too. A missing estimate, or one below the height, takes the height instead, so 1000
// over 900 reads 1000 / 1000 and 5 with no estimate reads 5 / 5. 0 of 0 shows 0%. Synced needs the
// mempool inactive and the height within two blocks of the estimate: 998 of 1000 is synced, while
// 997 and 100 are not. Every row with the mempool active is Syncing.
TEST(Sync, Progress) {
    constexpr std::uint32_t MAX = std::numeric_limits<std::uint32_t>::max();
    struct Case {
        std::uint32_t blocks;
        std::optional<std::uint32_t> estimate;
        bool mempool_inactive;
        std::optional<std::uint32_t> synced;  // else the progress text
        const char* progress;
    };
    const Case cases[] = {
        {100, 1000, false, {}, "height 100 / 1000 (10%)"},
        {999, 1000, false, {}, "height 999 / 1000 (99%)"},
        {1000, 1000, false, {}, "height 1000 / 1000 (99%)"},
        {0, std::nullopt, false, {}, "height 0 / 0 (0%)"},
        {0, 0, false, {}, "height 0 / 0 (0%)"},
        {1000, 900, false, {}, "height 1000 / 1000 (99%)"},
        {5, std::nullopt, false, {}, "height 5 / 5 (99%)"},
        {MAX, MAX, false, {}, "height 4294967295 / 4294967295 (99%)"},  // 64-bit product
        {998, 1000, true, 998, ""},
        {997, 1000, true, {}, "height 997 / 1000 (99%)"},
        {1000, 1000, true, 1000, ""},
        {7, std::nullopt, true, 7, ""},
        {MAX - 1, MAX, true, MAX - 1, ""},  // the sum saturates
        {100, 1000, true, {}, "height 100 / 1000 (10%)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} of {} mempool inactive {}", c.blocks, c.estimate.value_or(0), c.mempool_inactive));
        // Only the height and the estimate vary; the chain name is fixed at main.
        const SyncStatus status = sync_progress(BlockchainInfo{"main", c.blocks, c.estimate}, c.mempool_inactive);
        if (c.synced) {
            EXPECT_EQ(status, SyncStatus(SyncStatus::Synced{*c.synced}));
        } else {
            EXPECT_EQ(status, SyncStatus(SyncStatus::Syncing{c.progress}));
        }
    }
}

// Syncing gets a different lead-in in each rendering, while Synced reads the same in both.
TEST(Sync, Messages) {
    const SyncStatus syncing = SyncStatus::Syncing{"height 100 / 1000 (10%)"};
    EXPECT_EQ(sync_wait_message(syncing), "Waiting for node to sync: height 100 / 1000 (10%)");
    EXPECT_EQ(sync_check_message(syncing), "Node is still syncing: height 100 / 1000 (10%)");
    const SyncStatus synced = SyncStatus::Synced{998};
    EXPECT_EQ(sync_wait_message(synced), "Node synced, waiting for the mempool to start (height 998)");
    EXPECT_EQ(sync_check_message(synced), "Node synced, waiting for the mempool to start (height 998)");
}

TEST(Sync, WaitingForTheNodeWarnings) {
    std::vector<std::string> lines;
    // A trace filter lets every line through, so the count below shows that each warning writes
    // exactly one line.
    log::install(log::Settings{.filter = *log::parse_filter("trace"),
                               .color = false,
                               .sink = [&](std::string_view line) { lines.emplace_back(line); }});
    const NodeError unreachable = NodeError::Unreachable{"http://127.0.0.1:8232", "Connection refused (os error 111)"};
    const NodeError failed = NodeError::RpcError{-8, "getblocktemplate", "bad request"};
    warn_waiting_for_node(unreachable);
    warn_waiting_for_node(failed);
    // Turning logging off with an empty sink detaches the lambda that refers to lines before lines
    // is destroyed.
    log::install(log::Settings{.filter = *log::parse_filter("off"), .color = false, .sink = {}});
    ASSERT_EQ(lines.size(), 2u);
    // The URL and the cause only, not the whole text with its advice.
    EXPECT_TRUE(lines[0].ends_with(
        " WARN quorlan_bridge: Waiting for quorland at http://127.0.0.1:8232: Connection refused (os error 111)\n"))
        << lines[0];
    // An RPC error is logged with its whole text.
    EXPECT_TRUE(lines[1].ends_with(" WARN quorlan_bridge: " + failed.text() + "\n")) << lines[1];
}

// A zero-second sleep must still resume the coroutine. ctx.run() returns once no work is left, so
// done is set only if the coroutine got past the await.
TEST(Sync, SleepOfZeroSecondsCompletes) {
    boost::asio::io_context ctx;
    bool done = false;
    boost::asio::co_spawn(
        ctx, [&]() -> boost::asio::awaitable<void> {
            co_await sleep_secs(0);
            done = true;
        },
        boost::asio::detached);
    ctx.run();
    EXPECT_TRUE(done);
}

}  // namespace
}  // namespace qb
