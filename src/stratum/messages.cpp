#include "stratum/messages.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/json_text.h"
#include "base/utf8.h"

namespace qb {

namespace {

using Json = nlohmann::json;

// ---------------------------------------------------------------- writing

// Quotation mark, reverse solidus and U+0000..U+001F are escaped, nothing else.
bool write_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        const utf8::Decoded scalar = utf8::decode(text.substr(pos));
        if (!scalar.valid) return false;
        const char32_t c = scalar.character;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20)
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                else
                    out.append(text.substr(pos, scalar.length));
        }
        pos += scalar.length;
    }
    out += '"';
    return true;
}

// Writes a value as read from a miner: compact, numbers as the reader holds them
// (64-bit integers exact, other numbers as their shortest round-trip decimal form).
std::optional<WriteError> write_value(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: out += "null"; return std::nullopt;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return std::nullopt;
        case Json::value_t::number_integer: out += fmt::format("{}", value.get<std::int64_t>()); return std::nullopt;
        case Json::value_t::number_unsigned: out += fmt::format("{}", value.get<std::uint64_t>()); return std::nullopt;
        case Json::value_t::number_float: out += value.dump(); return std::nullopt;
        case Json::value_t::string:
            if (!write_string(out, value.get_ref<const std::string&>())) return WriteError{WriteError::Kind::InvalidUtf8};
            return std::nullopt;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& element : value) {
                if (!first) out += ',';
                first = false;
                if (auto failed = write_value(out, element)) return failed;
            }
            out += ']';
            return std::nullopt;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, element] : value.items()) {
                if (!first) out += ',';
                first = false;
                if (!write_string(out, key)) return WriteError{WriteError::Kind::InvalidUtf8};
                out += ':';
                if (auto failed = write_value(out, element)) return failed;
            }
            out += '}';
            return std::nullopt;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded: return WriteError{WriteError::Kind::NotJson};
    }
    return WriteError{WriteError::Kind::NotJson};
}

// A compact object written member by member in the caller's order; the first failure
// sticks and later members are skipped.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

    ObjectWriter& text(std::string_view key, std::string_view value) {
        if (open_member(key) && !write_string(out_, value)) failed_ = WriteError{WriteError::Kind::InvalidUtf8};
        return *this;
    }
    ObjectWriter& value(std::string_view key, const Json& value) {
        if (open_member(key)) failed_ = write_value(out_, value);
        return *this;
    }
    ObjectWriter& raw(std::string_view key, std::string_view json) {
        if (open_member(key)) out_.append(json);
        return *this;
    }
    // The member's value written by `write`, which returns a failure or nullopt.
    template <typename Write>
    ObjectWriter& nested(std::string_view key, Write write) {
        if (open_member(key)) failed_ = write(out_);
        return *this;
    }
    std::optional<WriteError> close() {
        out_ += '}';
        return failed_;
    }

private:
    bool open_member(std::string_view key) {
        if (failed_) return false;
        if (!first_) out_ += ',';
        first_ = false;
        if (!write_string(out_, key)) {
            failed_ = WriteError{WriteError::Kind::InvalidUtf8};
            return false;
        }
        out_ += ':';
        return true;
    }

    std::string& out_;
    bool first_ = true;
    std::optional<WriteError> failed_;
};

std::optional<WriteError> write_job_params(std::string& out, const JobParams& job) {
    return ObjectWriter(out)
        .text("job_id", job.job_id)
        .text("algo", job.algo)
        .text("blob", job.blob)
        .text("target", job.target)
        .text("seed_hash", job.seed_hash)
        .raw("height", fmt::format("{}", job.height))
        .close();
}

std::optional<WriteError> write_reply_error(std::string& out, const std::optional<ReplyError>& error) {
    if (!error) {
        out += "null";
        return std::nullopt;
    }
    return ObjectWriter(out)
        .raw("code", fmt::format("{}", error->code))
        .text("message", error->message)
        .close();
}

std::optional<WriteError> write_result(std::string& out, const StatusResult& result) {
    return ObjectWriter(out).text("status", result.status).close();
}

