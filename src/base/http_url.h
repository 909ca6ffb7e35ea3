// The node's address and the proxy's: an http:// URL split into what a request needs,
// the standard proxy variables with NO_PROXY, and the encodings their credentials take.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// An http:// URL split into what a request needs.
struct HttpUrl {
    std::string host;       // without brackets for IPv6
    std::uint16_t port = 80;
    std::string host_header;  // host[:port] as written
    std::string target;       // path and query, "/" when empty
    std::optional<std::string> userinfo;  // "user:password" in front of the host, when given
};

// The parser's text on failure (e.g. "relative URL without a base", "empty host").
std::expected<HttpUrl, std::string> parse_http_url(std::string_view url);

// A proxy variable that would carry the node's calls but is not a usable http:// URL.
struct ProxyError {
    std::string variable;  // as set: "ALL_PROXY" or "all_proxy"
    std::string reason;    // the URL parser's text
    std::string node_host;
    std::string no_proxy_variable;  // the NO_PROXY list in use, "NO_PROXY" when none is set
};

// The proxy for plain-HTTP requests to one host, as the environment sets it.
struct ProxySettings {
    std::optional<HttpUrl> proxy;  // HTTP_PROXY/http_proxy, else ALL_PROXY/all_proxy
    std::vector<std::string> no_proxy;  // NO_PROXY/no_proxy entries, lower case

    // NO_PROXY is read first: a proxy variable is parsed only when it would carry the
    // requests to `host`, so one that does not apply can hold anything (a SOCKS URL, say).
    static std::expected<ProxySettings, ProxyError> for_host(std::string_view host);

    // Whether NO_PROXY exempts this host: "*", an exact name or address, or a domain
    // suffix (".example.org" or "example.org" also covers "a.example.org").
    bool bypasses(std::string_view host) const;
};

// The bytes that %XX escapes stand for; a '%' without two hex digits stays as it is.
std::string percent_decode(std::string_view text);

std::string base64_encode(std::string_view bytes);

}  // namespace qb
