/*
 * Builds the node handle and keeps its credentials current. new_node_client checks the user and
 * password pair; otherwise it finds the cookie path (the configured one, else a default under the
 * cache directory), reads the cookie synchronously, and builds the ordinary and long-poll HTTP
 * clients from the same config. The credentials sit behind a shared mutex: each request copies
 * them under the read lock, and reload_cookie swaps them under the write lock after reading the
 * file on another thread.
 */
#include "node/node_client.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "config/config.h"
#include "log/log.h"
#include "node/http_client.h"
#include "node/node_call.h"
#include "runtime/off_thread.h"

namespace qb {

NodeClient::NodeClient(std::string url, AuthSource auth, std::optional<RpcCredentials> credentials,
                       std::unique_ptr<HttpClient> ordinary, std::unique_ptr<HttpClient> long_poll,
                       std::uint64_t long_poll_timeout_secs)
    : url_(std::move(url)),
      auth_(std::move(auth)),
      credentials_(std::move(credentials)),
      ordinary_(std::move(ordinary)),
      long_poll_(std::move(long_poll)),
      long_poll_timeout_secs_(long_poll_timeout_secs) {}

NodeClient::~NodeClient() = default;

std::optional<RpcCredentials> NodeClient::credentials() const {
    std::shared_lock lock(credentials_lock_);
    // Returns a copy, so the lock is released before the request goes out.
    return credentials_;
}

void NodeClient::replace_credentials(RpcCredentials credentials) {
    std::unique_lock lock(credentials_lock_);
    credentials_ = std::move(credentials);
}

namespace {

// The home directory from the password database for the real user id, used when HOME is unset or
// empty.
std::optional<std::filesystem::path> user_database_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no size to suggest; 16384 bytes is then the first try.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the buffer was too small, so it doubles until the entry fits; any other
    // failure, or no entry for the uid, leaves found null.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    // An empty home directory counts as none, like a missing one.
    if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> default_cookie_path() {
    std::optional<std::filesystem::path> cache;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME");
        xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
        cache = std::filesystem::path(xdg);
    } else {
        std::optional<std::filesystem::path> home;
        if (const char* value = std::getenv("HOME"); value != nullptr && *value != '\0')
            home = std::filesystem::path(value);
        else
            home = user_database_home();
        // With HOME=/home/u and no XDG_CACHE_HOME, cache is /home/u/.cache, and the fixed
        // directory and .cookie are appended below.
        if (home) cache = *home / ".cache";
    }
    if (!cache) return std::nullopt;
    return *cache / "zebra" / ".cookie";
}

// A cookie is a line of text; a path that gives more (/dev/zero) is not one.
constexpr std::size_t MAX_COOKIE_BYTES = 1 << 20;

std::expected<std::optional<RpcCredentials>, NodeError> read_cookie(
    const std::filesystem::path& path) {
    const auto content = read_text_file(path, MAX_COOKIE_BYTES);
    if (!content) {
        // A missing file is not an error but no credentials, so a node that runs without cookie
        // authentication still works.
        if (content.error().not_found()) return std::optional<RpcCredentials>();
        return std::unexpected(NodeError(NodeError::CookieRead{path_text(path), content.error().text()}));
    }
    // Trimming drops the trailing newline a cookie file usually ends with.
    std::string_view text = utf8::trim_white_space(*content);
    // Splits at the first colon: "user:pa:ss" gives user "user" and password "pa:ss". Either half
    // may be empty.
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::unexpected(NodeError(NodeError::CookieFormat{path_text(path)}));
    return std::optional<RpcCredentials>(
        RpcCredentials{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))});
}

boost::asio::awaitable<std::expected<void, NodeError>> reload_cookie(NodeClient& client) {
    const auto* source = client.auth_source().as<AuthSource::CookieFile>();
    // User-password and no-credential clients have nothing to reload, so this succeeds at once.
    if (!source) co_return std::expected<void, NodeError>();
    using Cookie = std::expected<std::optional<RpcCredentials>, NodeError>;
    // A copy of the path, so the lambda owns its own path while the read runs on another thread.
    const std::filesystem::path path = source->cookie_path;
    // Named, not temporaries of the co_await: g++ 12 destroys some of those twice.
    std::function<Cookie()> read = [path] { return read_cookie(path); };
    auto reading = runtime::off_thread<Cookie>("cookie", std::move(read));
    Cookie cookie = co_await std::move(reading);
    if (!cookie) co_return std::unexpected(cookie.error());
    // A cookie that has vanished keeps the current credentials rather than clearing them.
    if (!*cookie) co_return std::expected<void, NodeError>();
    client.replace_credentials(std::move(**cookie));
    LOG_INFO(log::NODE, fmt::format("Reloaded the node's RPC cookie at {}", path_text(path)));
    co_return std::expected<void, NodeError>();
}

std::expected<std::shared_ptr<NodeClient>, NodeError> new_node_client(const NodeConfig& config) {
    // Exactly one of the two given is an error; both give fixed credentials, and neither falls
    // back to the cookie.
    if (config.rpc_user.has_value() != config.rpc_password.has_value())
        return std::unexpected(NodeError(NodeError::UserPasswordPair{}));

    AuthSource source = AuthSource::NoCredentials{};
    std::optional<RpcCredentials> credentials;
    if (config.rpc_user) {
        LOG_INFO(log::NODE, "Using rpc_user and rpc_password from the config");
        source = AuthSource::UserPassword{};
        credentials = RpcCredentials{*config.rpc_user, *config.rpc_password};
    } else {
        std::optional<std::filesystem::path> path =
            config.cookie_path ? config.cookie_path : default_cookie_path();
        if (!path) {
            LOG_INFO(log::NODE,
                     "No cache directory to look for the node's RPC cookie in, connecting without "
                     "credentials (for a node with enable_cookie_auth = false)");
            source = AuthSource::NoCredentials{};
        } else {
            auto cookie = read_cookie(*path);
            // A cookie that exists but cannot be read or has no colon fails construction.
            if (!cookie) return std::unexpected(cookie.error());
            if (*cookie)
                LOG_INFO(log::NODE, fmt::format("Using the node's RPC cookie at {}", path_text(*path)));
            else
                LOG_INFO(log::NODE,
                         fmt::format("No RPC cookie at {}, connecting without credentials (for a "
                                     "node with enable_cookie_auth = false)",
                                     path_text(*path)));
            // The source is CookieFile even when no file was found, so a later 401 re-reads the
            // path; until then no credentials are sent.
            source = AuthSource::CookieFile{*path};
            credentials = std::move(*cookie);
        }
    }

    // The two clients differ only in their time limit; each reads the proxy variables for the
    // node's host, and a proxy error from either fails construction.
    auto ordinary = build_http_client(config, config.timeout_secs);
    if (!ordinary) return std::unexpected(ordinary.error());
    auto long_poll = build_http_client(config, config.long_poll_timeout_secs);
    if (!long_poll) return std::unexpected(long_poll.error());
    return std::make_shared<NodeClient>(config.rpc_url, std::move(source), std::move(credentials),
                                        std::move(*ordinary), std::move(*long_poll),
                                        config.long_poll_timeout_secs);
}

}  // namespace qb
