// Every failure of the node client, each with its one user-facing text.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qb {

class NodeError {
public:
    // Paths are already valid UTF-8 text; URLs are the node URL as configured.
    struct CookieRead {
        std::string path;
        std::string io_error;
        bool operator==(const CookieRead&) const = default;
    };
    struct CookieFormat {
        std::string path;
        bool operator==(const CookieFormat&) const = default;
    };
    struct UserPasswordPair {
        bool operator==(const UserPasswordPair&) const = default;
    };
    struct Unreachable {
        std::string url;
        std::string cause;
        bool operator==(const Unreachable&) const = default;
    };
    struct RequestFailed {
        std::string url;
        std::string cause;
        bool operator==(const RequestFailed&) const = default;
    };
    struct Unauthorized {
        std::string hint;
        bool operator==(const Unauthorized&) const = default;
    };
    // The configured long-poll limit.
    struct LongPollTimeout {
        std::uint64_t seconds;
        bool operator==(const LongPollTimeout&) const = default;
    };
    struct NoMinerAddress {
        bool operator==(const NoMinerAddress&) const = default;
    };
    // The node's message, on one line.
    struct NotReady {
        std::string message;
        bool operator==(const NotReady&) const = default;
    };
    struct RpcError {
        std::int64_t code;
        std::string method;
        std::string message;  // on one line
        bool operator==(const RpcError&) const = default;
    };
    struct BadResponse {
        std::string method;
        std::string decode_error;
        bool operator==(const BadResponse&) const = default;
    };
    // The chain name as the node gave it.
    struct UnknownChain {
        std::string chain;
        bool operator==(const UnknownChain&) const = default;
    };
    // A proxy variable that applies to the node's host but is not a usable proxy URL.
    struct ProxyUnusable {
        std::string variable;  // its name as it was set
        std::string reason;
        std::string node_host;
        std::string no_proxy_variable;  // the NO_PROXY list to add the host to
        bool operator==(const ProxyUnusable&) const = default;
    };

    using Variant = std::variant<CookieRead, CookieFormat, UserPasswordPair, Unreachable, RequestFailed,
                                 Unauthorized, LongPollTimeout, NoMinerAddress, NotReady, RpcError,
                                 BadResponse, UnknownChain, ProxyUnusable>;

    template <typename V>
        requires std::constructible_from<Variant, V&&>
    NodeError(V&& v) : value(std::forward<V>(v)) {}

    template <typename V>
    bool is() const { return std::holds_alternative<V>(value); }
    template <typename V>
    const V* as() const { return std::get_if<V>(&value); }

    // The URL's host and port as the node's listen_addr would name them: what follows
    // "://", cut before the first '#', '/' or '?'.
    static std::string_view url_authority(std::string_view url) {
        if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos)
            url.remove_prefix(scheme_end + 3);
        return url.substr(0, url.find_first_of("#/?"));
    }

    std::string text() const;

    bool operator==(const NodeError&) const = default;

    Variant value;
};

// A not-ready refusal that says the node has caught up but its mempool has not started.
bool is_mempool_inactive(const NodeError& error);

}  // namespace qb
