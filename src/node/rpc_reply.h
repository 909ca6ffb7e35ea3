// What the node's answer means once its head is read: the body as JSON, then the reply's
// "error" or "result". Free of any I/O, so that it can be driven with any bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "node/node_error.h"
#include "node/records.h"
#include "node/reply_json.h"

namespace qb {

// A body that could not be read or parsed: the cause alone for a 2xx status, else after
// "HTTP {status_text}: ".
NodeError unreadable_body(std::string_view url, unsigned status, std::string_view status_text,
                          std::string_view cause);

// The memory to read an answer of `bytes` bytes could not be had: a body that could not
// be read, as above. The answer goes, and its memory with it; the next one is read anew.
NodeError no_memory_to_read(std::string_view url, unsigned status, std::string_view status_text,
                            std::size_t bytes);

// The reply as read, its "error" classified, or a body that is not JSON as a request
// failure. Its "result" is member("result"): null when absent, or when the reply is not
// an object. Throws std::bad_alloc when memory runs out.
std::expected<ReplyJson, NodeError> read_rpc_reply(std::string_view url, std::string_view method, unsigned status,
                                                   std::string_view status_text, std::string_view body);

// read_rpc_reply, and the result through `decode` (a record decoder of records.h): its
// failure is a BadResponse for `method`. Memory that runs out anywhere on the way is
// no_memory_to_read, never an exception.
template <typename Decode>
auto decode_rpc_result(std::string_view url, std::string_view method, unsigned status, std::string_view status_text,
                       std::string_view body, Decode decode)
    -> std::expected<typename std::invoke_result_t<Decode, const nlohmann::json&>::value_type, NodeError> {
    try {
        auto reply = read_rpc_reply(url, method, status, status_text, body);
        if (!reply) return std::unexpected(std::move(reply.error()));
        auto decoded = decode(reply->member("result"));
        if (!decoded) return std::unexpected(NodeError(NodeError::BadResponse{std::string(method), decoded.error().text()}));
        return std::move(*decoded);
    } catch (const std::bad_alloc&) {
        return std::unexpected(no_memory_to_read(url, status, status_text, body.size()));
    }
}

// The reply's "result" as a value of its own (a copy, for answers that are small), or
// the failure, as decode_rpc_result gives them.
std::expected<nlohmann::json, NodeError> decode_rpc_reply(std::string_view url,
                                                          std::string_view method,
                                                          unsigned status,
                                                          std::string_view status_text,
                                                          std::string_view body);

NodeError classify_rpc_error(std::string_view method, std::int64_t code, std::string message);

// null is none, a string its text, anything else a decoding error.
Decoded<std::optional<std::string>> optional_text_from_json(const nlohmann::json& value);

}  // namespace qb
