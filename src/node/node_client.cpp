#include "node/node_client.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "log/log.h"
#include "node/http_client.h"
#include "node/node_call.h"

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
    return credentials_;
}

void NodeClient::replace_credentials(RpcCredentials credentials) {
    std::unique_lock lock(credentials_lock_);
    credentials_ = std::move(credentials);
}

namespace {

// Decodes one UTF-8 sequence at `i`; nullopt when it is not valid UTF-8.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3
                                         : (lead >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || i + length > text.size()) return std::nullopt;
    char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1f : length == 3 ? lead & 0x0f : lead & 0x07;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return std::nullopt;
        code = (code << 6) | (byte(i + k) & 0x3f);
    }
    static constexpr char32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < SMALLEST[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return std::nullopt;
    i += length;
    return code;
}

bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();)
        if (!decode_utf8(text, i)) return false;
    return true;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

// `text` is valid UTF-8.
std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool seen = false;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t start = i;
        char32_t c = *decode_utf8(text, i);
        if (!is_white_space(c)) {
            if (!seen) begin = start;
            seen = true;
            end = i;
        }
    }
    return seen ? text.substr(begin, end - begin) : std::string_view();
}

struct FileRead {
    std::string content;
    std::optional<IoError> error;
};

FileRead read_whole_file(const std::filesystem::path& path) {
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return {{}, IoError::from_errno(errno)};
    FileRead out;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            out.error = IoError::from_errno(errno);
            break;
        }
        if (got == 0) break;
        out.content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(descriptor);
    return out;
}

std::optional<std::filesystem::path> user_database_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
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
        if (home) cache = *home / ".cache";
    }
    if (!cache) return std::nullopt;
    return *cache / "zebra" / ".cookie";
}

std::expected<std::optional<RpcCredentials>, NodeError> read_cookie(
    const std::filesystem::path& path) {
    FileRead file = read_whole_file(path);
    if (file.error) {
        if (file.error->not_found()) return std::optional<RpcCredentials>();
        return std::unexpected(NodeError::cookie_read(path_text(path), file.error->text()));
    }
    if (!valid_utf8(file.content))
        return std::unexpected(NodeError::cookie_read(path_text(path), IoError::invalid_utf8().text()));
    std::string_view text = trim_white_space(file.content);
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::unexpected(NodeError::cookie_format(path_text(path)));
    return std::optional<RpcCredentials>(
        RpcCredentials{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))});
}

std::expected<void, NodeError> reload_cookie(NodeClient& client) {
    const AuthSource& source = client.auth_source();
    if (source.kind != AuthSource::Kind::CookieFile) return {};
    auto cookie = read_cookie(source.cookie_path);
    if (!cookie) return std::unexpected(cookie.error());
    if (!*cookie) return {};
    client.replace_credentials(std::move(**cookie));
    LOG_INFO(log::NODE, fmt::format("Reloaded the node's RPC cookie at {}", path_text(source.cookie_path)));
    return {};
}

std::expected<std::shared_ptr<NodeClient>, NodeError> new_node_client(const NodeConfig& config) {
    if (config.rpc_user.has_value() != config.rpc_password.has_value())
        return std::unexpected(NodeError::user_password_pair());

    AuthSource source;
    std::optional<RpcCredentials> credentials;
    if (config.rpc_user) {
        LOG_INFO(log::NODE, "Using rpc_user and rpc_password from the config");
        source = AuthSource::user_password();
        credentials = RpcCredentials{*config.rpc_user, *config.rpc_password};
    } else {
        std::optional<std::filesystem::path> path =
            config.cookie_path ? config.cookie_path : default_cookie_path();
        if (!path) {
            LOG_INFO(log::NODE,
                     "No cache directory to look for the node's RPC cookie in, connecting without "
                     "credentials (for a node with enable_cookie_auth = false)");
            source = AuthSource::no_credentials();
        } else {
            auto cookie = read_cookie(*path);
            if (!cookie) return std::unexpected(cookie.error());
            if (*cookie)
                LOG_INFO(log::NODE, fmt::format("Using the node's RPC cookie at {}", path_text(*path)));
            else
                LOG_INFO(log::NODE,
                         fmt::format("No RPC cookie at {}, connecting without credentials (for a "
                                     "node with enable_cookie_auth = false)",
                                     path_text(*path)));
            source = AuthSource::cookie_file(*path);
            credentials = std::move(*cookie);
        }
    }

    auto ordinary = build_http_client(config, config.timeout_secs);
    if (!ordinary) return std::unexpected(ordinary.error());
    auto long_poll = build_http_client(config, config.long_poll_timeout_secs);
    if (!long_poll) return std::unexpected(long_poll.error());
    return std::make_shared<NodeClient>(config.rpc_url, std::move(source), std::move(credentials),
                                        std::move(*ordinary), std::move(*long_poll),
                                        config.long_poll_timeout_secs);
}

}  // namespace qb
