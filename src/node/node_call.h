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

// The reply's "result" (null when absent), or the failure. Never retries, never logs.
boost::asio::awaitable<std::expected<nlohmann::json, NodeError>> rpc_call(
    NodeClient& client, std::string method, nlohmann::json params, bool long_poll);

// rpc_call, and once more after re-reading the cookie when the node refused a
// cookie-file client.
boost::asio::awaitable<std::expected<nlohmann::json, NodeError>> rpc_call_with_cookie_retry(
    NodeClient& client, std::string method, nlohmann::json params, bool long_poll);

// A call's result and whether the HTTP client sent the request a second time, after a
// kept-alive connection closed before answering the first copy (HttpReply::sent_twice).
struct RpcAnswer {
    nlohmann::json result;
    bool sent_twice = false;
};

// The two calls above, with how the request went out.
boost::asio::awaitable<std::expected<RpcAnswer, NodeError>> rpc_call_answer(
    NodeClient& client, std::string method, nlohmann::json params, bool long_poll);
boost::asio::awaitable<std::expected<RpcAnswer, NodeError>> rpc_call_answer_with_cookie_retry(
    NodeClient& client, std::string method, nlohmann::json params, bool long_poll);

std::string unauthorized_hint(const AuthSource& source, bool credentials_sent);

NodeError request_failed(const NodeClient& client, const HttpError& error);

// The proxy variables that apply to rpc_url's host are read here, once per client.
std::expected<std::unique_ptr<HttpClient>, NodeError> build_http_client(const NodeConfig& config,
                                                                       std::uint64_t seconds);

}  // namespace qb
