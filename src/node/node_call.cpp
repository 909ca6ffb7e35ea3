#include "node/node_call.h"

#include <limits>

#include <fmt/format.h>

#include "config/config.h"

namespace qb {

namespace {

constexpr std::string_view COOKIE_ADVICE =
    "set node.cookie_path to the .cookie file in the cookie_dir under [rpc] in dizovero.toml";

// The decoder's wording for a value of the wrong kind.
std::string found_text(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case nlohmann::json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float:
            return fmt::format("floating point `{}`", value.get<double>());
        case nlohmann::json::value_t::string:
            return fmt::format("string {}", value.dump());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "unexpected value";
    }
}

// The parser's message without the library's "[json.exception...] " tag.
std::string parse_error_text(const nlohmann::json::exception& error) {
    std::string_view text = error.what();
    if (text.starts_with('[')) {
        if (auto close = text.find("] "); close != std::string_view::npos)
            text.remove_prefix(close + 2);
    }
    return std::string(text);
}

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

std::string error_message(const nlohmann::json& error) {
    if (!error.is_object()) return "no message";
    auto message = error.find("message");
    if (message == error.end() || !message->is_string()) return "no message";
    return message->get<std::string>();
}

}  // namespace

std::string rpc_request_body(std::uint64_t id, std::string_view method,
                             const nlohmann::json& params) {
    // nlohmann's objects are sorted maps, so the members come out in byte order.
    nlohmann::json request = {
        {"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
    return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

NodeError classify_rpc_error(std::string_view method, std::int64_t code, std::string message) {
    auto contains = [&](std::string_view part) { return message.find(part) != std::string::npos; };
    if (method == "getblocktemplate" &&
        (contains("miner parameters are required") || contains("set miner_address under [mining]")))
        return NodeError::no_miner_address();
    if (code == -10 || contains("mempool is not active") || contains("no chain tip available yet") ||
        contains("state is empty"))
        return NodeError::not_ready(one_line(message));
    return NodeError::rpc_error(code, std::string(method), one_line(message));
}

std::string unauthorized_hint(const AuthSource& source, bool credentials_sent) {
    switch (source.kind) {
        case AuthSource::Kind::UserPassword:
            return "check node.rpc_user and node.rpc_password, or remove both to use the node's "
                   "cookie";
        case AuthSource::Kind::CookieFile:
            if (credentials_sent)
                return fmt::format("the cookie at {} is not the one quorland is using: {}",
                                   path_text(source.cookie_path), COOKIE_ADVICE);
            return fmt::format("dizovero has cookie authentication on and there is no cookie at {}: {}",
                               path_text(source.cookie_path), COOKIE_ADVICE);
        case AuthSource::Kind::NoCredentials:
            return fmt::format("dizovero has cookie authentication on: {}", COOKIE_ADVICE);
    }
    return {};
}

NodeError request_failed(const NodeClient& client, const HttpError& error) {
    return NodeError::request_failed(client.url(), root_cause_text(error));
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
            return std::unexpected(NodeError::proxy_unusable(
                std::move(error.variable), one_line(error.reason), std::move(error.node_host),
                std::move(error.no_proxy_variable)));
        }
        settings = std::move(*proxy);
    }
    // Limits beyond what a duration can hold are as good as none.
    constexpr std::uint64_t LONGEST = std::uint64_t{1} << 40;
    auto limit = std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, LONGEST)));
    return std::make_unique<HttpClient>(limit, std::move(settings));
}

Decoded<std::optional<std::string>> optional_text_from_json(const nlohmann::json& value) {
    if (value.is_null()) return std::optional<std::string>();
    if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
    return std::unexpected(
        DecodeError{fmt::format("invalid type: {}, expected a string", found_text(value))});
}

boost::asio::awaitable<std::expected<nlohmann::json, NodeError>> rpc_call(
    NodeClient& client, std::string_view method, const nlohmann::json& params, bool long_poll) {
    std::uint64_t id = client.next_request_id();
    std::string body = rpc_request_body(id, method, params);
    HttpClient& http = client.http_client(long_poll);

    std::optional<RpcCredentials> credentials = client.credentials();
    std::optional<std::string> basic_auth;
    if (credentials) basic_auth = credentials->user + ":" + credentials->password;

    auto reply = co_await http.post_json(client.url(), std::move(body), std::move(basic_auth));
    if (!reply) {
        const HttpError& failure = reply.error();
        if (long_poll && failure.kind == HttpError::Kind::Timeout)
            co_return std::unexpected(NodeError::long_poll_timeout(client.long_poll_timeout_secs()));
        if (failure.kind == HttpError::Kind::Connect || failure.kind == HttpError::Kind::Timeout)
            co_return std::unexpected(NodeError::unreachable(client.url(), root_cause_text(failure)));
        co_return std::unexpected(request_failed(client, failure));
    }

    if (reply->status == 401)
        co_return std::unexpected(
            NodeError::unauthorized(unauthorized_hint(client.auth_source(), credentials.has_value())));

    bool success_status = reply->status >= 200 && reply->status <= 299;
    auto body_failure = [&](std::string cause) {
        if (success_status) return NodeError::request_failed(client.url(), one_line(cause));
        return NodeError::request_failed(client.url(),
                                         fmt::format("HTTP {}: {}", reply->status_text, one_line(cause)));
    };
    if (reply->body_error) co_return std::unexpected(body_failure(reply->body_error->cause));

    nlohmann::json answer;
    try {
        answer = nlohmann::json::parse(*reply->body);
    } catch (const nlohmann::json::exception& error) {
        co_return std::unexpected(body_failure(parse_error_text(error)));
    }

    if (!answer.is_object()) co_return nlohmann::json();
    if (auto error = answer.find("error"); error != answer.end() && !error->is_null())
        co_return std::unexpected(classify_rpc_error(method, error_code(*error), error_message(*error)));
    auto result = answer.find("result");
    if (result == answer.end()) co_return nlohmann::json();
    co_return std::move(*result);
}

boost::asio::awaitable<std::expected<nlohmann::json, NodeError>> rpc_call_with_cookie_retry(
    NodeClient& client, std::string_view method, const nlohmann::json& params, bool long_poll) {
    auto first = co_await rpc_call(client, method, params, long_poll);
    if (first || first.error().kind != NodeError::Kind::Unauthorized ||
        client.auth_source().kind != AuthSource::Kind::CookieFile)
        co_return first;
    if (auto reloaded = reload_cookie(client); !reloaded) co_return std::unexpected(reloaded.error());
    co_return co_await rpc_call(client, method, params, long_poll);
}

}  // namespace qb
