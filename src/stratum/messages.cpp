/*
 * Decodes miner lines into Request and the per-method param records through the wire decoder, and
 * writes replies and the pushed job with ObjectWriter so that each key lands in a fixed order. The
 * writers in the anonymous namespace nest: write_reply writes the envelope and hands the error and
 * result members to write_reply_error and write_result, and the login result calls
 * write_job_params. A writer failure sticks and the whole reply is dropped; status_reply,
 * error_reply and job_notification turn that into "{}" so the caller always has a line.
 */
#include "stratum/messages.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "stratum/json_writer.h"
#include "stratum/wire_decoder.h"

namespace qb {

namespace {

using Json = nlohmann::json;

// Key order is job_id, algo, blob, target, seed_hash, height. Height goes in raw as unquoted
// decimal digits, which cannot fail. A non-UTF-8 text fails the job and skips the members after
// it, though close still adds the closing brace.
Written write_job_params(std::string& out, const JobParams& job) {
    return ObjectWriter(out)
        .text("job_id", job.job_id)
        .text("algo", job.algo)
        .text("blob", job.blob)
        .text("target", job.target)
        .text("seed_hash", job.seed_hash)
        .raw("height", fmt::format("{}", job.height))
        .close();
}

Written write_reply_error(std::string& out, const std::optional<ReplyError>& error) {
    // An absent error is the literal null and counts as success; a present one becomes
    // {"code":-1,"message":"..."} with the code written as raw decimal.
    if (!error) {
        out += "null";
        return {};
    }
    return ObjectWriter(out)
        .raw("code", fmt::format("{}", error->code))
        .text("message", error->message)
        .close();
}

Written write_result(std::string& out, const StatusResult& result) {
    return ObjectWriter(out).text("status", result.status).close();
}

// Members go id, job, status, extensions; with the default extensions the last one reads
// "extensions":["algo","keepalive"].
Written write_result(std::string& out, const LoginResult& result) {
    return ObjectWriter(out)
        .text("id", result.id)
        .nested("job", [&](std::string& o) { return write_job_params(o, result.job); })
        .text("status", result.status)
        .nested("extensions",
                [&](std::string& o) -> Written {
                    o += '[';
                    for (std::size_t i = 0; i < result.extensions.size(); ++i) {
                        if (i > 0) o += ',';
                        // Returning here leaves the array unclosed, which does no harm only
                        // because write_reply drops the whole text on any failure.
                        if (!write_string(o, result.extensions[i]))
                            return wire_failure(WriteError{WriteError::Kind::InvalidUtf8});
                    }
                    o += ']';
                    return {};
                })
        .close();
}

// Envelope order is id, jsonrpc, error, result. error is always written (null or an object), while
// result appears only when the reply type carries one and it is set, so error replies have no
// result key. Example: id 1 with status OK gives
// {"id":1,"jsonrpc":"2.0","error":null,"result":{"status":"OK"}}.
template <typename Result>
WireResult<std::string, WriteError> write_reply(const Reply<Result>& reply) {
    std::string out;
    ObjectWriter object(out);
    object.value("id", reply.id)
        .text("jsonrpc", reply.jsonrpc)
        .nested("error", [&](std::string& o) { return write_reply_error(o, reply.error); });
    if constexpr (!std::is_same_v<Result, NoResult>) {
        if (reply.result) object.nested("result", [&](std::string& o) { return write_result(o, *reply.result); });
    }
    if (auto done = object.close(); !done) return wire_failure(done.error());
    return out;
}

}  // namespace

// Object form: an absent id stays null, method must be present and a string, params is optional.
// Array form takes [id, method] or [id, method, params]; e.g. [7,"login"] gives id 7 and null
// params, while a one- or four-element array is refused by its length. Any other JSON value is a
// type error.
WireResult<Request, WireDecodeError> decode_request(std::string_view text) {
    auto read = read_json_text(text, {"id", "method", "params"});
    if (!read) return wire_failure(read.error());
    Json root = std::move(*read);

    Request request;
    if (root.is_object()) {
        if (auto id = root.find("id"); id != root.end()) request.id = std::move(*id);
        const auto method = root.find("method");
        if (method == root.end()) return wire_failure(missing_field("method"));
        if (!method->is_string()) return wire_failure(invalid_type(*method, "a string"));
        request.method = method->get<std::string>();
        if (auto params = root.find("params"); params != root.end()) request.params = std::move(*params);
        return request;
    }
    if (root.is_array()) {
        const std::size_t size = root.size();
        if (size < 2 || size > 3) return wire_failure(invalid_length(size, "struct Request with 3 elements"));
        if (!root[1].is_string()) return wire_failure(invalid_type(root[1], "a string"));
        request.id = std::move(root[0]);
        request.method = root[1].get<std::string>();
        if (size == 3) request.params = std::move(root[2]);
        return request;
    }
    return wire_failure(invalid_type(root, "struct Request"));
}

WireResult<LoginParams, WireDecodeError> decode_login_params(const Json& params) {
    // keys and readers pair by position: the reader at index i fills the field named by keys[i].
    static constexpr std::array<const char*, 5> keys{"login", "pass", "agent", "rigid", "algo"};
    static constexpr std::array<FieldReader<LoginParams>, 5> readers{
        [](const Json* v, LoginParams& r) { return text_or_empty(v, r.login); },
        [](const Json* v, LoginParams& r) { return text_or_empty(v, r.pass); },
        [](const Json* v, LoginParams& r) { return text_or_empty(v, r.agent); },
        [](const Json* v, LoginParams& r) { return optional_text(v, r.rigid); },
        [](const Json* v, LoginParams& r) -> FieldRead {
            // A null pointer or a non-array algo leaves the field absent instead of failing the
            // login.
            if (v) r.algo = login_algo_list(*v);
            return {};
        },
    };
    return decode_record<LoginParams>(params, "struct LoginParams", 0, keys, readers);
}

WireResult<SubmitParams, WireDecodeError> decode_submit_params(const Json& params) {
    // The first four fields use required_text, so a missing id, job_id, nonce or result fails the
    // decode under that name; algo and commitment may be absent.
    static constexpr std::array<const char*, 6> keys{"id", "job_id", "nonce", "result", "algo", "commitment"};
    static constexpr std::array<FieldReader<SubmitParams>, 6> readers{
        [](const Json* v, SubmitParams& r) { return required_text(v, r.id, "id"); },
        [](const Json* v, SubmitParams& r) { return required_text(v, r.job_id, "job_id"); },
        [](const Json* v, SubmitParams& r) { return required_text(v, r.nonce, "nonce"); },
        [](const Json* v, SubmitParams& r) { return required_text(v, r.result, "result"); },
        [](const Json* v, SubmitParams& r) { return optional_text(v, r.algo); },
        [](const Json* v, SubmitParams& r) { return optional_text(v, r.commitment); },
    };
    return decode_record<SubmitParams>(params, "struct SubmitParams", 4, keys, readers);
}

WireResult<KeepalivedParams, WireDecodeError> decode_keepalived_params(const Json& params) {
    static constexpr std::array<const char*, 1> keys{"id"};
    static constexpr std::array<FieldReader<KeepalivedParams>, 1> readers{
        [](const Json* v, KeepalivedParams& r) { return text_or_empty(v, r.id); },
    };
    return decode_record<KeepalivedParams>(params, "struct KeepalivedParams", 0, keys, readers);
}

// Non-string elements are dropped without error, so ["rx/0",5,"cn"] gives ["rx/0","cn"]; an empty
// array gives a present but empty list, unlike a non-array, which gives none.
std::optional<std::vector<std::string>> login_algo_list(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> names;
    for (const Json& element : value)
        if (element.is_string()) names.push_back(element.get<std::string>());
    return names;
}

JobParams clone_job_params(const JobParams& job) {
    return JobParams{
        .job_id = job.job_id,
        .blob = job.blob,
        .target = job.target,
        .seed_hash = job.seed_hash,
        .algo = job.algo,
        .height = job.height,
    };
}

WireResult<std::string, WriteError> serialize_login_reply(const Reply<LoginResult>& reply) { return write_reply(reply); }

WireResult<std::string, WriteError> serialize_status_reply(const Reply<StatusResult>& reply) {
    return write_reply(reply);
}

WireResult<std::string, WriteError> serialize_error_reply(const Reply<NoResult>& reply) { return write_reply(reply); }

WireResult<std::string, WriteError> serialize_reply_error(const std::optional<ReplyError>& error) {
    std::string out;
    if (auto done = write_reply_error(out, error); !done) return wire_failure(done.error());
    return out;
}

// Falls back to "{}" when write_value refuses the id or the status is not UTF-8.
std::string status_reply(Json id, std::string_view status) {
    Reply<StatusResult> reply{
        .id = std::move(id), .jsonrpc = "2.0", .error = std::nullopt, .result = StatusResult{std::string(status)}};
    auto written = serialize_status_reply(reply);
    return written ? std::move(*written) : std::string("{}");
}

// Every error reply carries code -1 and no result key.
std::string error_reply(Json id, std::string_view message) {
    Reply<NoResult> reply{
        .id = std::move(id), .jsonrpc = "2.0", .error = ReplyError{-1, std::string(message)}, .result = std::nullopt};
    auto written = serialize_error_reply(reply);
    return written ? std::move(*written) : std::string("{}");
}

namespace {
// A push with a 140-byte blob and a 64-digit seed hash is about 460 bytes.
constexpr std::size_t JOB_NOTIFICATION_RESERVE = 512;
}  // namespace

std::string job_notification(const JobParams& job) {
    // Written from the job itself: a push is cut for every miner at once, so no copy.
    std::string out;
    out.reserve(JOB_NOTIFICATION_RESERVE);
    // Gives {"jsonrpc":"2.0","method":"job","params":{...}} with params in write_job_params order.
    const auto written = ObjectWriter(out)
                             .text("jsonrpc", "2.0")
                             .text("method", "job")
                             .nested("params", [&](std::string& o) { return write_job_params(o, job); })
                             .close();
    return written ? out : std::string("{}");
}

std::string log_safe(std::string_view text) {
    std::string kept;
    std::size_t count = 0;
    std::size_t pos = 0;
    // count counts kept characters, not bytes, and dropped controls do not use up the limit; e.g.
    // "a\nb" becomes "ab", and a text of 100 letters keeps its first 64.
    while (pos < text.size() && count < LOG_TEXT_LIMIT) {
        // A stray byte sequence is shown as the replacement character rather than passed on.
        const utf8::Decoded scalar = utf8::decode(text.substr(pos));
        const char32_t c = scalar.character;
        pos += scalar.length;
        // Layout controls go too: a label must not break the log line or reorder it.
        if (utf8::is_control(c) || utf8::is_layout_control(c)) continue;
        utf8::append(kept, c);
        ++count;
    }
    return kept;
}

}  // namespace qb