std::optional<WriteError> write_result(std::string& out, const LoginResult& result) {
    return ObjectWriter(out)
        .text("id", result.id)
        .nested("job", [&](std::string& o) { return write_job_params(o, result.job); })
        .text("status", result.status)
        .nested("extensions",
                [&](std::string& o) -> std::optional<WriteError> {
                    o += '[';
                    for (std::size_t i = 0; i < result.extensions.size(); ++i) {
                        if (i > 0) o += ',';
                        if (!write_string(o, result.extensions[i])) return WriteError{WriteError::Kind::InvalidUtf8};
                    }
                    o += ']';
                    return std::nullopt;
                })
        .close();
}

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
    if (auto failed = object.close()) return wire_failure(*failed);
    return out;
}

// ---------------------------------------------------------------- reading

WireDecodeError invalid_type(const Json& found, std::string_view expected) {
    return WireDecodeError{fmt::format("invalid type: {}, expected {}", json_text::describe(found), expected)};
}

WireDecodeError invalid_length(std::size_t length, std::string_view expected) {
    return WireDecodeError{fmt::format("invalid length {}, expected {}", length, expected)};
}

WireDecodeError missing_field(std::string_view name) {
    return WireDecodeError{fmt::format("missing field `{}`", name)};
}

// Builds the value of one JSON text while the reader walks it, refusing nesting
// beyond MAX_JSON_DEPTH and a repeated key among `unique_keys` of the outermost object.
class ValueBuilder {
public:
    using string_t = Json::string_t;

    explicit ValueBuilder(std::vector<std::string_view> unique_keys) : unique_keys_(std::move(unique_keys)) {}

