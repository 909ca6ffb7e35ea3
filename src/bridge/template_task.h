// The template task: follows the node's work for the life of the bridge and publishes
// every usable template as a JobTemplate on the template watch.
//
//   co_spawn(workers, template_task(std::move(inputs)), ...);   // ends only when no
//                                                               // session is left
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/u256.h"
#include "bridge/error.h"
#include "config/config.h"
#include "config/network.h"
#include "job/job_template.h"
#include "node/node_client.h"
#include "node/records.h"
#include "pow/pow.h"
#include "stratum/job_store.h"

namespace qb {

inline constexpr std::uint32_t SEED_EPOCH = 2048;
inline constexpr std::uint32_t SEED_LAG = 64;

// The height whose block hash keys RandomX at `height`: 0 below 2113, else
// height - SEED_LAG - 1 rounded down to a multiple of SEED_EPOCH.
std::uint32_t seed_height_for(std::uint32_t height);

// Keys read from the chain, by seed height: one entry per seed epoch. An entry is replaced
// when the chain, asked again, gives another key (a reorg past the seed block).
using RandomXKeyCache = std::unordered_map<std::uint32_t, Bytes32>;

// The key of a seed height as the chain gives it now, whatever the cache holds: stored in
// the cache, and logged when the cache did not hold that key. A failure changes nothing.
boost::asio::awaitable<std::expected<Bytes32, Error>> read_randomx_key(
    std::shared_ptr<NodeClient> node, RandomXKeyCache& cache, std::uint32_t seed_height);

// The key of a seed height: from the cache, else read from the chain.
boost::asio::awaitable<std::expected<Bytes32, Error>> fetch_randomx_key(
    std::shared_ptr<NodeClient> node, RandomXKeyCache& cache, std::uint32_t seed_height);

// The template's stated seed height against the rule; gives the rule's seed height.
std::expected<std::uint32_t, Error> checked_seed_height(const BlockTemplate& block_template);

// Settles the key from the template's seedhash and what the chain said (`chain_key`,
// the outcome of fetch_randomx_key). Logs the WARN when the template's key is used
// unchecked.
std::expected<Bytes32, Error> settle_randomx_key(const BlockTemplate& block_template,
                                                 std::uint32_t seed_height,
                                                 const std::expected<Bytes32, Error>& chain_key);

// The seed height check, then the chain's key (cached per seed height), compared with
// the template's seedhash when it has one. A cached key is not trusted past a reorg:
// with seedhash, one that disagrees is read again before the template is refused;
// without, it is read again when `tip_moved` (the tip differs from the last usable
// template's).
boost::asio::awaitable<std::expected<Bytes32, Error>> checked_randomx_key(
    std::shared_ptr<NodeClient> node, RandomXKeyCache& cache, std::shared_ptr<const BlockTemplate> block_template,
    bool tip_moved);

// Validation, algorithm, key and share target of one template, as the JobTemplate with
// `serial`; `tip_moved` as for checked_randomx_key. Memory that runs out on the way is
// Error::WorkWithoutMemory.
boost::asio::awaitable<std::expected<SharedJobTemplate, Error>> make_job_template(
    std::shared_ptr<NodeClient> node, RandomXKeyCache& cache,
    std::shared_ptr<const BlockTemplate> block_template, Network network,
    std::optional<std::uint64_t> share_difficulty, std::uint64_t serial, bool tip_moved);

// One line about a node that refused a template as not ready: its sync state, or a WARN
// when that cannot be read either.
boost::asio::awaitable<void> report_sync(std::shared_ptr<NodeClient> node, NodeError not_ready);

// What one answer means for the next call's long-poll id.
struct LongPollStep {
    std::optional<std::string> next_id;
    // The answer carried exactly the id that was sent.
    bool repeated = false;
    // Long polling is on and the answer had no id.
    bool missing = false;
};

LongPollStep long_poll_step(bool long_poll, const std::optional<std::string>& sent_id,
                            const std::optional<std::string>& answer_id);

// Whether the next call waits poll_interval_secs first.
inline bool pause_before_next_call(bool long_poll, const LongPollStep& step) {
    return !long_poll || step.repeated || step.missing;
}

// The previous-block hash moved since the last usable template (never for the first).
inline bool tip_changed(const std::optional<Bytes32>& last_previous, const BlockTemplate& block_template) {
    return last_previous && *last_previous != block_template.previousblockhash;
}

// Jobs of older templates stop taking shares on a new tip, or when the node says old
// work is not to be submitted.
inline bool retires_old_jobs(bool tip_moved, const BlockTemplate& block_template) {
    return tip_moved || block_template.submitold == false;
}

struct TemplateTaskInputs {
    StratumConfig stratum;  // only share_difficulty is read
    MiningConfig mining;
    std::shared_ptr<NodeClient> node;
    TemplateSender sender;
    SharedJobStore job_store;
    PowHandle pow;
    Network network;
};

// Runs until no receiver is left on the watch. A poisoned job store lock escapes as
// PoisonedLock.
boost::asio::awaitable<void> template_task(TemplateTaskInputs inputs);

}  // namespace qb
