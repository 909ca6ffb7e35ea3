/*
 * Parses http URLs into the parts a request needs: userinfo, the lower-cased host, the port, the
 * Host header text and the request target. It also decides from the proxy environment variables
 * whether a host is reached through a proxy, and which one. for_host reads the no-proxy list first
 * and parses a proxy variable only when the host is not bypassed; the proxy value goes through the
 * same URL parser.
 */
#include "base/http_url.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

namespace qb {

namespace asio = boost::asio;

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned value = 0;
        // A '%' needs two following characters that are both hex digits: "a%2Fb" gives "a/b",
        // while "%4g", "%zz" and a trailing "%4" are copied unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
            if (ec == std::errc() && end == text.data() + i + 3) {
                out.push_back(static_cast<char>(value));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    // A final one or two bytes are padded, so "M" gives "TQ==" and "Ma" gives "TWE=".
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::expected<HttpUrl, std::string> parse_http_url(std::string_view url) {
    auto scheme_end = url.find(':');
    bool scheme_ok = scheme_end != std::string_view::npos && scheme_end > 0 &&
                     std::isalpha(static_cast<unsigned char>(url[0]));
    // The scheme must be a letter followed by letters, digits, '+', '-' or '.'; anything else is
    // treated as a relative URL.
    for (std::size_t i = 1; scheme_ok && i < scheme_end; ++i) {
        unsigned char c = url[i];
        scheme_ok = std::isalnum(c) || c == '+' || c == '-' || c == '.';
    }
    if (!scheme_ok) return std::unexpected(std::string("relative URL without a base"));
    std::string scheme = lower(url.substr(0, scheme_end));
    std::string_view rest = url.substr(scheme_end + 1);
    // The "//" check comes before the scheme check, so "mailto:x" reports a missing host rather
    // than a wrong scheme.
    if (!rest.starts_with("//")) return std::unexpected(std::string("URL has no host"));
    if (scheme != "http")
        return std::unexpected(fmt::format("the URL scheme {} is not http", scheme));
    rest.remove_prefix(2);

    // The authority ends at the first '/', '?' or '#'; the fragment is then cut from the path and
    // query.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    std::string_view after = rest.substr(authority.size());
    after = after.substr(0, after.find('#'));

    HttpUrl out;
    // The last '@' splits off the userinfo, so "a@b@host" keeps "a@b" as userinfo.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        out.userinfo = std::string(authority.substr(0, at));
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port_text;
    // A bracketed host must be a valid IPv6 address and may be followed only by ":port"; out.host
    // drops the brackets, but the Host header keeps them.
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
        host = authority.substr(0, close + 1);
        std::string_view tail = authority.substr(close + 1);
        if (!tail.empty()) {
            if (tail[0] != ':') return std::unexpected(std::string("invalid port number"));
            port_text = tail.substr(1);
        }
        boost::system::error_code ec;
        asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        if (ec) return std::unexpected(std::string("invalid IPv6 address"));
        out.host = lower(host.substr(1, host.size() - 2));
    } else {
        // Without brackets the last ':' starts the port; "host:" leaves an empty port text, so no
        // port is set.
        if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port_text = authority.substr(colon + 1);
        }
        out.host = lower(host);
    }
    if (out.host.empty()) return std::unexpected(std::string("empty host"));
    if (!port_text.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        // The whole port text must be decimal digits with a value of at most 65535, so "8080x" and
        // "70000" both fail.
        if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535)
            return std::unexpected(std::string("invalid port number"));
        out.port = static_cast<std::uint16_t>(value);
    }
    out.host_header = lower(host);
    // The port is added only when one was written, and in canonical form, so ":0080" gives ":80".
    if (!port_text.empty()) out.host_header += fmt::format(":{}", out.port);
    // An empty target becomes "/", and a bare query gets a leading "/": "?a=1" gives "/?a=1".
    out.target = after.empty() || after[0] == '?' ? "/" + std::string(after) : std::string(after);
    return out;
}

namespace {

struct EnvValue {
    const char* name;
    std::string value;
};

// The first of the two names that is set to something; upper case first.
std::optional<EnvValue> env_value(const char* upper, const char* lower_name) {
    for (const char* name : {upper, lower_name}) {
        const char* value = std::getenv(name);
        // A variable set to the empty string counts as unset, so the other spelling is tried.
        if (value != nullptr && *value != '\0') return EnvValue{name, value};
    }
    return std::nullopt;
}

// Entries are split on commas, trimmed, unbracketed and lower-cased, and empty ones are dropped: "
// a.com, [::1] ,," gives "a.com" and "::1".
std::vector<std::string> no_proxy_entries(std::string_view rest) {
    std::vector<std::string> entries;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view entry = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.front()))) entry.remove_prefix(1);
        while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.back()))) entry.remove_suffix(1);
        if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
        if (!entry.empty()) entries.push_back(lower(entry));
    }
    return entries;
}

}  // namespace

std::expected<ProxySettings, ProxyError> ProxySettings::for_host(std::string_view host) {
    ProxySettings settings;
    auto list = env_value("NO_PROXY", "no_proxy");
    if (list) settings.no_proxy = no_proxy_entries(list->value);
    // A bypassed host returns before any proxy variable is read, so a malformed proxy value cannot
    // fail it.
    if (settings.bypasses(host)) return settings;

    auto value = env_value("HTTP_PROXY", "http_proxy");
    if (!value) value = env_value("ALL_PROXY", "all_proxy");
    if (!value) return settings;
    // A bare "host:port" is taken as an http:// proxy, as curl does.
    std::string text = value->value.find("://") == std::string::npos ? "http://" + value->value
                                                                     : value->value;
    auto proxy = parse_http_url(text);
    // The error names the variable actually read, and the no-proxy name in use, or "NO_PROXY" when
    // none was set.
    if (!proxy)
        return std::unexpected(ProxyError{value->name, proxy.error(), std::string(host),
                                          list ? list->name : "NO_PROXY"});
    settings.proxy = std::move(*proxy);
    return settings;
}

bool ProxySettings::bypasses(std::string_view host_in) const {
    std::string host = lower(host_in);
    boost::system::error_code ec;
    auto host_address = asio::ip::make_address(host, ec);
    // A "*" entry matches any host. An IP host is otherwise compared only against entries that
    // parse as addresses, and name entries are skipped for it.
    bool host_is_address = !ec;
    for (const std::string& entry : no_proxy) {
        if (entry == "*") return true;
        if (host_is_address) {
            auto entry_address = asio::ip::make_address(entry, ec);
            if (!ec && entry_address == host_address) return true;
            continue;
        }
        std::string_view name = entry;
        // A leading dot is ignored, and a name matches itself or any subdomain at a dot boundary:
        // "example.com" matches "api.example.com" but not "badexample.com".
        if (name.starts_with('.')) name.remove_prefix(1);
        if (host == name) return true;
        if (host.size() > name.size() && host.ends_with(name) &&
            host[host.size() - name.size() - 1] == '.')
            return true;
    }
    return false;
}

}  // namespace qb
