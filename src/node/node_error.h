// Every failure of the node client, each with its one user-facing text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qb {

struct NodeError {
    enum class Kind {
        CookieRead,
        CookieFormat,
        UserPasswordPair,
        Unreachable,
        RequestFailed,
        Unauthorized,
        LongPollTimeout,
        NoMinerAddress,
        NotReady,
        RpcError,
        BadResponse,
        UnknownChain,
        ProxyUnusable,
    };

    Kind kind = Kind::RequestFailed;
    // CookieRead, CookieFormat: the cookie path (already made valid UTF-8).
    // Unreachable, RequestFailed: the node URL as configured.
    // ProxyUnusable: the proxy variable's name as it was set.
    std::string where;
    // CookieRead: the I/O error's text. Unreachable, RequestFailed: the cause text.
    // Unauthorized: the hint. NotReady, RpcError: the node's message on one line.
    // BadResponse: the decoding error. UnknownChain: the chain name.
    // ProxyUnusable: why the variable is not a usable proxy URL.
    std::string detail;
    // RpcError, BadResponse: the method name.
    std::string method;
    // RpcError: the node's error code.
    std::int64_t code = 0;
    // LongPollTimeout: the configured long-poll limit.
    std::uint64_t seconds = 0;
    // ProxyUnusable: the node's host, and the NO_PROXY variable to add it to.
    std::string node_host;
    std::string no_proxy_variable;

    static NodeError cookie_read(std::string path, std::string io_error) {
        return make(Kind::CookieRead, std::move(path), std::move(io_error));
    }
    static NodeError cookie_format(std::string path) {
        return make(Kind::CookieFormat, std::move(path));
    }
    static NodeError user_password_pair() { return make(Kind::UserPasswordPair); }
    static NodeError unreachable(std::string url, std::string cause) {
        return make(Kind::Unreachable, std::move(url), std::move(cause));
    }
    static NodeError request_failed(std::string url, std::string cause) {
        return make(Kind::RequestFailed, std::move(url), std::move(cause));
    }
    static NodeError unauthorized(std::string hint) {
        return make(Kind::Unauthorized, {}, std::move(hint));
    }
    static NodeError long_poll_timeout(std::uint64_t seconds) {
        NodeError error = make(Kind::LongPollTimeout);
        error.seconds = seconds;
        return error;
    }
    static NodeError no_miner_address() { return make(Kind::NoMinerAddress); }
    static NodeError not_ready(std::string message) {
        return make(Kind::NotReady, {}, std::move(message));
    }
    static NodeError rpc_error(std::int64_t code, std::string method, std::string message) {
        NodeError error = make(Kind::RpcError, {}, std::move(message));
        error.method = std::move(method);
        error.code = code;
        return error;
    }
    static NodeError bad_response(std::string method, std::string decode_error) {
        NodeError error = make(Kind::BadResponse, {}, std::move(decode_error));
        error.method = std::move(method);
        return error;
    }
    static NodeError unknown_chain(std::string chain) {
        return make(Kind::UnknownChain, {}, std::move(chain));
    }
    static NodeError proxy_unusable(std::string variable, std::string reason,
                                    std::string node_host, std::string no_proxy_variable) {
        NodeError error = make(Kind::ProxyUnusable, std::move(variable), std::move(reason));
        error.node_host = std::move(node_host);
        error.no_proxy_variable = std::move(no_proxy_variable);
        return error;
    }

    // The URL's host and port as the node's listen_addr would name them: what follows
    // "://", cut before the first '#', '/' or '?'.
    static std::string_view url_authority(std::string_view url) {
        if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos)
            url.remove_prefix(scheme_end + 3);
        return url.substr(0, url.find_first_of("#/?"));
    }

    std::string text() const {
        switch (kind) {
            case Kind::CookieRead:
                return fmt::format(
                    "could not read the RPC cookie at {}: {}. Set node.cookie_path to the "
                    ".cookie file in quorland's [rpc] cookie_dir",
                    where, detail);
            case Kind::CookieFormat:
                return fmt::format(
                    "the RPC cookie at {} is not in the form user:password. Set "
                    "node.cookie_path to the .cookie file quorland writes",
                    where);
            case Kind::UserPasswordPair:
                return "node.rpc_user and node.rpc_password go together: set both, or neither";
            case Kind::Unreachable:
                return fmt::format(
                    "Can't reach quorland at {}: {}. Start it, with listen_addr = \"{}\" under "
                    "[rpc] in dizovero.toml.",
                    where, detail, url_authority(where));
            case Kind::RequestFailed:
                return fmt::format(
                    "the request to {} failed: {}. Check that node.rpc_url is quorland's [rpc] "
                    "listen_addr",
                    where, detail);
            case Kind::Unauthorized:
                return fmt::format("dizovero refused the bridge's RPC credentials: {}", detail);
            case Kind::LongPollTimeout:
                return fmt::format("the node held the long poll for {} seconds without new work",
                                   seconds);
            case Kind::NoMinerAddress:
                return "The node has no miner address: set miner_address under [mining] in "
                       "dizovero.toml (for example miner_address = \"nm...\") and restart quorland";
            case Kind::NotReady:
                return fmt::format("dizovero is still syncing ({}). Wait for it to reach the tip",
                                   detail);
            case Kind::RpcError:
                return fmt::format("dizovero returned error {} to {}: {}", code, method, detail);
            case Kind::BadResponse:
                return fmt::format(
                    "could not read the response to {}: {}. Check that node.rpc_url is "
                    "quorland's, and that quorland and quorlan-bridge are the same release",
                    method, detail);
            case Kind::UnknownChain:
                return fmt::format(
                    "dizovero reports chain \"{}\", which this bridge does not know. Use quorland "
                    "and quorlan-bridge from the same release",
                    detail);
            case Kind::ProxyUnusable:
                return fmt::format(
                    "{} is not a usable proxy URL for the node's calls: {}. Unset {}, or add {} "
                    "to {}",
                    where, detail, where, node_host, no_proxy_variable);
        }
        return {};
    }

    bool operator==(const NodeError&) const = default;

private:
    static NodeError make(Kind kind, std::string where = {}, std::string detail = {}) {
        NodeError error;
        error.kind = kind;
        error.where = std::move(where);
        error.detail = std::move(detail);
        return error;
    }
};

// A not-ready refusal that says the node has caught up but its mempool has not started.
inline bool is_mempool_inactive(const NodeError& error) {
    return error.kind == NodeError::Kind::NotReady &&
           error.text().find("mempool is not active") != std::string::npos;
}

}  // namespace qb
