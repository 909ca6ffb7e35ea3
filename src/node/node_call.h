// One JSON-RPC call to the node and the rules that turn its answer into a result or a
// NodeError. The typed operations of node_client.h are built on these.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "node/http_client.h"
#include "node/node_client.h"
#include "node/node_error.h"
#include "node/records.h"
#include "node/rpc_reply.h"

namespace qb {

// {"id":N,"jsonrpc":"2.0","method":"...","params":[...]}, compact, keys in byte order.
std::string rpc_request_body(std::uint64_t id, std::string_view method,
                             const nlohmann::json& params);

// One request and its answer up to a body to decode: the transport failures, a refusal
// (401) and a body that could not be read are already NodeErrors. Never retries, never
// logs. The reply's body is present; its memory goes back to the HTTP client
// (recycle_body) once it is decoded.
boost::asio::awaitable<std::expected<HttpReply, NodeError>> rpc_exchange(
    NodeClient& client, std::string method, nlohmann::json params, bool long_poll);

// rpc_exchange, and once more after re-reading the cookie when the node refused a
// cookie-file client. The reply's sent_twice also covers the refused try: a copy of it
// that the node dropped unanswered may have reached it.
boost::asio::awaitable<std::expected<HttpReply, NodeError>> rpc_exchange_with_cookie_retry(
    NodeClient& client, std::string method, nlohmann::json params, bool long_poll);

// The body of an exchanged reply as JSON: its "result", or the failure it holds.
std::expected<nlohmann::json, NodeError> decode_reply(const NodeClient& client, std::string_view method,
                                                      const HttpReply& reply);

// rpc_exchange, then decode_reply: the reply's "result" (null when absent), or the failure.
boost::asio::awaitable<std::expected<nlohmann::json, NodeError>> rpc_call(
    NodeClient& client, std::string method, nlohmann::json params, bool long_poll);

std::string unauthorized_hint(const AuthSource& source, bool credentials_sent);

NodeError request_failed(const NodeClient& client, const HttpError& error);

// The proxy variables that apply to rpc_url's host are read here, once per client.
std::expected<std::unique_ptr<HttpClient>, NodeError> build_http_client(const NodeConfig& config,
                                                                       std::uint64_t seconds);

}  // namespace qb
