// The sync state of a node that cannot serve work yet, its two renderings, and the
// whole-second pause of every wait of the template task and of run.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "node/node_error.h"
#include "node/records.h"

namespace qb {

struct SyncStatus {
    // Caught up; only the mempool is not active yet.
    struct Synced {
        std::uint32_t blocks;
        bool operator==(const Synced&) const = default;
    };
    struct Syncing {
        std::string progress;
        bool operator==(const Syncing&) const = default;
    };

    std::variant<Synced, Syncing> value;

    SyncStatus(Synced v) : value(v) {}
    SyncStatus(Syncing v) : value(std::move(v)) {}

    bool operator==(const SyncStatus&) const = default;
};

SyncStatus sync_progress(const BlockchainInfo& info, bool mempool_inactive);
// The template task's waiting line.
std::string sync_wait_message(const SyncStatus& status);
// The template check's result line.
std::string sync_check_message(const SyncStatus& status);

// One WARN line for a node that cannot be reached (its URL and the cause only) or that
// failed a call (the error's text).
void warn_waiting_for_node(const NodeError& error);

// A pause of that many whole seconds on the current coroutine's executor.
boost::asio::awaitable<void> sleep_secs(std::uint64_t seconds);

}  // namespace qb
