// The template task's own rules: seed heights, the RandomX key against the chain and its
// cache, long-poll bookkeeping, and when old jobs are retired.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bridge/run.h"
#include "bridge/template_task.h"
#include "config/config.h"
#include "job/header.h"
#include "log/log.h"
#include "runtime/runtime.h"
#include "stratum/job_store.h"
#include "tests/unit/address_space.h"
#include "tests/unit/job/sample_template.h"
#include "tests/unit/node/scripted_server.h"
#include "tests/unit/runtime/throwing_operation.h"

namespace qb {
namespace {

namespace asio = boost::asio;

// Runs one coroutine to its end on a context of its own.
template <typename T>
T run_to_end(asio::awaitable<T> task) {
    // Each call gets a fresh context, so no other work runs beside the task. run() returns once
    // the coroutine ends, and future.get() hands back its value or rethrows what it threw.
    asio::io_context ctx;
    auto future = asio::co_spawn(ctx, std::move(task), asio::use_future);
    ctx.run();
    return future.get();
}

// Captures every log line (info and above) while alive.
struct CapturedLog {
    // Every line written while the sink is installed, in arrival order.
    std::vector<std::string> lines;

    // The sink captures this, so the object must outlive any logging it is meant to see.
    CapturedLog() {
        log::install(log::Settings{.filter = *log::parse_filter("info"),
                                   .color = false,
                                   .sink = [this](std::string_view line) { lines.emplace_back(line); }});
    }
    // Logging is turned off and the sink dropped, so no later line reaches this destroyed object.
    ~CapturedLog() { log::install(log::Settings{.filter = *log::parse_filter("off"), .color = false, .stream = stdout, .sink = {}}); }