    bool null() { return place(Json(nullptr)); }
    bool boolean(bool v) { return place(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return place(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return place(Json(v)); }
    bool number_float(Json::number_float_t v, const string_t&) { return place(Json(v)); }
    bool string(string_t& v) { return place(Json(std::move(v))); }
    bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        if (stack_.size() == 1) {
            for (std::string_view unique : unique_keys_) {
                if (name != unique) continue;
                if (std::find(seen_.begin(), seen_.end(), unique) != seen_.end())
                    return fail(fmt::format("duplicate field `{}`", name));
                seen_.push_back(unique);
            }
        }
        key_ = std::move(name);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        return fail(ex.what());
    }

    Json take() { return std::move(root_); }
    const std::optional<std::string>& error() const { return error_; }

private:
    bool fail(std::string message) {
        if (!error_) error_ = std::move(message);
        return false;
    }

    Json* put(Json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        // A repeated key inside keeps its last value.
        Json& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }

    bool place(Json value) {
        put(std::move(value));
        return true;
    }

    bool open(Json container) {
        if (stack_.size() >= MAX_JSON_DEPTH) return fail("recursion limit exceeded");
        stack_.push_back(put(std::move(container)));
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    std::vector<std::string_view> unique_keys_;
    std::vector<std::string_view> seen_;
    Json root_;
    std::vector<Json*> stack_;
    std::string key_;
    std::optional<std::string> error_;
};

// A field that must be a string.
std::optional<WireDecodeError> read_string(const Json& value, std::string& out) {
    if (!value.is_string()) return invalid_type(value, "a string");
    out = value.get<std::string>();
    return std::nullopt;
}

// A field that may be a string or null (null and absence mean the same).
std::optional<WireDecodeError> read_optional_string(const Json& value, std::optional<std::string>& out) {
    if (value.is_null()) {
        out.reset();
        return std::nullopt;
    }
    if (!value.is_string()) return invalid_type(value, "a string");
    out = value.get<std::string>();
    return std::nullopt;
}

const Json* member(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// The decoding of one params field, given the value read for it (null pointer when absent).
template <typename Record>
using FieldReader = std::optional<WireDecodeError> (*)(const Json*, Record&);

// Decodes a record from an object (by key) or an array (by position); fields absent from
// either take what their reader gives for a missing value.
template <typename Record, std::size_t N>
WireResult<Record, WireDecodeError> decode_record(const Json& params, std::string_view name, std::size_t min_elements,
                                             const std::array<const char*, N>& keys,
                                             const std::array<FieldReader<Record>, N>& readers) {
    Record record{};
    if (params.is_object()) {
        for (std::size_t i = 0; i < N; ++i)
            if (auto failed = readers[i](member(params, keys[i]), record)) return wire_failure(*failed);
        return record;
    }
    if (params.is_array()) {
        const std::size_t size = params.size();
        if (size < min_elements || size > N)
            return wire_failure(invalid_length(size, fmt::format("{} with {} elements", name, N)));
        for (std::size_t i = 0; i < N; ++i)
            if (auto failed = readers[i](i < size ? &params[i] : nullptr, record)) return wire_failure(*failed);
        return record;
    }
    return wire_failure(invalid_type(params, name));
}

std::optional<WireDecodeError> text_or_empty(const Json* value, std::string& out) {
    if (!value) return std::nullopt;
    return read_string(*value, out);
}

std::optional<WireDecodeError> required_text(const Json* value, std::string& out, const char* name) {
    if (!value) return missing_field(name);
    return read_string(*value, out);
}

std::optional<WireDecodeError> optional_text(const Json* value, std::optional<std::string>& out) {
    if (!value) return std::nullopt;
    return read_optional_string(*value, out);
}

}  // namespace

std::string WriteError::text() const {
    switch (kind) {
        case Kind::InvalidUtf8: return "a text of the reply is not valid UTF-8";
        case Kind::NotJson: return "a value of the reply cannot be written as JSON";
    }
    return "the reply could not be written";
}

WireResult<Request, WireDecodeError> decode_request(std::string_view text) {
    ValueBuilder builder({"id", "method", "params"});
    const std::string_view readable = json_text::readable_part(text);
    const bool complete = Json::sax_parse(readable.begin(), readable.end(), &builder);
    if (!complete || builder.error())
        return wire_failure(WireDecodeError{builder.error().value_or("the message is not one JSON value")});
    if (auto nul = json_text::trailing_nul_error(text)) return wire_failure(WireDecodeError{std::move(*nul)});
    Json root = builder.take();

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
    static constexpr std::array<const char*, 5> keys{"login", "pass", "agent", "rigid", "algo"};
    static constexpr std::array<FieldReader<LoginParams>, 5> readers{
        [](const Json* v, LoginParams& r) { return text_or_empty(v, r.login); },
        [](const Json* v, LoginParams& r) { return text_or_empty(v, r.pass); },
        [](const Json* v, LoginParams& r) { return text_or_empty(v, r.agent); },
        [](const Json* v, LoginParams& r) { return optional_text(v, r.rigid); },
        [](const Json* v, LoginParams& r) -> std::optional<WireDecodeError> {
            if (v) r.algo = login_algo_list(*v);
            return std::nullopt;
        },
    };
    return decode_record<LoginParams>(params, "struct LoginParams", 0, keys, readers);
}

WireResult<SubmitParams, WireDecodeError> decode_submit_params(const Json& params) {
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
    if (auto failed = write_reply_error(out, error)) return wire_failure(*failed);
    return out;
}

std::string status_reply(Json id, std::string_view status) {
    Reply<StatusResult> reply{
        .id = std::move(id), .jsonrpc = "2.0", .error = std::nullopt, .result = StatusResult{std::string(status)}};
    auto written = serialize_status_reply(reply);
    return written ? std::move(*written) : std::string("{}");
}

std::string error_reply(Json id, std::string_view message) {
    Reply<NoResult> reply{
        .id = std::move(id), .jsonrpc = "2.0", .error = ReplyError{-1, std::string(message)}, .result = std::nullopt};
    auto written = serialize_error_reply(reply);
    return written ? std::move(*written) : std::string("{}");
}

std::string job_notification(const JobParams& job) {
    const JobNotification notification{.jsonrpc = "2.0", .method = "job", .params = clone_job_params(job)};
    std::string out;
    const auto failed = ObjectWriter(out)
                            .text("jsonrpc", notification.jsonrpc)
                            .text("method", notification.method)
                            .nested("params", [&](std::string& o) { return write_job_params(o, notification.params); })
                            .close();
    return failed ? std::string("{}") : out;
}

std::string log_safe(std::string_view text) {
    std::string kept;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size() && count < LOG_TEXT_LIMIT) {
        // A stray byte sequence is shown as the replacement character rather than passed on.
        const utf8::Decoded scalar = utf8::decode(text.substr(pos));
        const char32_t c = scalar.character;
        pos += scalar.length;
        if (utf8::is_control(c)) continue;
        utf8::append(kept, c);
        ++count;
    }
    return kept;
}

}  // namespace qb
