// The "submit" handler: a share read, checked against the job store, recomputed on the
// proof-of-work thread, judged, counted, and submitted as a block when it is one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/u256.h"
#include "job/algorithm.h"
#include "stratum/job_store.h"
#include "stratum/session.h"

namespace qb {

struct StratumServer;

// Bad shares since the last accepted one that close the session.
inline constexpr std::uint32_t SESSION_BAD_SHARE_LIMIT = 5;

// A share whose proof-of-work value also meets the network target.
struct BlockCandidate {
    std::string block;  // lower-case hex of the whole block
    std::uint64_t serial = 0;
    Bytes32 hash{};  // internal order
    std::uint32_t height = 0;
    Algorithm algorithm = Algorithm::V1;
};

struct AcceptedShare {
    std::optional<BlockCandidate> block;
};

// Refused with ShareError::InvalidShare, or accepted (with a block or not).
using ShareVerdict = std::variant<ShareError, AcceptedShare>;

// Exactly "rx/quorlan" or "rx/quorlan2", case and all.
std::optional<Algorithm> share_algorithm(std::string_view name);

// Exactly 8 hex digits, the bytes in text order read as a little-endian number.
std::optional<std::uint32_t> parse_share_nonce(std::string_view text);
// Exactly 64 hex digits, the bytes in text order.
std::optional<Bytes32> parse_share_result(std::string_view text);

// Takes the share over and releases its template reference.
ShareVerdict judge_share(CheckedShare share, const Bytes32& value);

// One bad share for the session and its address; may set the session's `closing`.
void count_bad_share(StratumServer& server, Session& session);

std::string malformed_share(const nlohmann::json& id, Session& session, StratumServer& server);
std::string reject_share(const nlohmann::json& id, Session& session, StratumServer& server,
                         std::string_view job_id_for_logs, ShareError error);

// The reply bytes of one "submit"; ends only after the proof of work and, for a block,
// the node's answer.
boost::asio::awaitable<std::string> handle_submit(nlohmann::json id, nlohmann::json params, Session& session,
                                                  StratumServer& server);

// Submits a block at most once per template serial the node has answered.
boost::asio::awaitable<void> submit_block_candidate(StratumServer& server, const Session& session,
                                                    BlockCandidate block);

}  // namespace qb
