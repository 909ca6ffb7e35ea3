// What the node's answer means once its head is read: the body as JSON, then the reply's
// "error" or "result". Free of any I/O, so that it can be driven with any bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "node/node_error.h"
#include "node/records.h"

namespace qb {

// The reply's "result" (null when absent, or when the reply is not an object), its
// "error" classified, or a body that is not JSON as a request failure. `status_text`
// ("404 Not Found") goes into that failure unless the status is 2xx.
std::expected<nlohmann::json, NodeError> decode_rpc_reply(std::string_view url,
                                                          std::string_view method,
                                                          unsigned status,
                                                          std::string_view status_text,
                                                          std::string_view body);

// A body that could not be read or parsed: the cause alone for a 2xx status, else after
// "HTTP {status_text}: ".
NodeError unreadable_body(std::string_view url, unsigned status, std::string_view status_text,
                          std::string_view cause);

NodeError classify_rpc_error(std::string_view method, std::int64_t code, std::string message);

// null is none, a string its text, anything else a decoding error.
Decoded<std::optional<std::string>> optional_text_from_json(const nlohmann::json& value);

}  // namespace qb
