// How a node URL is split, which proxy the environment names, which hosts NO_PROXY
// exempts, and how credentials are encoded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_url.h"

namespace qb {
namespace {

// The host comes back lower-cased and without brackets, while host_header keeps an IPv6 address's
// brackets and adds the port only when the URL names one; userinfo is cut from both. The target
// drops the fragment and starts with a slash, so a bare query "?x" becomes "/?x".
TEST(HttpUrl, SplitsWhatARequestNeeds) {
    struct Case {
        std::string_view url;
        std::string_view host;
        std::uint16_t port;
        std::string_view host_header;
        std::string_view target;
    };
    // An empty port after the colon, as in "node.lan:/", falls back to 80 as if no port were
    // written.
    constexpr Case cases[] = {
        {"http://127.0.0.1:18732", "127.0.0.1", 18732, "127.0.0.1:18732", "/"},
        {"http://127.0.0.1:18732/", "127.0.0.1", 18732, "127.0.0.1:18732", "/"},
        {"HTTP://Node.LAN/rpc?a=1#frag", "node.lan", 80, "node.lan", "/rpc?a=1"},
        {"http://node.lan?x", "node.lan", 80, "node.lan", "/?x"},
        {"http://u:p@[::1]:8232/", "::1", 8232, "[::1]:8232", "/"},
        {"http://node.lan:/", "node.lan", 80, "node.lan", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = parse_http_url(c.url);
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->host_header, c.host_header);
        EXPECT_EQ(url->target, c.target);
    }
    // The credentials stay as written, still joined by their colon; Base64 below encodes such a
    // pair whole.
    EXPECT_EQ(parse_http_url("http://u:p@h/")->userinfo, "u:p");
    EXPECT_EQ(parse_http_url("http://[::1/").error(), "invalid IPv6 address");
    EXPECT_EQ(parse_http_url("http://h:8x/").error(), "invalid port number");
}

TEST(ProxySettings, NoProxyExemptsNamesSuffixesAddressesAndStar) {
    ProxySettings settings;
    settings.no_proxy = {"localhost", ".example.org", "node.lan", "10.0.0.7", "::1"};
    constexpr std::pair<std::string_view, bool> cases[] = {
        {"localhost", true},      {"LOCALHOST", true},        {"example.org", true},
        {"a.example.org", true},  {"badexample.org", false},  {"node.lan", true},
        {"rpc.node.lan", true},   {"xnode.lan", false},       {"10.0.0.7", true},
        {"10.0.0.70", false},     {"::1", true},              {"0:0:0:0:0:0:0:1", true},
        {"127.0.0.1", false},
    };
    for (const auto& [host, bypassed] : cases) {
        SCOPED_TRACE(host);
        EXPECT_EQ(settings.bypasses(host), bypassed);
    }
    settings.no_proxy = {"*"};
    EXPECT_TRUE(settings.bypasses("anything.at.all"));
}

// Sets the proxy variables for one scope, clearing the others.
class ProxyEnvironment {
public:
    // Each of the six names is saved if set and then cleared before the given values go in, so a
    // case sees none of them but its own. The old value is copied into a std::string because the
    // pointer getenv gave need not stay valid once the variable is unset.
    explicit ProxyEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const char* name : NAMES) {
            if (const char* old = std::getenv(name)) saved_.emplace_back(name, old);
            ::unsetenv(name);
        }
        for (const auto& [name, value] : values) ::setenv(name, value, 1);
    }
    // Clears all six first, including those the scope set, then puts the saved values back.
    ~ProxyEnvironment() {
        for (const char* name : NAMES) ::unsetenv(name);
        for (const auto& [name, value] : saved_) ::setenv(name, value.c_str(), 1);
    }

private:
    static constexpr const char* NAMES[] = {"HTTP_PROXY", "http_proxy", "ALL_PROXY",
                                            "all_proxy", "NO_PROXY", "no_proxy"};
    std::vector<std::pair<const char*, std::string>> saved_;
};

