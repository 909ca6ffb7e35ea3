/*
 * Holds one connection's stratum state and answers its "login" and "keepalived" requests.
 * new_session draws a random id and a 32-bit tag. make_job builds each job's nonce tail from that
 * tag, a per-session counter and fresh random bytes, puts the tail into a header blob and records
 * the job in the shared store under the session id. handle_login cuts the first job and then marks
 * the session logged in. A repeated login resends the stored job, and keepalived succeeds only for
 * a logged-in session naming its own id.
 */
#include "stratum/session.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/utf8.h"
#include "job/header.h"
#include "job/target.h"
#include "log/log.h"
#include "stratum/random.h"

namespace qb {

namespace {

// Moves the value out of a WireResult into a std::expected, or carries its error across unchanged.
template <typename T>
std::expected<T, WriteError> as_expected(WireResult<T, WriteError> written) {
    if (!written) return std::unexpected(written.error());
    return std::move(*written);
}

// Builds an error reply with code -1 and the given message, and no result.
std::expected<std::string, WriteError> write_error(const nlohmann::json& id, std::string_view message) {
    return as_expected(serialize_error_reply(Reply<NoResult>{
        .id = id, .jsonrpc = "2.0", .error = ReplyError{-1, std::string(message)}, .result = std::nullopt}));
}

// The reply carries a clone of the job, so the caller's JobParams is left untouched; it also
// advertises the "algo" and "keepalive" extensions.
std::expected<std::string, WriteError> write_login(const nlohmann::json& id, const Session& session,
                                                   const JobParams& job) {
    return as_expected(serialize_login_reply(Reply<LoginResult>{
        .id = id,
        .jsonrpc = "2.0",
        .error = std::nullopt,
        .result = LoginResult{.id = session.id,
                              .job = clone_job_params(job),
                              .status = std::string(STATUS_OK),
                              .extensions = {"algo", "keepalive"}},
    }));
}

// Writes the least significant byte first: 0x11223344 becomes 44 33 22 11.
void put_u32_le(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Logged once per run of jobs whose algorithm the miner did not list.
void warn_unlisted_algorithm(Session& session, Algorithm algorithm) {
    // With no list given at login there is nothing to compare against, so no warning is logged.
    if (!session.algos) return;
    const std::string_view name = algorithm_name(algorithm);
    const auto& listed = *session.algos;
    if (std::find(listed.begin(), listed.end(), name) != listed.end()) {
        // Clearing the mark means a later switch back to an unlisted algorithm warns again.
        session.warned_algo.reset();
        return;
    }
    // The same unlisted algorithm as last time stays silent, so a run of such jobs logs only once.
    if (session.warned_algo == algorithm) return;
    session.warned_algo = algorithm;
    LOG_WARN(log::STRATUM,
             "the miner did not list the node's algorithm and will not mine it: update xmrig-quorlan "
             "(rx/quorlan2 is the proof of work from NU2 on)",
             log::text("miner", session.miner), log::text("algorithm", name),
             log::display("listed", listed_algorithms(listed)));
}

}  // namespace

// For example, {"a", "b"} gives ["a", "b"] and an empty list gives [].
std::string listed_algorithms(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        // The log's own quoted form, so that a miner's text carries no control character.
        utf8::append_quoted(out, names[i]);
    }
    out += ']';
    return out;
}

Session new_session() {
    // Of the 12 bytes, the first 8 become the 16-digit hex id and the last 4 become the tag.
    const auto drawn = system_random_bytes<12>();
    Session session;
    session.id = bytes_hex(std::span(drawn).first(8));
    // The tag is read little-endian, so put_u32_le later writes bytes 8..11 back into the blob in
    // their drawn order.
    session.tag = static_cast<std::uint32_t>(drawn[8]) | static_cast<std::uint32_t>(drawn[9]) << 8 |
                  static_cast<std::uint32_t>(drawn[10]) << 16 | static_cast<std::uint32_t>(drawn[11]) << 24;
    return session;
}

std::expected<JobParams, TemplateError> make_job(Session& session, const SharedJobTemplate& job_template,
                                                 const SharedJobStore& job_store) {
    session.counter += 1;  // wraps at 2^32; the random bytes keep blobs distinct

    // Tail layout: bytes 0..3 hold the tag, 4..7 the counter, and the rest come from the session's
    // random pool.
    NonceTail tail{};
    put_u32_le(tail.data(), session.tag);
    put_u32_le(tail.data() + 4, session.counter);
    session.random.take(std::span(tail).subspan(8));

    // Every check runs before insert_job, so a job that fails never reaches the store.
    auto blob = header_blob(*job_template->block_template, tail);
    if (!blob) return std::unexpected(blob.error());
    blob = check_nonce_slot(*blob);
    if (!blob) return std::unexpected(blob.error());
    // A target error is wrapped as a TemplateError so that one error type covers every failure.
    auto target = stratum_target(job_template->share_target);
    if (!target) return std::unexpected(TemplateError(target.error()));

    // The job is keyed by session.id; handle_submit passes the same id to check_share.
    std::string job_id = job_store->insert_job(session.id, job_template, *blob);

    // The warning comes after insertion, so it fires only for jobs that are actually handed out.
    warn_unlisted_algorithm(session, job_template->algorithm);

    JobParams job{
        .job_id = std::move(job_id),
        .blob = bytes_hex(blob->bytes),
        .target = std::move(*target),
        .seed_hash = bytes_hex(job_template->seed_hash),
        .algo = std::string(algorithm_name(job_template->algorithm)),
        .height = job_template->block_template->height,
    };
    // The session keeps its own copy so that a repeated login can resend it.
    session.job = clone_job_params(job);
    return job;
}

std::expected<std::string, WriteError> handle_login(const Request& request, Session& session,
                                                    const SharedJobStore& job_store, TemplateReceiver& templates) {
    // A repeated login neither decodes params nor cuts a job, so miner and algos keep their values
    // from the first login.
    if (session.logged_in && session.job) {
        LOG_DEBUG(log::STRATUM, "a miner logged in again, sending its current job", log::text("miner", session.miner));
        return write_login(request.id, session, *session.job);
    }

    auto decoded = decode_login_params(request.params);
    // Undecodable params do not fail the login; empty defaults are used instead.
    const LoginParams params = decoded ? std::move(*decoded) : LoginParams{};

    // The label prefers the login name and falls back to the agent.
    session.miner = log_safe(params.login.empty() ? params.agent : params.login);
    session.algos = params.algo;

    const SharedJobTemplate job_template = templates.borrow_and_mark_seen();
    // With no template yet, logged_in stays false, so the miner can log in again later.
    if (!job_template) return write_error(request.id, NO_WORK_YET);

    auto job = make_job(session, job_template, job_store);
    if (!job) {
        LOG_ERROR(log::STRATUM, "could not cut a job for a miner that just logged in",
                  log::text("error", job.error().text()));
        return write_error(request.id, NO_WORK);
    }

    // Set only once a job exists, so a logged-in session always has session.job.
    session.logged_in = true;
    LOG_INFO(log::STRATUM, "miner logged in", log::text("miner", session.miner),
             log::text("agent", log_safe(params.agent)), log::text("session", session.id),
             log::display("height", job->height));
    return write_login(request.id, session, *job);
}

std::expected<std::string, WriteError> handle_keepalived(const nlohmann::json& id, const nlohmann::json& params,
                                                         Session& session) {
    auto decoded = decode_keepalived_params(params);
    // Undecodable params give an empty claimed id, and a keepalive is confirmed only when the
    // claimed id equals the session id exactly.
    const std::string claimed = decoded ? decoded->id : std::string();
    if (session.logged_in && claimed == session.id)
        return as_expected(serialize_status_reply(Reply<StatusResult>{
            .id = id, .jsonrpc = "2.0", .error = std::nullopt, .result = StatusResult{std::string(STATUS_KEEPALIVED)}}));
    return write_error(id, UNAUTHENTICATED);
}

}  // namespace qb
