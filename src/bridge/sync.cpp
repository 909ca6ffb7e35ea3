/*
 * Turns a node's blockchain info into a sync status and the log lines for it, and writes one
 * warning for a node that cannot be reached or that failed a call. It also pauses a coroutine for
 * whole seconds on its own executor.
 */
#include "bridge/sync.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config/seconds.h"
#include "log/log.h"

namespace qb {

SyncStatus sync_progress(const BlockchainInfo& info, bool mempool_inactive) {
    const std::uint32_t blocks = info.blocks;
    if (mempool_inactive) {
        // Saturates instead of wrapping: for any blocks of 4294967294 or more, near stays at the
        // uint32 maximum.
        const std::uint32_t near = blocks > std::numeric_limits<std::uint32_t>::max() - 2
                                       ? std::numeric_limits<std::uint32_t>::max()
                                       : blocks + 2;
        // With an inactive mempool, a node counts as synced when it has no estimate or is within
        // two blocks of it. For example, blocks 100 with an estimate of 102 is Synced, and with
        // 103 it is Syncing.
        if (!info.estimatedheight || *info.estimatedheight <= near) return SyncStatus::Synced{blocks};
    }
    // The base is never below blocks, so the ratio is at most 100% before the cap. For example,
    // blocks 50 with an estimate of 200 gives 25%.
    const std::uint32_t base = info.estimatedheight ? std::max(*info.estimatedheight, blocks) : blocks;
    // base is 0 only when blocks is 0 as well, and then 0% is shown instead of dividing by zero.
    // The cap at 99 keeps a node that is still syncing from reading 100%.
    const std::uint64_t percent =
        base == 0 ? 0 : std::min<std::uint64_t>(std::uint64_t{blocks} * 100 / base, 99);
    return SyncStatus::Syncing{fmt::format("height {} / {} ({}%)", blocks, base, percent)};
}

std::string sync_wait_message(const SyncStatus& status) {
    if (auto* synced = std::get_if<SyncStatus::Synced>(&status.value))
        return fmt::format("Node synced, waiting for the mempool to start (height {})", synced->blocks);
    return fmt::format("Waiting for node to sync: {}", std::get<SyncStatus::Syncing>(status.value).progress);
}

std::string sync_check_message(const SyncStatus& status) {
    if (std::holds_alternative<SyncStatus::Synced>(status.value)) return sync_wait_message(status);
    return fmt::format("Node is still syncing: {}", std::get<SyncStatus::Syncing>(status.value).progress);
}

void warn_waiting_for_node(const NodeError& error) {
    if (const auto* unreachable = error.as<NodeError::Unreachable>()) {
        LOG_WARN(log::MAIN, fmt::format("Waiting for quorland at {}: {}", unreachable->url, unreachable->cause));
    } else {
        LOG_WARN(log::MAIN, error.text());
    }
}

boost::asio::awaitable<void> sleep_secs(std::uint64_t seconds) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_at(deadline_in(seconds));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace qb