    // Counts lines that contain text, not occurrences, so a line holding it twice counts once.
    std::size_t count(std::string_view text) const {
        std::size_t n = 0;
        for (const auto& line : lines) n += line.find(text) != std::string::npos;
        return n;
    }
};

// A real client whose every call fails at once: nothing listens on port 1.
std::shared_ptr<NodeClient> unreachable_node() {
    // Nothing listens on port 1 and the cookie path does not exist, so every call fails at once;
    // the timeout bounds any wait.
    NodeConfig config;
    config.rpc_url = "http://127.0.0.1:1";
    config.cookie_path = "/nonexistent/quorlan-bridge-test/.cookie";
    config.timeout_secs = 5;
    auto client = new_node_client(config);
    // If the client cannot be made, the test throws with the error's text and ends there.
    if (!client) throw std::runtime_error(client.error().text());
    return *client;
}

Bytes32 key_of(std::uint8_t first) { return testing::filled(first); }

// The seed height is (height - 65) rounded down to a multiple of 2048, or 0 while that value stays
// below 2048. So 2112 - 65 = 2047 gives 0, 2113 gives 2048, 4160 - 65 = 4095 gives 2048, and 4161
// gives 4096. Heights 0 and 1 give 0 rather than wrapping below zero.
TEST(SeedHeight, FollowsTheEpochRule) {
    constexpr std::uint32_t MAX = std::numeric_limits<std::uint32_t>::max();
    struct Case {
        std::uint32_t height;
        std::uint32_t seed_height;
    };
    constexpr Case cases[] = {
        {0, 0},       {1, 0},          {2112, 0},        {2113, 2048},
        {4160, 2048}, {4161, 4096},    {6208, 4096},     {6209, 6144},
        {MAX, (MAX - 65) & ~0x7ffu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.height);
        EXPECT_EQ(seed_height_for(c.height), c.seed_height);
    }
}

// 5000 - 65 = 4935, rounded down to a multiple of 2048, is 4096. A stated seed height of 4096 is
// accepted, and a stated 2048 is refused.
TEST(SeedHeight, StatedSeedHeightMustMatchTheRule) {
    BlockTemplate t = testing::sample_template();  // height 5000: seed height 4096
    EXPECT_EQ(checked_seed_height(t), 4096u);
    t.seedheight = 4096;
    EXPECT_EQ(checked_seed_height(t), 4096u);

    t.seedheight = 2048;
    auto refused = checked_seed_height(t);
    ASSERT_FALSE(refused);
    // The refusal carries the block height, the node's seed height and the rule's seed height, and
    // its text quotes them in that order.
    const auto* error = refused.error().as<Error::SeedHeight>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->height, 5000u);
    EXPECT_EQ(error->node_seed_height, 2048u);
    EXPECT_EQ(error->rule_seed_height, 4096u);
    EXPECT_EQ(refused.error().text(),
              "the node says the RandomX key for block 5000 is the block at height 2048, but "
              "specification section 5.4.2 says 4096. Check that quorland and quorlan-bridge are "
              "the same release");
}

// settle_randomx_key takes the template, the seed height and the chain's answer for that height.
// Without a seedhash the chain decides, and a chain failure is the result. With a seedhash, an
// answering chain must agree or the result is a SeedHash error, while a failing chain lets the
// stated key through with one warning.
TEST(RandomXKey, SettledFromTheTemplateAndTheChain) {
    const Bytes32 chain = key_of(0x01);
    const Bytes32 other = key_of(0x40);
    const std::expected<Bytes32, Error> chain_failed =
        std::unexpected(Error(NodeError(NodeError::Unreachable{"http://127.0.0.1:1", "Connection refused"})));
    enum class Outcome { Chain, Stated, SeedHash, Node };
    struct Case {
        const char* name;
        std::optional<Bytes32> seedhash;
        bool chain_answers;
        Outcome outcome;
        bool warned;
    };
    const Case cases[] = {
        {"no seedhash, chain answers", std::nullopt, true, Outcome::Chain, false},
        {"no seedhash, chain fails", std::nullopt, false, Outcome::Node, false},
        {"seedhash agrees", chain, true, Outcome::Stated, false},
        {"seedhash disagrees", other, true, Outcome::SeedHash, false},
        {"seedhash, chain fails", other, false, Outcome::Stated, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        BlockTemplate t = testing::sample_template();
        t.seedhash = c.seedhash;
        auto key = settle_randomx_key(t, 4096, c.chain_answers ? std::expected<Bytes32, Error>(chain)
                                                               : chain_failed);
        switch (c.outcome) {
            case Outcome::Chain:
                EXPECT_EQ(key, chain);
                break;
            case Outcome::Stated:
                EXPECT_EQ(key, *c.seedhash);
                break;
            case Outcome::SeedHash:
                ASSERT_FALSE(key);
                ASSERT_TRUE(key.error().is<Error::SeedHash>());
                break;
            case Outcome::Node:
                ASSERT_FALSE(key);
                EXPECT_EQ(key.error().text(), chain_failed.error().text());
                break;
        }
        // The warning appears only for a key used unchecked, and it names the seed height and the
        // node's error text.
        EXPECT_EQ(log.count("could not check the node's RandomX key against the chain, using it unchecked"),
                  c.warned ? 1u : 0u);
        if (c.warned) {
            EXPECT_EQ(log.count(" seed_height=4096"), 1u);
            EXPECT_EQ(log.count("error=\"Can't reach quorland at http://127.0.0.1:1"), 1u) << log.lines[0];
        }
    }
}

// The error quotes the stated key first and the chain's key second, each as bytes_hex of the order
// it is held in.
TEST(RandomXKey, MismatchShowsBothKeysInTheOrderHeld) {
    BlockTemplate t = testing::sample_template();
    t.seedhash = key_of(0x40);
    auto key = settle_randomx_key(t, 4096, key_of(0x01));
    ASSERT_FALSE(key);
    // Held order, not the reversed display order of block hashes.
    EXPECT_EQ(key.error().text(),
              fmt::format("the node's RandomX key for seed height 4096 is {}, but the block at that "
                          "height hashes to {}. Check that quorland and quorlan-bridge are the same "
                          "release",
                          bytes_hex(key_of(0x40)), bytes_hex(key_of(0x01))));
    // Looks for a literal run of the stated key's hex, independent of bytes_hex.
    EXPECT_TRUE(key.error().text().find("404142") != std::string::npos);
}

// A cached seed height is served without a call. The node here is unreachable, so any call would
// fail.
TEST(RandomXKey, CachedKeyNeedsNoCallAndAFailureCachesNothing) {
    auto node = unreachable_node();
    RandomXKeyCache cache{{2048, key_of(0x07)}};

    EXPECT_EQ(run_to_end(fetch_randomx_key(node, cache, 2048)), key_of(0x07));

    // A miss asks the node, gets the Unreachable error wrapped in Node, and leaves the cache as it
    // was.
    auto missed = run_to_end(fetch_randomx_key(node, cache, 4096));
    ASSERT_FALSE(missed);
    const auto* error = missed.error().as<Error::Node>();
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->error.is<NodeError::Unreachable>());
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_FALSE(cache.contains(4096));
}

// A node whose chain holds `seed_block` at every height, or that answers every
// getblockhash with an error when there is none.
struct ChainNode {
    // Each answer reverses the key's bytes, so the client must reverse them back to match the held
    // order. A 500 reply carrying JSON error -1 reaches the tests as "error -1 to getblockhash: no
    // index".
    explicit ChainNode(std::optional<Bytes32> seed_block)
        : server([seed_block](const testing::SeenRequest&) {
              if (!seed_block) {
                  return testing::Reply{testing::http_response(
                      500, "Internal Server Error", R"({"result":null,"error":{"code":-1,"message":"no index"}})")};
              }
              Bytes32 display = *seed_block;
              std::reverse(display.begin(), display.end());
              return testing::json_reply(fmt::format(R"({{"result":"{}","error":null}})", bytes_hex(display)));
          }) {
        NodeConfig config;
        config.rpc_url = server.url();
        config.cookie_path = "/nonexistent/quorlan-bridge-test/.cookie";
        config.timeout_secs = 5;
        client = *new_node_client(config);
    }

