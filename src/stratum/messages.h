// The stratum wire vocabulary: requests from miners, the params of "login", "submit"
// and "keepalived", the replies and the pushed "job", and log_safe for miner text.
//
// Built on the wire decoder (any byte sequence gives a record or a WireDecodeError,
// never an exception) and the JSON writer (the key orders are fixed here, since miners
// depend on them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "stratum/json_writer.h"
#include "stratum/result.h"
#include "stratum/wire_decoder.h"

namespace qb {

struct Request {
    nlohmann::json id;  // null when absent
    std::string method;
    nlohmann::json params;  // null when absent
};

struct LoginParams {
    std::string login;
    std::string pass;
    std::string agent;
    std::optional<std::string> rigid;
    std::optional<std::vector<std::string>> algo;
};

struct SubmitParams {
    std::string id;
    std::string job_id;
    std::string nonce;
    std::string result;
    std::optional<std::string> algo;
    std::optional<std::string> commitment;
};

struct KeepalivedParams {
    std::string id;
};

struct JobParams {
    std::string job_id;
    std::string blob;
    std::string target;
    std::string seed_hash;
    std::string algo;
    std::uint32_t height = 0;
};

struct ReplyError {
    std::int64_t code = -1;
    std::string message;
};

struct StatusResult {
    std::string status;
};

struct LoginResult {
    std::string id;
    JobParams job;
    std::string status = "OK";
    std::vector<std::string> extensions{"algo", "keepalive"};
};

// A reply of the error kind has no result at all (the key is left out).
struct NoResult {};

template <typename Result>
struct Reply {
    nlohmann::json id;
    std::string jsonrpc = "2.0";
    std::optional<ReplyError> error;
    std::optional<Result> result;
};

struct JobNotification {
    std::string jsonrpc = "2.0";
    std::string method = "job";
    JobParams params;
};

inline constexpr std::size_t LOG_TEXT_LIMIT = 64;

// Fixed texts of the replies.
inline constexpr std::string_view STATUS_OK = "OK";
inline constexpr std::string_view STATUS_KEEPALIVED = "KEEPALIVED";
inline constexpr std::string_view UNKNOWN_METHOD = "Unknown method";
inline constexpr std::string_view UNAUTHENTICATED = "Unauthenticated";
inline constexpr std::string_view NO_WORK_YET = "No work: the bridge has no block template yet";
inline constexpr std::string_view NO_WORK = "No work";
inline constexpr std::string_view MALFORMED_SHARE = "Malformed share";
inline constexpr std::string_view SERVER_ERROR = "Server error";

// One line of text as a Request, object or array form.
WireResult<Request, WireDecodeError> decode_request(std::string_view text);

WireResult<LoginParams, WireDecodeError> decode_login_params(const nlohmann::json& params);
WireResult<SubmitParams, WireDecodeError> decode_submit_params(const nlohmann::json& params);
WireResult<KeepalivedParams, WireDecodeError> decode_keepalived_params(const nlohmann::json& params);

// The strings of an "algo" array, in order; absent for anything but an array.
std::optional<std::vector<std::string>> login_algo_list(const nlohmann::json& value);

JobParams clone_job_params(const JobParams& job);

WireResult<std::string, WriteError> serialize_login_reply(const Reply<LoginResult>& reply);
WireResult<std::string, WriteError> serialize_status_reply(const Reply<StatusResult>& reply);
WireResult<std::string, WriteError> serialize_error_reply(const Reply<NoResult>& reply);

// Writes null or the {"code","message"} object.
WireResult<std::string, WriteError> serialize_reply_error(const std::optional<ReplyError>& error);

// These two never fail: a writer failure gives "{}".
std::string status_reply(nlohmann::json id, std::string_view status);
std::string error_reply(nlohmann::json id, std::string_view message);

// The pushed "job" line; never fails for the hex and fixed texts a job holds (a
// writer failure gives "{}").
std::string job_notification(const JobParams& job);

// Miner-supplied text made safe for a log line: control characters and layout controls
// (line separators, bidirectional controls) dropped, at most LOG_TEXT_LIMIT characters kept.
std::string log_safe(std::string_view text);

}  // namespace qb