// These cases fix the order of precedence as HTTP_PROXY, http_proxy, ALL_PROXY, all_proxy. An
// empty value counts as unset, and a proxy without a scheme, "all-upper:3128", still gives its
// host.
TEST(ProxySettings, TheEnvironmentIsReadUpperCaseFirst) {
    struct Case {
        std::initializer_list<std::pair<const char*, const char*>> variables;
        std::optional<std::string_view> proxy_host;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"}}, "upper"},
        {{{"http_proxy", "http://lower:1"}, {"ALL_PROXY", "http://all:1"}}, "lower"},
        {{{"ALL_PROXY", "all-upper:3128"}, {"all_proxy", "http://all-lower:1"}}, "all-upper"},
        {{{"all_proxy", "http://all-lower:1"}}, "all-lower"},
        {{{"HTTP_PROXY", ""}, {"http_proxy", "http://lower:1"}}, "lower"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop, so each case's variables are restored before the next case
        // sets its own.
        ProxyEnvironment environment(c.variables);
        auto settings = ProxySettings::for_host("node.lan");
        ASSERT_TRUE(settings) << settings.error().reason;
        if (!c.proxy_host) {
            EXPECT_FALSE(settings->proxy);
            continue;
        }
        ASSERT_TRUE(settings->proxy);
        EXPECT_EQ(settings->proxy->host, *c.proxy_host);
    }

    // NO_PROXY is split on commas, entries are trimmed, empty ones dropped, brackets taken off
    // addresses and names lower-cased; the upper-case variable wins over no_proxy.
    ProxyEnvironment lists({{"NO_PROXY", " a.lan , ,[::1],B.LAN"}, {"no_proxy", "ignored"}});
    EXPECT_EQ(ProxySettings::for_host("node.lan")->no_proxy,
              (std::vector<std::string>{"a.lan", "::1", "b.lan"}));
}

// A broken or unsupported proxy is an error only for a host it would carry; exempting the host
// through NO_PROXY avoids the error. When it applies, the error names the variable in the case it
// was set, and the NO_PROXY variable to extend is whichever of NO_PROXY and no_proxy is set,
// NO_PROXY when neither is.
TEST(ProxySettings, OnlyAVariableThatAppliesIsParsedAndItsErrorNamesItAsSet) {
    struct Case {
        std::string_view name;
        std::initializer_list<std::pair<const char*, const char*>> variables;
        std::string_view host;
        // The variable named in the error and the NO_PROXY list to extend; none: no error.
        std::optional<std::pair<std::string_view, std::string_view>> error;
    };
    const Case cases[] = {
        {"SOCKS ALL_PROXY, node exempt", {{"ALL_PROXY", "socks5://127.0.0.1:1080"}, {"NO_PROXY", "127.0.0.1"}},
         "127.0.0.1", std::nullopt},
        {"lower-case names, star", {{"all_proxy", "socks5h://127.0.0.1:1080"}, {"no_proxy", "*"}},
         "127.0.0.1", std::nullopt},
        {"broken HTTP_PROXY, domain exempt", {{"HTTP_PROXY", "http://[::1"}, {"NO_PROXY", ".lan"}},
         "rpc.node.lan", std::nullopt},
        {"SOCKS ALL_PROXY applies", {{"ALL_PROXY", "socks5://127.0.0.1:1080"}}, "127.0.0.1",
         std::pair{"ALL_PROXY", "NO_PROXY"}},
        {"lower-case all_proxy applies", {{"all_proxy", "socks5://127.0.0.1:1080"}, {"no_proxy", "example.org"}},
         "127.0.0.1", std::pair{"all_proxy", "no_proxy"}},
        {"upper case is the one taken", {{"HTTP_PROXY", "socks5://127.0.0.1:1080"}, {"http_proxy", "http://fine:1"}},
         "127.0.0.1", std::pair{"HTTP_PROXY", "NO_PROXY"}},
        {"NO_PROXY for another host", {{"http_proxy", "https://127.0.0.1:3128"}, {"NO_PROXY", "127.0.0.2"}},
         "127.0.0.1", std::pair{"http_proxy", "NO_PROXY"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyEnvironment environment(c.variables);
        auto settings = ProxySettings::for_host(c.host);
        if (!c.error) {
            ASSERT_TRUE(settings) << settings.error().reason;
            EXPECT_FALSE(settings->proxy);
            continue;
        }
        ASSERT_FALSE(settings);
        EXPECT_EQ(settings.error().variable, c.error->first);
        EXPECT_EQ(settings.error().no_proxy_variable, c.error->second);
        EXPECT_EQ(settings.error().node_host, c.host);
    }
}

// Standard Base64 with "=" padding to a multiple of four; colons inside the password are encoded
// like any other byte.
TEST(Base64, EncodesWithPadding) {
    constexpr std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"user:pa:ss", "dXNlcjpwYTpzcw=="},
    };
    for (const auto& [plain, encoded] : cases) EXPECT_EQ(base64_encode(plain), encoded);
}

}  // namespace
}  // namespace qb