    std::size_t key_reads() const {
        std::size_t n = 0;
        for (const auto& request : server.requests()) n += request.body.find("\"getblockhash\"") != std::string::npos;
        return n;
    }

    // The server is declared first, so it is built before the constructor body reads its URL and
    // destroyed after the client.
    testing::ScriptedServer server;
    std::shared_ptr<NodeClient> client;
};

// The cached key against the chain after a reorg past the seed block: the calls it takes,
// the key that is served, and what the cache holds after.
TEST(RandomXKey, ACachedKeyIsReadAgainWhenTheChainMayHaveReplacedIt) {
    const Bytes32 OLD = key_of(0x01);  // the key before the reorg
    const Bytes32 NEW = key_of(0x40);  // the chain's key now
    const Bytes32 BAD = key_of(0x70);  // a key the chain never had
    constexpr const char* FETCHED = "fetched a RandomX key seed_height=4096 seed_hash=";
    constexpr const char* UNCHECKED = "could not check the node's RandomX key against the chain, using it unchecked";
    enum class Outcome { Key, SeedHash, Node };
    struct Case {
        const char* name;
        std::optional<Bytes32> cached;    // the cache's entry for seed height 4096
        std::optional<Bytes32> seedhash;  // the template's
        bool tip_moved;
        std::optional<Bytes32> chain;     // none: the chain cannot be asked
        Outcome outcome;
        Bytes32 key;                      // served, or the chain's key in the refusal
        std::size_t calls;
        std::optional<Bytes32> cached_after;
        bool fetched_logged;
        bool warned;
    };
    // Without a seedhash, a cached key serves the same tip with no call. A new tip reads the chain
    // again, because a reorg may have replaced the seed block; the cache then takes the chain's
    // key, and the fetch is logged only when the key changed. If the chain fails on a new tip, the
    // template is refused even with a key cached.
    const Case cases[] = {
        {"no seedhash, first template", {}, {}, false, NEW, Outcome::Key, NEW, 1, NEW, true, false},
        {"no seedhash, same tip: no call", OLD, {}, false, NEW, Outcome::Key, OLD, 0, OLD, false, false},
        {"no seedhash, new tip: read again", OLD, {}, true, NEW, Outcome::Key, NEW, 1, NEW, true, false},
        {"no seedhash, new tip, same key: not logged again", NEW, {}, true, NEW, Outcome::Key, NEW, 1, NEW, false,
         false},
        {"no seedhash, new tip at a new seed height: one call", {}, {}, true, NEW, Outcome::Key, NEW, 1, NEW, true,
         false},
        {"no seedhash, new tip, chain fails: refused", OLD, {}, true, {}, Outcome::Node, OLD, 1, OLD, false, false},
        {"seedhash agrees, new tip: no call", NEW, NEW, true, BAD, Outcome::Key, NEW, 0, NEW, false, false},
        {"seedhash differs, chain now agrees", OLD, NEW, false, NEW, Outcome::Key, NEW, 1, NEW, true, false},
        {"seedhash differs, chain still disagrees", OLD, BAD, false, NEW, Outcome::SeedHash, NEW, 1, NEW, true,
         false},
        {"seedhash differs from a key just read: no second call", {}, BAD, false, NEW, Outcome::SeedHash, NEW, 1,
         NEW, true, false},
        {"seedhash differs, chain fails: used unchecked", OLD, NEW, false, {}, Outcome::Key, NEW, 1, OLD, false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        ChainNode node(c.chain);
        RandomXKeyCache cache;
        // Only 4096 is seeded, the seed height for block 5000.
        if (c.cached) cache.emplace(4096, *c.cached);
        BlockTemplate t = testing::sample_template();  // height 5000: seed height 4096
        t.seedhash = c.seedhash;

        // A seedhash equal to the cached key needs no call, even on a new tip. A seedhash that
        // differs is checked with one read, and the cache takes the chain's key whether or not it
        // agrees. If that read fails, the stated key is served unchecked and the cache keeps its
        // old entry.
        auto key = run_to_end(
            checked_randomx_key(node.client, cache, std::make_shared<const BlockTemplate>(t), c.tip_moved));
        std::string wanted;
        switch (c.outcome) {
            case Outcome::Key:
                wanted = "key " + bytes_hex(c.key);
                break;
            case Outcome::SeedHash:
                // The refusal names the template's seedhash first and the chain's key second.
                wanted = Error(Error::SeedHash{4096, bytes_hex(*c.seedhash), bytes_hex(c.key)}).text();
                break;
            case Outcome::Node:
                // The 500 reply's error comes out as the node's error, even though an older key is
                // cached.
                wanted = "dizovero returned error -1 to getblockhash: no index";
                break;
        }
        EXPECT_EQ(key ? "key " + bytes_hex(*key) : key.error().text(), wanted);
        EXPECT_EQ(node.key_reads(), c.calls);
        // At most this one entry can be present, so the size alone shows whether 4096 is cached.
        EXPECT_EQ(cache.size(), c.cached_after ? 1u : 0u);
        if (c.cached_after) {
            EXPECT_EQ(bytes_hex(cache.at(4096)), bytes_hex(*c.cached_after));
        }
        EXPECT_EQ(log.count(FETCHED), c.fetched_logged ? 1u : 0u);
        if (c.fetched_logged) {
            // The fetched line ends with the hex of the key read from the chain.
            EXPECT_EQ(log.count(FETCHED + bytes_hex(c.key)), 1u);
        }
        EXPECT_EQ(log.count(UNCHECKED), c.warned ? 1u : 0u);
    }
}

// make_job_template with the chain out of reach: what a template still yields.
class MakeJobTemplate : public ::testing::Test {
protected:
    // Wraps the template in a shared pointer and runs make_job_template to its end on Mainnet,
    // with serial 7 unless another is given.
    std::expected<SharedJobTemplate, Error> make(BlockTemplate t, std::optional<std::uint64_t> difficulty,
                                                 std::uint64_t serial = 7) {
        return run_to_end(make_job_template(node, cache, std::make_shared<const BlockTemplate>(std::move(t)),
                                            Network::Mainnet, difficulty, serial, false));
    }

    // Every chain read fails here and the cache starts empty, so a key can come only from the
    // template.
    std::shared_ptr<NodeClient> node = unreachable_node();
    RandomXKeyCache cache;
};

// A stated seedhash with a matching seed height still yields work when the chain cannot be asked.
// The key comes from the template, the algo text gives Algorithm::V2, and the share target is
// derived from the network target and difficulty 1000.
TEST_F(MakeJobTemplate, ServesTheStatedKeyWhenTheChainCannotBeAsked) {
    BlockTemplate t = testing::sample_template();
    t.seedhash = key_of(0x22);
    t.seedheight = 4096;
    t.algo = "rx/quorlan2";
    auto made = make(t, 1000);
    ASSERT_TRUE(made) << made.error().text();
    const JobTemplate& job = **made;
    EXPECT_EQ(job.serial, 7u);
    EXPECT_EQ(job.seed_hash, key_of(0x22));
    EXPECT_EQ(job.algorithm, Algorithm::V2);
    EXPECT_EQ(job.network_target, t.target);
    EXPECT_EQ(job.share_target, share_target(t.target, 1000));
    // The job holds a template equal, field by field, to the one it was made from.
    EXPECT_EQ(*job.block_template, t);
}

TEST_F(MakeJobTemplate, RefusesInTheOrderOfItsChecks) {
    struct Case {
        const char* name;
        void (*change)(BlockTemplate&);
        const char* text_start;
    };
    // Each row's text prefix shows which check refused it: validation comes before the seed
    // height, and the seed height comes before any read of the chain.
    const Case cases[] = {
        // Invalid and with a wrong seed height: validation speaks first.
        {"bad root", [](BlockTemplate& t) { t.defaultroots.merkleroot = Bytes32{}; t.seedheight = 1; },
         "dizovero's block template can't be used: "},
        {"unknown algorithm", [](BlockTemplate& t) { t.algo = "rx/0"; },
         "dizovero's block template can't be used: "},
        // A stated seed height is refused before the chain is asked.
        {"wrong seed height", [](BlockTemplate& t) { t.seedheight = 2048; t.seedhash = key_of(1); },
         "the node says the RandomX key for block 5000"},
        // No key to serve without the chain.
        {"no seedhash", [](BlockTemplate& t) { t.seedhash.reset(); }, "Can't reach quorland at "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockTemplate t = testing::sample_template();
        c.change(t);
        auto made = make(t, std::nullopt);
        ASSERT_FALSE(made);
        // rfind from position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(made.error().text().rfind(c.text_start, 0), 0u) << made.error().text();
    }
}

// A template read whole can still find no memory left to be made into work (under
// `ulimit -v`): that template fails with its own text, and the same template, once
// memory is back, is work as ever. In a process of its own, for the limit.
TEST_F(MakeJobTemplate, ATemplateWithoutMemoryForItsWorkFailsAlone) {
    SKIP_WHERE_A_LIMIT_STARVES_THE_SANITIZER();
    // The threadsafe style starts the child as a fresh run of the test binary, rather than as a
    // bare fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's exit code shows which step went wrong. It is 3 when the starved attempt does not
    // fail with WorkWithoutMemory, 4 when its text differs, and 5 when the retry, made after the
    // old limit is restored, fails or holds another template. It is 0 only when every step passes.
    EXPECT_EXIT(
        {
            address_space::give_back_large_blocks();
            // Its merkle tree's leaves alone take 6.4 MB.
            BlockTemplate t = testing::sample_template(200'000);
            t.seedhash = key_of(0x22);
            t.seedheight = 4096;
            const auto shared = std::make_shared<const BlockTemplate>(std::move(t));
            auto make_work = [&] {
                // Both attempts use the same shared template, so the retry's template can be
                // compared by pointer.
                return run_to_end(make_job_template(node, cache, shared, Network::Mainnet, std::nullopt, 7, false));
            };
            const rlimit before = address_space::leave(1u << 20);
            auto starved = make_work();
            setrlimit(RLIMIT_AS, &before);
            if (starved || !starved.error().is<Error::WorkWithoutMemory>()) std::exit(3);
            if (starved.error().text() !=
                "the bridge could not set aside memory to make work of the node's template at height 5000 "
                "with 200000 transactions")
                std::exit(4);
            auto made = make_work();
            std::exit(made && (*made)->block_template == shared ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}

// With long poll on, the next id is the answer's id. A new id polls at once, while the same id
// again, or no id, pauses and is flagged as repeated or missing. Ids compare exactly, so "a" and
// "A" differ and an empty id still counts. With long poll off, no id is kept, nothing is flagged
// and every call pauses.
TEST(LongPoll, NextIdAndPause) {
    using Id = std::optional<std::string>;
    struct Case {
        const char* name;
        bool long_poll;
        Id sent;
        Id answer;
        Id next;
        bool repeated;
        bool missing;
        bool pause;
    };
    const Case cases[] = {
        {"first answer with an id polls at once", true, {}, "a", "a", false, false, false},
        {"a new id polls at once", true, "a", "b", "b", false, false, false},
        {"the same id again pauses", true, "a", "a", "a", true, false, true},
        {"no id pauses", true, "a", {}, {}, false, true, true},
        {"no id at first pauses", true, {}, {}, {}, false, true, true},
        {"ids differ by case", true, "a", "A", "A", false, false, false},
        {"an empty id is an id", true, {}, "", "", false, false, false},
        {"off: never an id", false, {}, "a", {}, false, false, true},
        {"off: no id, no warning", false, {}, {}, {}, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LongPollStep step = long_poll_step(c.long_poll, c.sent, c.answer);
        EXPECT_EQ(step.next_id, c.next);
        EXPECT_EQ(step.repeated, c.repeated);
        EXPECT_EQ(step.missing, c.missing);
        EXPECT_EQ(pause_before_next_call(c.long_poll, step), c.pause);
    }
}

// A new tip always retires old jobs. Without a new tip, jobs are retired only when submitold is
// false. The first template, with no earlier tip, is not a move.
TEST(RetireJobs, OnANewTipOrWhenOldWorkIsRefused) {
    const BlockTemplate base = testing::sample_template();
    struct Case {
        const char* name;
        std::optional<Bytes32> last_previous;
        Bytes32 previous;
        std::optional<bool> submitold;
        bool moved;
        bool retire;
    };
    const Case cases[] = {
        {"first template", std::nullopt, key_of(1), std::nullopt, false, false},
        {"first template, submitold false", std::nullopt, key_of(1), false, false, true},
        {"same tip", key_of(1), key_of(1), std::nullopt, false, false},
        {"same tip, submitold true", key_of(1), key_of(1), true, false, false},
        {"same tip, submitold false", key_of(1), key_of(1), false, false, true},
        {"new tip", key_of(1), key_of(2), std::nullopt, true, true},
        {"new tip, submitold true", key_of(1), key_of(2), true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockTemplate t = base;
        t.previousblockhash = c.previous;
        t.submitold = c.submitold;
        const bool moved = tip_changed(c.last_previous, t);
        EXPECT_EQ(moved, c.moved);
        EXPECT_EQ(retires_old_jobs(moved, t), c.retire);
    }
}

// The template task's end as `run` sees it, through the worker pool that runs it.
class TemplateTaskEnd : public ::testing::Test {
protected:
    // The first event, or none when the task has not ended within a bound that only a
    // task left waiting for ever misses.
    std::optional<RunEvent> end_of(asio::awaitable<void> task) {
        // The events belong to main while the task runs on the pool's executor, so the task's end
        // reaches main from another thread.
        auto events = std::make_shared<RunEvents>(main.get_executor());
        spawn_watched_task(std::move(task), (*pool)->executor(), events);
        auto next = asio::co_spawn(main, events->next(), asio::use_future);
        // Ten seconds bound the wait; the zero-length wait_for afterwards only asks whether the
        // first event has come.
        main.run_for(std::chrono::seconds(10));
        if (next.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            // The stuck task holds the events, whose timer belongs to `main`: it must go
            // with the pool before `main` does.
            pool->reset();
            return std::nullopt;
        }
        return next.get();
    }

    static constexpr const char* NO_END = "the template task did not end within 10 s: it was left waiting";

    // A pool of two workers runs each task under test.
    std::expected<std::unique_ptr<runtime::WorkerPool>, std::string> pool = runtime::WorkerPool::start(2);
    asio::io_context main;
};

// Retiring jobs on a poisoned store throws, which ends the task with a failure.
asio::awaitable<void> retire_on(SharedJobStore store) {
    store->retire_jobs(2);
    co_return;
}

TEST_F(TemplateTaskEnd, APoisonedJobStoreIsAPanicThatStopsTheTask) {
    SharedJobStore store = std::make_shared<JobStore>(4, 1);
    try {
        // A reader that throws leaves the store poisoned. The exception is caught here only so
        // that the test can go on.
        store->read([](const JobStore::State&) -> bool { throw std::runtime_error("a holder failed"); });
    } catch (const std::runtime_error&) {
    }

    std::optional<RunEvent> event = end_of(retire_on(store));
    ASSERT_TRUE(event.has_value()) << NO_END;
    const auto* ended = std::get_if<TemplateTaskEnded>(&*event);
    ASSERT_NE(ended, nullptr);
    ASSERT_TRUE(ended->failure);
    // The workers may still hold the exception as they unwind; once they are joined, the
    // exception's last reader here is ordered after them for ThreadSanitizer too (which
    // does not see the reference count inside the C++ runtime).
    (*pool)->shutdown();

    // Capturing starts after the pool has shut down, so the one line counted is the one
    // template_task_stopped writes for a failure.
    CapturedLog log;
    Error error = template_task_stopped(ended->failure);
    EXPECT_TRUE(error.is<Error::TemplateTaskStopped>());
    EXPECT_EQ(error.text(), "the template task stopped, so there is no new work to serve. Restart the bridge");
    ASSERT_EQ(log.lines.size(), 1u);
    // The failure's text is the job store's own message.
    EXPECT_NE(log.lines[0].find("ERROR quorlan_bridge: the template task panicked "
                                "error=\"job store lock is never poisoned\""),
              std::string::npos)
        << log.lines[0];
}

// An ordinary end carries no failure and still maps to TemplateTaskStopped, but it logs nothing.
TEST_F(TemplateTaskEnd, AnOrdinaryEndStopsItWithoutTheErrorLine) {
    SharedJobStore store = std::make_shared<JobStore>(4, 1);
    std::optional<RunEvent> event = end_of(retire_on(store));
    ASSERT_TRUE(event.has_value()) << NO_END;
    const auto* ended = std::get_if<TemplateTaskEnded>(&*event);
    ASSERT_NE(ended, nullptr);
    EXPECT_FALSE(ended->failure);

    CapturedLog log;
    EXPECT_TRUE(template_task_stopped(ended->failure).is<Error::TemplateTaskStopped>());
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(TemplateTaskEnd, AnAwaitedOperationThatThrowsEndsItAsAPanic) {
    // A node answer the process cannot hold throws inside the read the task awaits, on
    // a worker, outside the task's own frame: the task must end, not wait for ever.
    CapturedLog log;
    std::optional<RunEvent> event =
        end_of(testing::awaits_an_operation_that_throws(testing::ThrowingShape::ChildOnAStrand));
    ASSERT_TRUE(event.has_value()) << NO_END;
    (*pool)->shutdown();  // the worker has written its line
    const auto* ended = std::get_if<TemplateTaskEnded>(&*event);
    ASSERT_NE(ended, nullptr);
    ASSERT_TRUE(ended->failure);

    Error error = template_task_stopped(ended->failure);
    EXPECT_TRUE(error.is<Error::TemplateTaskStopped>());
    // The worker logs "a task failed" first, then template_task_stopped logs the panic line, and
    // both name std::bad_alloc.
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_NE(log.lines[0].find("ERROR quorlan_bridge: a task failed error=\"std::bad_alloc\""), std::string::npos)
        << log.lines[0];
    EXPECT_NE(log.lines[1].find("ERROR quorlan_bridge: the template task panicked error=\"std::bad_alloc\""),
              std::string::npos)
        << log.lines[1];
}

// keep_jobs must exceed max_connections, with room for two jobs per connection. So 64 for 32
// connections passes, while 10 is raised to 2 × 32 = 64 and the warning says so.
TEST(JobStoreSize, WarnsOnlyWhenKeepJobsIsRaised) {
    EXPECT_EQ(job_store_size_warning(64, 32), std::nullopt);
    EXPECT_EQ(job_store_size_warning(10, 32),
              "keep_jobs = 10 must be larger than max_connections = 32, with room for 2 jobs per "
              "connection: keeping 64. Set keep_jobs = 64 or more in the config file");
}

}  // namespace
}  // namespace qb
