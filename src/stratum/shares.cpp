/*
 * Handles a miner's "submit" request. The share is decoded and authenticated, its nonce and result
 * are parsed, and the job store checks it against a job this session was given. The proof of work
 * is then recomputed and the share judged against the network target. Bad shares are counted per
 * session and, through the peer table, per address, and either count may set the session's closing
 * flag. An accepted share clears both counts, and a share that also meets the network target is
 * sent to the node as a block, at most once per template serial.
 */
#include "stratum/shares.h"

#include <chrono>

#include "base/hex.h"
#include "job/header.h"
#include "job/target.h"
#include "log/log.h"
#include "node/node_client.h"
#include "stratum/messages.h"
#include "stratum/server.h"

namespace qb {

namespace {

// Accepted logs at info level and Rejected at error level; any other outcome logs a warning with
// its name, or "unknown".
void log_submit_outcome(SubmitOutcome outcome, std::uint32_t height, const std::string& block) {
    switch (outcome) {
        case SubmitOutcome::Accepted:
            LOG_INFO(log::STRATUM, "the node accepted the block", log::display("height", height),
                     log::display("block", block));
            return;
        case SubmitOutcome::Rejected:
            LOG_ERROR(log::STRATUM, "the node rejected the block", log::display("height", height),
                      log::display("block", block), log::text("outcome", "rejected"));
            return;
        default:
            LOG_WARN(log::STRATUM, "the node did not take the block", log::display("height", height),
                     log::display("block", block), log::text("outcome", submit_outcome_name(outcome).value_or("unknown")));
            return;
    }
}

}  // namespace

// Only these two exact names are matched; anything else gives nullopt, which handle_submit counts
// as a bad share.
std::optional<Algorithm> share_algorithm(std::string_view name) {
    if (name == "rx/quorlan") return Algorithm::V1;
    if (name == "rx/quorlan2") return Algorithm::V2;
    return std::nullopt;
}

// Text "01000000" gives bytes 01 00 00 00, which read as 1; "00000001" gives 0x01000000.
std::optional<std::uint32_t> parse_share_nonce(std::string_view text) {
    const auto bytes = hex_array<4>(text);
    if (!bytes) return std::nullopt;
    return static_cast<std::uint32_t>((*bytes)[0]) | (static_cast<std::uint32_t>((*bytes)[1]) << 8) |
           (static_cast<std::uint32_t>((*bytes)[2]) << 16) | (static_cast<std::uint32_t>((*bytes)[3]) << 24);
}

std::optional<Bytes32> parse_share_result(std::string_view text) { return hex_array<32>(text); }

ShareVerdict judge_share(CheckedShare share, const Bytes32& value) {
    // Moving the template into a local releases the share's reference when the function returns.
    const SharedJobTemplate job_template = std::move(share.job_template);
    // The recomputed value must equal the result the miner claimed; otherwise the share is invalid
    // and reject_share counts it as bad.
    if (value != share.result) return ShareError(ShareError::InvalidShare);
    // A value that misses the network target still makes an accepted share, just one with no
    // block.
    if (!meets_target(value, job_template->network_target)) return AcceptedShare{};
    const BlockTemplate& block_template = *job_template->block_template;
    // The template serial travels with the block so that submit_block_candidate can skip later
    // blocks from the same template.
    return AcceptedShare{BlockCandidate{
        .block = bytes_hex(assemble_block(share.header, block_template)),
        .serial = job_template->serial,
        .hash = block_hash(share.header),
        .height = block_template.height,
        .algorithm = job_template->algorithm,
    }};
}

void count_bad_share(StratumServer& server, Session& session) {
    session.bad_shares += 1;
    // With the limit of 5, the fifth bad share in a row since the last accepted one closes the
    // session.
    if (session.bad_shares >= SESSION_BAD_SHARE_LIMIT) session.closing = true;
    // The peer table counts bad shares per address; a true return means the address is banned, and
    // this session closes as well.
    if (server.peer_table.record_bad_share(session.peer, std::chrono::steady_clock::now())) {
        LOG_WARN(log::STRATUM, "banning an address for bad shares", log::display("addr", session.peer.to_string()));
        session.closing = true;
    }
}

std::string malformed_share(const nlohmann::json& id, Session& session, StratumServer& server) {
    count_bad_share(server, session);
    return error_reply(id, MALFORMED_SHARE);
}

std::string reject_share(const nlohmann::json& id, Session& session, StratumServer& server,
                         std::string_view job_id_for_logs, ShareError error) {
    LOG_INFO(log::STRATUM, "rejected a share", log::text("miner", session.miner), log::text("job_id", job_id_for_logs),
             log::text("error", error.text()));
    // Only InvalidShare counts as a bad share; other ShareError kinds are answered without
    // counting.
    if (error.kind == ShareError::InvalidShare) count_bad_share(server, session);
    return error_reply(id, error.text());
}

boost::asio::awaitable<void> submit_block_candidate(StratumServer& server, const Session& session,
                                                    BlockCandidate block) {
    // The hex form is computed here because block.block is moved into the node call further down.
    const std::string shown = block_hash_hex(block.hash);
    // The guard is held until the coroutine ends, through the node call, so two candidates cannot
    // both pass the serial check before either is recorded.
    auto last_block = co_await server.last_block.lock();
    // An empty value means no block has been sent; a recorded serial at or above this one means
    // this one is skipped.
    if (*last_block && **last_block >= block.serial) {
        LOG_INFO(log::STRATUM, "a block from this template already went to the node, not submitting another",
                 log::text("miner", session.miner), log::display("height", block.height), log::display("block", shown));
        co_return;
    }
    LOG_INFO(log::STRATUM, "share meets the network target, submitting the block", log::text("miner", session.miner),
             log::display("height", block.height), log::display("algorithm", block.algorithm),
             log::display("block", shown));
    auto answer = co_await submit_block_answer(server.node, std::move(block.block));
    // On failure no serial is recorded, so a later candidate from the same template can still be
    // submitted.
    if (!answer) {
        LOG_ERROR(log::STRATUM, "could not submit the block to the node", log::display("height", block.height),
                  log::text("error", answer.error().text()));
        co_return;
    }
    *last_block = block.serial;
    SubmitOutcome outcome = answer->outcome;
    // The node closed the connection on the first copy without answering, so the block
    // went out again; "duplicate" to that copy says the node took the first one.
    if (outcome == SubmitOutcome::Duplicate && answer->sent_twice) {
        LOG_DEBUG(log::STRATUM,
                  "the node answered duplicate to the block sent a second time: it took the first copy, "
                  "which it did not answer",
                  log::display("height", block.height), log::display("block", shown));
        outcome = SubmitOutcome::Accepted;
    }
    log_submit_outcome(outcome, block.height, shown);
}

boost::asio::awaitable<std::string> handle_submit(nlohmann::json id, nlohmann::json params, Session& session,
                                                  StratumServer& server) {
    auto decoded = decode_submit_params(params);
    // Unreadable params count as a bad share.
    if (!decoded) co_return malformed_share(id, session, server);
    const SubmitParams& share = *decoded;

    // A request that is not logged in or names another session gets an error reply and is not
    // counted as bad.
    if (!session.logged_in || share.id != session.id) co_return error_reply(id, UNAUTHENTICATED);

    // When the miner names no algorithm, nullopt goes to check_share.
    std::optional<Algorithm> algorithm;
    if (share.algo) {
        algorithm = share_algorithm(*share.algo);
        if (!algorithm) {
            LOG_WARN(log::STRATUM, "a miner submitted a share for another algorithm",
                     log::text("algo", log_safe(*share.algo)));
            count_bad_share(server, session);
            // An unknown algorithm name counts as a bad share and is answered as unauthenticated.
            co_return error_reply(id, UNAUTHENTICATED);
        }
    }

    const auto nonce = parse_share_nonce(share.nonce);
    const auto result = parse_share_result(share.result);
    if (!nonce || !result) co_return malformed_share(id, session, server);

    // The sanitized id is used only in logs; check_share gets the raw text.
    const std::string job_id = log_safe(share.job_id);

    std::expected<CheckedShare, ShareError> checked =
        server.job_store->check_share(session.id, share.job_id, *nonce, *result, algorithm);
    if (!checked) co_return reject_share(id, session, server, job_id, checked.error());

    const JobTemplate& job_template = *checked->job_template;
    // The value is recomputed from the template's algorithm and seed over the header the job store
    // rebuilt for this nonce.
    auto value = co_await server.pow.hash(job_template.algorithm, job_template.seed_hash, checked->header);
    if (!value) {
        LOG_ERROR(log::STRATUM, "could not recompute the proof of work of a share",
                  log::text("error", value.error().text()));
        // A failed recomputation is not the miner's fault, so no bad share is counted.
        co_return error_reply(id, SERVER_ERROR);
    }

    ShareVerdict verdict = judge_share(std::move(*checked), *value);
    if (auto* refused = std::get_if<ShareError>(&verdict))
        co_return reject_share(id, session, server, job_id, *refused);

    // A valid share resets both the session count and the address count.
    session.bad_shares = 0;
    server.peer_table.clear_bad_shares(session.peer);

    auto& accepted = std::get<AcceptedShare>(verdict);
    if (!accepted.block) {
        LOG_INFO(log::STRATUM, "share accepted", log::text("miner", session.miner), log::text("job_id", job_id));
        co_return status_reply(id, STATUS_OK);
    }
    // The reply is sent only after the node has answered or the block has been skipped.
    co_await submit_block_candidate(server, session, std::move(*accepted.block));
    co_return status_reply(id, STATUS_OK);
}

}  // namespace qb
