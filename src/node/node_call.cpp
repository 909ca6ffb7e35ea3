/*
 * Turns one JSON-RPC call into an HTTP POST and maps each way it can fail into a NodeError.
 * exchange_once builds the body with a fresh id, copies the current credentials, posts on the
 * ordinary or long-poll HTTP client and sorts the outcome into a reply or an error. rpc_exchange
 * and rpc_exchange_with_cookie_retry wrap it; the latter reloads the cookie and tries once more
 * after a 401. rpc_call then decodes the body and gives its memory back to the same HTTP client it
 * came from, so the next answer can be read into it.
 */
#include "node/node_call.h"

#include <limits>

#include <fmt/format.h>

#include "base/http_url.h"
#include "config/config.h"

namespace qb {

namespace {

constexpr std::string_view COOKIE_ADVICE =
    "set node.cookie_path to the .cookie file in the cookie_dir under [rpc] in dizovero.toml";

}  // namespace

std::string rpc_request_body(std::uint64_t id, std::string_view method,
                             const nlohmann::json& params) {
    // nlohmann's objects are sorted maps, so the members come out in byte order.
    nlohmann::json request = {
        {"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
    // Indent -1 gives the compact form, and false keeps non-ASCII text as UTF-8 rather than
    // escaping it. The replace handler puts U+FFFD in place of invalid UTF-8 in the method or
    // params instead of throwing, so building a body never fails.
    return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The source is tested in a fixed order: UserPassword, then CookieFile, and anything else falls
// through to the last line.
std::string unauthorized_hint(const AuthSource& source, bool credentials_sent) {
    if (source.is<AuthSource::UserPassword>())
        return "check node.rpc_user and node.rpc_password, or remove both to use the node's "
               "cookie";
    if (const auto* cookie = source.as<AuthSource::CookieFile>()) {
        // The client sends credentials only once a cookie has been read, so a refused cookie
        // client with credentials holds a cookie the node no longer accepts.
        if (credentials_sent)
            return fmt::format("the cookie at {} is not the one quorland is using: {}",
                               path_text(cookie->cookie_path), COOKIE_ADVICE);
        return fmt::format("dizovero has cookie authentication on and there is no cookie at {}: {}",
                           path_text(cookie->cookie_path), COOKIE_ADVICE);
    }
    // Reached only for a NoCredentials source.
    return fmt::format("dizovero has cookie authentication on: {}", COOKIE_ADVICE);
}

NodeError request_failed(const NodeClient& client, const HttpError& error) {
    // root_cause_text keeps just the innermost cause, on one line, and the URL says which node it
    // came from.
    return NodeError::RequestFailed{client.url(), root_cause_text(error)};
}

std::expected<std::unique_ptr<HttpClient>, NodeError> build_http_client(const NodeConfig& config,
                                                                       std::uint64_t seconds) {
    // Every call goes to rpc_url, so only the proxy variables for its host matter; a URL
    // that does not parse fails every call before any proxy would be used.
    ProxySettings settings;
    if (auto url = parse_http_url(config.rpc_url)) {
        auto proxy = ProxySettings::for_host(url->host);
        if (!proxy) {
            ProxyError& error = proxy.error();
            // The failed result is only a holder here, so its strings are moved out; one_line
            // flattens the reason.
            return std::unexpected(NodeError(NodeError::ProxyUnusable{
                std::move(error.variable), one_line(error.reason), std::move(error.node_host),
                std::move(error.no_proxy_variable)}));
        }
        settings = std::move(*proxy);
    }
    // seconds becomes the client's one deadline per request; new_node_client calls this twice,
    // once for each time limit.
    return std::make_unique<HttpClient>(seconds, std::move(settings));
}

namespace {

// One exchange's reply or failure, and whether the node may have had a copy of the
// request that it never answered; a refusal carries that too.
struct Exchanged {
    // Holds a reply whose body is present, or the NodeError for a failed or refused try.
    std::expected<HttpReply, NodeError> reply;
    // Kept outside reply so that a 401 still reports it; rpc_exchange_with_cookie_retry reads it
    // from the refused try.
    bool sent_twice = false;
};

boost::asio::awaitable<Exchanged> exchange_once(NodeClient& client, const std::string& method,
                                                const nlohmann::json& params, bool long_poll) {
    // Each try takes a new id, so the retry after a cookie reload carries a different id from the
    // refused one.
    std::uint64_t id = client.next_request_id();
    std::string body = rpc_request_body(id, method, params);
    // long_poll selects the client whose deadline is long_poll_timeout_secs instead of
    // timeout_secs.
    HttpClient& http = client.http_client(long_poll);

    // A copy per call: a concurrent reload_cookie that replaces the credentials cannot change them
    // in the middle of this request.
    std::optional<RpcCredentials> credentials = client.credentials();
    std::optional<std::string> basic_auth;
    if (credentials) basic_auth = credentials->user + ":" + credentials->password;

    auto reply = co_await http.post_json(client.url(), std::move(body), std::move(basic_auth));
    if (!reply) {
        const HttpError& failure = reply.error();
        // Checked before the general timeout case, so the long-poll client running out of time is
        // reported as LongPollTimeout and not as Unreachable.
        if (long_poll && failure.kind == HttpError::Kind::Timeout)
            co_return Exchanged{std::unexpected(NodeError(NodeError::LongPollTimeout{client.long_poll_timeout_secs()}))};
        // A failed connect and an ordinary timeout both mean the node did not answer; Kind::Other
        // (a bad URL or a broken exchange) becomes RequestFailed.
        if (failure.kind == HttpError::Kind::Connect || failure.kind == HttpError::Kind::Timeout)
            co_return Exchanged{
                std::unexpected(NodeError(NodeError::Unreachable{client.url(), root_cause_text(failure)}))};
        co_return Exchanged{std::unexpected(request_failed(client, failure))};
    }

    const bool sent_twice = reply->sent_twice;
    // A 401 reply has no body to look at.
    if (reply->status == 401)
        co_return Exchanged{std::unexpected(NodeError(
                                NodeError::Unauthorized{unauthorized_hint(client.auth_source(), credentials.has_value())})),
                            sent_twice};

    // The status goes into the error too, because the head was read even though the body was not.
    if (reply->body_error)
        co_return Exchanged{std::unexpected(unreadable_body(client.url(), reply->status, reply->status_text,
                                                            reply->body_error->cause)),
                            sent_twice};
    // No 401 and no body_error, so the body is present; decode_reply and rpc_call dereference it
    // without checking.
    co_return Exchanged{std::move(*reply), sent_twice};
}

}  // namespace

boost::asio::awaitable<std::expected<HttpReply, NodeError>> rpc_exchange(
    NodeClient& client, std::string method, nlohmann::json params, bool long_poll) {
    // Drops sent_twice; only the retrying variant passes it on.
    co_return (co_await exchange_once(client, method, params, long_poll)).reply;
}

boost::asio::awaitable<std::expected<HttpReply, NodeError>> rpc_exchange_with_cookie_retry(
    NodeClient& client, std::string method, nlohmann::json params, bool long_poll) {
    auto first = co_await exchange_once(client, method, params, long_poll);
    // Retries only a 401 to a cookie-file client; a success, any other error, or another source
    // returns the first result unchanged.
    if (first.reply || !first.reply.error().is<NodeError::Unauthorized>() ||
        !client.auth_source().is<AuthSource::CookieFile>())
        co_return std::move(first.reply);
    // A cookie that cannot be read or parsed replaces the 401. A missing file leaves the old
    // credentials, and the second try goes out with those.
    if (auto reloaded = co_await reload_cookie(client); !reloaded) co_return std::unexpected(reloaded.error());
    auto second = co_await exchange_once(client, method, params, long_poll);
    // A copy that the node dropped unanswered before it refused the next one (a restart
    // with a new cookie) may be a block it holds: the answer to this try must say so.
    if (second.reply && first.sent_twice) second.reply->sent_twice = true;
    co_return std::move(second.reply);
}

std::expected<nlohmann::json, NodeError> decode_reply(const NodeClient& client, std::string_view method,
                                                      const HttpReply& reply) {
    // Expects a reply with a body, as rpc_exchange gives; a 401 reply or one with body_error would
    // fail here.
    return decode_rpc_reply(client.url(), method, reply.status, reply.status_text, *reply.body);
}

boost::asio::awaitable<std::expected<nlohmann::json, NodeError>> rpc_call(
    NodeClient& client, std::string method, nlohmann::json params, bool long_poll) {
    auto reply = co_await rpc_exchange(client, method, std::move(params), long_poll);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto decoded = decode_reply(client, method, *reply);
    // The decoded JSON owns its data, so the body can go back to the client that read it, chosen
    // by the same long_poll flag, before the result is returned.
    client.http_client(long_poll).recycle_body(std::move(*reply->body));
    co_return decoded;
}

}  // namespace qb
