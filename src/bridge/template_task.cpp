/*
 * Keeps miners supplied with work. template_task loops fetching block templates from the node,
 * long polling when that is configured, and turns each one into a JobTemplate with a checked
 * RandomX key. It then prepares the proof-of-work machine for the algorithm and key, may retire
 * old jobs, and sends the work on. The key helpers share a cache keyed by seed height, kept in the
 * task's state across cycles. Failed fetches and unusable templates are logged and retried after
 * the retry interval. The loop returns only when the sender has no receiver left.
 */
#include "bridge/template_task.h"

#include <new>
#include <utility>

#include <fmt/format.h>

#include "bridge/sync.h"
#include "job/algorithm.h"
#include "job/header.h"
#include "job/target.h"
#include "job/validate.h"
#include "log/log.h"

namespace qb {

// Rounds height - SEED_LAG - 1 down to a multiple of SEED_EPOCH, which the mask does only for a
// power of two. Were SEED_EPOCH 2048 and SEED_LAG 64, height 5000 would give 4935 & ~2047 = 4096,
// and every height below 2113 would give 0.
std::uint32_t seed_height_for(std::uint32_t height) {
    if (height < SEED_EPOCH + SEED_LAG + 1) return 0;
    return (height - SEED_LAG - 1) & ~(SEED_EPOCH - 1);
}

boost::asio::awaitable<std::expected<Bytes32, Error>> read_randomx_key(
    std::shared_ptr<NodeClient> node, RandomXKeyCache& cache, std::uint32_t seed_height) {
    // Always asks the node, whether or not the cache holds the height. A failed read leaves the
    // cache untouched.
    auto hash = co_await get_block_hash(std::move(node), seed_height);
    if (!hash) co_return std::unexpected(Error(std::move(hash.error())));
    // A key read again and found unchanged is no news: without seedhash that is every
    // new block.
    auto [entry, added] = cache.try_emplace(seed_height, *hash);
    if (added || entry->second != *hash) {
        entry->second = *hash;
        LOG_INFO(log::MAIN, "fetched a RandomX key", log::display("seed_height", seed_height),
                 log::display("seed_hash", bytes_hex(*hash)));
    }
    co_return *hash;
}

boost::asio::awaitable<std::expected<Bytes32, Error>> fetch_randomx_key(
    std::shared_ptr<NodeClient> node, RandomXKeyCache& cache, std::uint32_t seed_height) {
    // A cache hit never asks the node, so a replaced seed block goes unseen here.
    // checked_randomx_key decides when to reread.
    if (auto cached = cache.find(seed_height); cached != cache.end()) co_return cached->second;
    co_return co_await read_randomx_key(std::move(node), cache, seed_height);
}

std::expected<std::uint32_t, Error> checked_seed_height(const BlockTemplate& block_template) {
    const std::uint32_t seed_height = seed_height_for(block_template.height);
    // The template's seedheight is optional. Only a stated one that disagrees with the computed
    // height fails the template.
    if (block_template.seedheight && *block_template.seedheight != seed_height) {
        return std::unexpected(Error(Error::SeedHeight{block_template.height,
                                                       *block_template.seedheight, seed_height}));
    }
    return seed_height;
}

std::expected<Bytes32, Error> settle_randomx_key(const BlockTemplate& block_template,
                                                 std::uint32_t seed_height,
                                                 const std::expected<Bytes32, Error>& chain_key) {
    // Without a stated seedhash, the chain's answer is the result, error included.
    if (!block_template.seedhash) return chain_key;
    const Bytes32& stated = *block_template.seedhash;
    // A failed chain read does not fail a template that states its key: the stated key is used
    // with a warning.
    if (!chain_key) {
        LOG_WARN(log::MAIN, "could not check the node's RandomX key against the chain, using it unchecked",
                 log::text("error", chain_key.error().text()), log::display("seed_height", seed_height));
        return stated;
    }
    // A stated key the chain contradicts fails the template, with both hashes in the error.
    if (*chain_key != stated) {
        return std::unexpected(
            Error(Error::SeedHash{seed_height, bytes_hex(stated), bytes_hex(*chain_key)}));
    }
    return stated;
}

boost::asio::awaitable<std::expected<Bytes32, Error>> checked_randomx_key(
    std::shared_ptr<NodeClient> node, RandomXKeyCache& cache, std::shared_ptr<const BlockTemplate> block_template,
    bool tip_moved) {
    auto seed_height = checked_seed_height(*block_template);
    if (!seed_height) co_return std::unexpected(std::move(seed_height.error()));
    const std::optional<Bytes32>& stated = block_template->seedhash;
    // Without seedhash nothing would show a replaced seed block, so every new tip is
    // asked about; with it, only a key it disagrees with.
    if (!stated && tip_moved) co_return co_await read_randomx_key(std::move(node), cache, *seed_height);
    // Read before the fetch, since only a key taken from the cache can be stale. Only then does a
    // disagreement earn a second read.
    const bool cached = cache.contains(*seed_height);
    auto chain_key = co_await fetch_randomx_key(node, cache, *seed_height);
    // A fresh read that still disagrees reaches settle_randomx_key and fails there as SeedHash.
    if (cached && stated && chain_key && *chain_key != *stated) {
        chain_key = co_await read_randomx_key(std::move(node), cache, *seed_height);
    }
    co_return settle_randomx_key(*block_template, *seed_height, chain_key);
}

namespace {

boost::asio::awaitable<std::expected<SharedJobTemplate, Error>> job_template_of(
    std::shared_ptr<NodeClient> node, RandomXKeyCache& cache,
    std::shared_ptr<const BlockTemplate> block_template, Network network,
    std::optional<std::uint64_t> share_difficulty, std::uint64_t serial, bool tip_moved) {
    // The template is validated and its algorithm resolved first, so the node is asked for a key
    // only for a template that passes both checks.
    auto network_target = validate_template(*block_template, network);
    if (!network_target) co_return std::unexpected(Error(std::move(network_target.error())));
    auto algorithm = template_algorithm(*block_template);
    if (!algorithm) {
        co_return std::unexpected(Error(TemplateError(TemplateError::Algo{algorithm.error().algo})));
    }
    auto key = co_await checked_randomx_key(std::move(node), cache, block_template, tip_moved);
    if (!key) co_return std::unexpected(std::move(key.error()));

    auto job_template = std::make_shared<JobTemplate>();
    job_template->block_template = std::move(block_template);
    job_template->seed_hash = *key;
    job_template->network_target = *network_target;
    // The share target comes from the network target and the optional configured share difficulty.
    job_template->share_target = share_target(*network_target, share_difficulty);
    job_template->serial = serial;
    job_template->algorithm = *algorithm;
    co_return SharedJobTemplate(std::move(job_template));
}

}  // namespace

boost::asio::awaitable<std::expected<SharedJobTemplate, Error>> make_job_template(
    std::shared_ptr<NodeClient> node, RandomXKeyCache& cache,
    std::shared_ptr<const BlockTemplate> block_template, Network network,
    std::optional<std::uint64_t> share_difficulty, std::uint64_t serial, bool tip_moved) {
    // Built before block_template is moved into the call, because the handler can no longer read
    // the template.
    const Error::WorkWithoutMemory lost{block_template->height, block_template->transactions.size()};
    // A template that was read can still be too large for what memory is left (a merkle
    // tree of its transactions, under `ulimit -v`): that template fails, not the task.
    try {
        // Only std::bad_alloc is caught. Any other exception ends the task itself.
        co_return co_await job_template_of(std::move(node), cache, std::move(block_template), network,
                                           share_difficulty, serial, tip_moved);
    } catch (const std::bad_alloc&) {
    }
    // Reached only after an allocation failure.
    co_return std::unexpected(Error(lost));
}

boost::asio::awaitable<void> report_sync(std::shared_ptr<NodeClient> node, NodeError not_ready) {
    auto info = co_await get_blockchain_info(std::move(node));
    // A failed info read gives the usual waiting warning instead of a sync line.
    if (!info) {
        warn_waiting_for_node(info.error());
        co_return;
    }
    LOG_INFO(log::MAIN, sync_wait_message(sync_progress(*info, is_mempool_inactive(not_ready))));
}

LongPollStep long_poll_step(bool long_poll, const std::optional<std::string>& sent_id,
                            const std::optional<std::string>& answer_id) {
    // Long polling is off: the default step is returned and no id is carried.
    if (!long_poll) return LongPollStep{};
    LongPollStep step;
    // repeated holds when the node answers with the id that was sent, for example "a" sent and "a"
    // answered.
    step.repeated = sent_id && answer_id && *sent_id == *answer_id;
    step.next_id = answer_id;
    // A template without an id clears next_id, so the next call carries none.
    step.missing = !answer_id;
    return step;
}

namespace {

// What the task carries from one cycle to the next; private to it.
struct TaskState {
    // The long-poll id for the next fetch, or none.
    std::optional<std::string> next_long_poll_id;
    // The serial of the last job template made. It advances only on success, so a failed template
    // uses no serial.
    std::uint64_t serial = 0;
    // The algorithm of the last usable template, given to note_algorithm as the previous one.
    std::optional<Algorithm> noted_algorithm;
    // The algorithm and key last given to pow.prepare, so an unchanged pair is not prepared again.
    std::optional<std::pair<Algorithm, Bytes32>> prepared;
    // The previous block hash of the last usable template, which tip_changed compares against.
    std::optional<Bytes32> last_previous;
    // Set by a NotReady fetch, so the first success afterwards logs that the node synced.
    bool node_not_ready = false;
    // RandomX keys by seed height, shared by every cycle.
    RandomXKeyCache keys;
};

}  // namespace

boost::asio::awaitable<void> template_task(TemplateTaskInputs inputs) {
    const MiningConfig& mining = inputs.mining;
    TaskState state;

    for (;;) {
        // Copied before the fetch: a template that fails for lack of memory restores this id.
        const std::optional<std::string> sent_id = state.next_long_poll_id;
        auto fetched = co_await get_block_template(inputs.node, sent_id);
        if (!fetched) {
            NodeError& error = fetched.error();
            // A long-poll timeout asks again at once with the same id, without sleeping.
            if (const auto* timeout = error.as<NodeError::LongPollTimeout>()) {
                LOG_INFO(log::MAIN, "no new work from the node, asking again",
                         log::display("seconds", timeout->seconds));
                continue;
            }
            if (error.is<NodeError::NotReady>()) {
                state.node_not_ready = true;
                co_await report_sync(inputs.node, std::move(error));
            } else {
                warn_waiting_for_node(error);
            }
            co_await sleep_secs(mining.retry_interval_secs);
            continue;
        }

        auto block_template = std::make_shared<const BlockTemplate>(std::move(*fetched));
        if (state.node_not_ready) {
            LOG_INFO(log::MAIN,
                     fmt::format("Node synced, serving work at height {}", block_template->height));
        }
        // Cleared on every fetched template, usable or not, so "Node synced" is logged once.
        state.node_not_ready = false;

        // Settled before validation, so that an unusable template's id is still used.
        const LongPollStep step = long_poll_step(mining.long_poll, sent_id, block_template->longpollid);
        state.next_long_poll_id = step.next_id;
        if (step.missing) {
            LOG_WARN(log::MAIN,
                     fmt::format("the node's template has no longpollid, polling every {} seconds instead",
                                 mining.poll_interval_secs));
        }

        // Against the last usable template: after an unusable one the tip still counts as
        // moved, so a key not yet read for it is read with the next one.
        const bool moved = tip_changed(state.last_previous, *block_template);
        auto made = co_await make_job_template(inputs.node, state.keys, block_template, inputs.network,
                                               inputs.stratum.share_difficulty, state.serial + 1, moved);
        if (!made) {
            if (made.error().is<Error::WorkWithoutMemory>()) {
                // As a call that failed: the miners go on with the last work, and the
                // next call, after the retry interval, asks for this template again
                // rather than for the next change.
                LOG_WARN(log::MAIN, made.error().text());
                // Restores the id that was sent, so the next call asks for the same template
                // again.
                state.next_long_poll_id = sent_id;
            } else {
                LOG_ERROR(log::MAIN, made.error().text());
            }
            co_await sleep_secs(mining.retry_interval_secs);
            continue;
        }
        const SharedJobTemplate& job_template = *made;
        state.serial = job_template->serial;

        // Called before noted_algorithm is updated, so it compares against the previous template's
        // algorithm.
        note_algorithm(*block_template, state.noted_algorithm);
        state.noted_algorithm = job_template->algorithm;

        const std::pair<Algorithm, Bytes32> wanted{job_template->algorithm, job_template->seed_hash};
        // An empty prepared never equals a pair, so the first usable template always prepares the
        // machine.
        if (state.prepared != wanted) {
            inputs.pow.prepare(wanted.first, wanted.second);
            state.prepared = wanted;
        }

        // Updated only for a usable template, as the comment on moved requires.
        state.last_previous = block_template->previousblockhash;
        // retire_jobs is given the new template's serial.
        if (retires_old_jobs(moved, *block_template)) inputs.job_store->retire_jobs(job_template->serial);

        LOG_INFO(log::MAIN, "new work", log::display("height", block_template->height),
                 log::display("transactions", block_template->transactions.size()),
                 log::display("tip_changed", moved));

        // No receiver left: nobody can use the work any more.
        if (!inputs.sender.send(job_template)) co_return;

        if (pause_before_next_call(mining.long_poll, step)) co_await sleep_secs(mining.poll_interval_secs);
    }
}

}  // namespace qb
