// The bridge's configuration: one TOML file with the tables [node], [mining] and
// [stratum]. Every key is optional and keeps its default when missing; unknown keys and
// values of the wrong type are errors that name the file and the line.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "base/io_error.h"
#include "config/network.h"

namespace qb {

// An IPv4 or IPv6 address with a port, as `listen_addr` holds it. Host names are not
// accepted, so binding never resolves anything.
struct SocketAddress {
    enum class Family : std::uint8_t { V4, V6 };

    Family family = Family::V4;
    // Network byte order; an IPv4 address uses the first four bytes, the rest are zero.
    std::array<std::uint8_t, 16> bytes{};
    std::uint16_t port = 0;

    // "127.0.0.1:3333" or "[::1]:3333"; nullopt for anything else (host names, a
    // missing port, a port above 65535).
    static std::optional<SocketAddress> parse(std::string_view text);

    // The address alone, "127.0.0.1" or "::1" (for boost::asio::ip::make_address).
    std::string ip_text() const;
    // The address and port, "127.0.0.1:3333" or "[::1]:3333".
    std::string to_string() const;

    bool operator==(const SocketAddress&) const = default;
};

struct NodeConfig {
    std::optional<Network> network;
    std::string rpc_url = "http://127.0.0.1:18732";
    std::optional<std::filesystem::path> cookie_path;
    std::optional<std::string> rpc_user;
    std::optional<std::string> rpc_password;
    std::uint64_t timeout_secs = 10;
    std::uint64_t long_poll_timeout_secs = 3600;

    bool operator==(const NodeConfig&) const = default;
};

struct MiningConfig {
    bool long_poll = true;
    std::uint64_t poll_interval_secs = 10;
    std::uint64_t retry_interval_secs = 5;

    bool operator==(const MiningConfig&) const = default;
};

struct StratumConfig {
    SocketAddress listen_addr{SocketAddress::Family::V4, {127, 0, 0, 1}, 3333};
    std::size_t keep_jobs = 64;
    std::size_t max_connections = 32;
    // 0 is kept as written; the share target treats it as unset.
    std::optional<std::uint64_t> share_difficulty;
    std::size_t max_connections_per_address = 8;
    std::uint64_t login_timeout_secs = 30;
    std::uint64_t idle_timeout_secs = 300;
    std::uint64_t write_timeout_secs = 30;
    std::uint32_t ban_after_bad_shares = 20;
    std::uint64_t ban_secs = 600;
    std::size_t max_nonces_per_job = 100000;

    bool operator==(const StratumConfig&) const = default;
};

// A failure to load the configuration.
class ConfigError {
public:
    struct Read {
        std::filesystem::path path;
        IoError error;
    };
    struct Parse {
        std::filesystem::path path;
        // " at line N", or empty when the reader gave no position.
        std::string at_line;
        // The reader's message, folded to one line.
        std::string message;
    };

    using Variant = std::variant<Read, Parse>;

    template <typename V>
        requires std::constructible_from<Variant, V&&>
    ConfigError(V&& v) : value(std::forward<V>(v)) {}

    std::string text() const;

    Variant value;
};

struct LoadedConfig;

struct Config {
    // True when the document has a top-level `network` key; its value is discarded.
    bool network = false;
    NodeConfig node;
    MiningConfig mining;
    StratumConfig stratum;

    // Every key at its default.
    static Config defaults() { return Config{}; }

    // `path` is only for messages.
    static std::expected<Config, ConfigError> parse(const std::filesystem::path& path,
                                                    std::string_view text);
    // A missing file is an error too (the file was named on the command line).
    static std::expected<Config, ConfigError> load(const std::filesystem::path& path);
    // A missing file gives the defaults with `found` false; other failures are errors.
    static std::expected<LoadedConfig, ConfigError> load_or_default(
        const std::filesystem::path& path);

    bool operator==(const Config&) const = default;
};

struct LoadedConfig {
    Config config;
    bool found;
};

inline constexpr std::string_view DEFAULT_CONFIG_PATH = "quorlan-bridge.toml";

// Folds a multi-line text to one line: lines trimmed, empty lines dropped, the rest
// joined by one space.
std::string one_line(std::string_view text);

// The most of a configuration file that is read: far above any real one, and a file that
// never ends (/dev/zero) fails in good order instead of taking all memory.
inline constexpr std::size_t MAX_CONFIG_BYTES = 64 << 20;

// The whole file as UTF-8 text: content that is not valid UTF-8 is IoError::invalid_utf8,
// content past `max_bytes` IoError::longer_than, and a directory fails at the read with
// EISDIR.
std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path, std::size_t max_bytes);

// A path as text, with bytes that are not valid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The `generate` subcommand: the default configuration to standard output, or to
// `output`. Returns the exit status (0, or 1 after one line on standard error).
int generate_config(const std::optional<std::filesystem::path>& output);

}  // namespace qb

template <>
struct fmt::formatter<qb::SocketAddress> : fmt::formatter<std::string_view> {
    auto format(const qb::SocketAddress& address, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(address.to_string(), ctx);
    }
};
