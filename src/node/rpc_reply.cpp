/*
 * Turns a node's answer body into a reply. ReplyJson first reads the body as JSON, and only after
 * that is a trailing NUL rejected. A non-null "error" member becomes a NodeError through
 * classify_rpc_error, built from its code and message. A body that cannot be read becomes a
 * RequestFailed whose cause carries the HTTP status text unless the status is 2xx.
 */
#include "node/rpc_reply.h"

#include <limits>

#include <fmt/format.h>

#include "base/json_text.h"

#include "config/config.h"

namespace qb {

namespace {

// Gives 0 when there is no usable integer. That covers a non-object, a missing or non-integer
// "code", and an unsigned code above INT64_MAX, so 2^63 gives 0.
std::int64_t error_code(const nlohmann::json& error) {
    if (!error.is_object()) return 0;
    auto code = error.find("code");
    if (code == error.end()) return 0;
    if (code->is_number_unsigned()) {
        auto value = code->get<std::uint64_t>();
        return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? static_cast<std::int64_t>(value)
                   : 0;
    }
    if (code->is_number_integer()) return code->get<std::int64_t>();
    return 0;
}

// A missing or non-string "message" gives the fixed text "no message".
std::string error_message(const nlohmann::json& error) {
    if (!error.is_object()) return "no message";
    auto message = error.find("message");
    if (message == error.end() || !message->is_string()) return "no message";
    return message->get<std::string>();
}

}  // namespace

NodeError unreadable_body(std::string_view url, unsigned status, std::string_view status_text,
                          std::string_view cause) {
    // Only 200 to 299 omit the prefix. Status 500 with status text "Internal Server Error" and
    // cause "x" gives "HTTP Internal Server Error: x".
    if (status >= 200 && status <= 299) return NodeError::RequestFailed{std::string(url), one_line(cause)};
    return NodeError::RequestFailed{std::string(url), fmt::format("HTTP {}: {}", status_text, one_line(cause))};
}

NodeError no_memory_to_read(std::string_view url, unsigned status, std::string_view status_text,
                            std::size_t bytes) {
    return unreadable_body(url, status, status_text,
                           fmt::format("the bridge could not set aside memory to read the node's answer of {} bytes",
                                       bytes));
}

std::expected<ReplyJson, NodeError> read_rpc_reply(std::string_view url, std::string_view method, unsigned status,
                                                   std::string_view status_text, std::string_view body) {
    // A parse failure wins over a trailing NUL, since the NUL check runs only once the readable
    // part has parsed.
    auto answer = ReplyJson::read(json_text::readable_part(body));
    if (!answer) return std::unexpected(unreadable_body(url, status, status_text, answer.error()));
    if (auto nul = json_text::trailing_nul_error(body))
        return std::unexpected(unreadable_body(url, status, status_text, *nul));

    const nlohmann::json& error = answer->member("error");
    // Any non-null "error" counts, even false or 0. A reply that is not an object gives null here,
    // so it is returned as a success.
    if (!error.is_null()) return std::unexpected(classify_rpc_error(method, error_code(error), error_message(error)));
    return std::move(*answer);
}

std::expected<nlohmann::json, NodeError> decode_rpc_reply(std::string_view url,
                                                          std::string_view method,
                                                          unsigned status,
                                                          std::string_view status_text,
                                                          std::string_view body) {
    // The identity decoder copies the result out of the ReplyJson, so the value outlives the
    // parsed reply.
    return decode_rpc_result(url, method, status, status_text, body,
                             [](const nlohmann::json& result) -> Decoded<nlohmann::json> { return result; });
}

NodeError classify_rpc_error(std::string_view method, std::int64_t code, std::string message) {
    auto contains = [&](std::string_view part) { return message.find(part) != std::string::npos; };
    // The miner-address case is tested first and only for getblocktemplate. Code -10 or the listed
    // texts give NotReady for any method.
    if (method == "getblocktemplate" &&
        (contains("miner parameters are required") || contains("set miner_address under [mining]")))
        return NodeError::NoMinerAddress{};
    if (code == -10 || contains("mempool is not active") || contains("no chain tip available yet") ||
        contains("state is empty"))
        return NodeError::NotReady{one_line(message)};
    return NodeError::RpcError{code, std::string(method), one_line(message)};
}

Decoded<std::optional<std::string>> optional_text_from_json(const nlohmann::json& value) {
    // Null gives an empty optional, not an error. A number such as 5 gives a DecodeError described
    // by json_text::describe.
    if (value.is_null()) return std::optional<std::string>();
    if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
    return std::unexpected(
        DecodeError{fmt::format("invalid type: {}, expected a string", json_text::describe(value))});
}

}  // namespace qb
