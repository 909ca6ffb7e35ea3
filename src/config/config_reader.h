// Turns a parsed TOML document into a Config. Kept apart from config.h so that only the
// configuration's own sources see the TOML library.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "config/config.h"

namespace qb {

// The reader's failure: its message and, where it knows one, the line of the key or
// value that caused it (1-based).
struct ReaderError {
    std::string message;
    std::optional<std::uint32_t> line;
};

std::expected<Config, ReaderError> deserialize_config(const toml::table& document);

// The reader's message for an rpc_url with a user name or password in it.
inline constexpr std::string_view RPC_URL_CREDENTIALS =
    "credentials in rpc_url (before the @) are not sent to the node: remove them, and set "
    "rpc_user and rpc_password under [node] instead";

// "unknown variant `{}`, expected one of `Mainnet`, `Testnet`, `Regtest`" on failure.
std::expected<Network, std::string> network_from_config(std::string_view text);

// The key-name lookups: a key's position in its table's declaration order, or the
// unknown-field message listing the table's keys.
enum class ConfigField : std::uint8_t { Network, Node, Mining, Stratum };
enum class NodeConfigField : std::uint8_t {
    Network,
    RpcUrl,
    CookiePath,
    RpcUser,
    RpcPassword,
    TimeoutSecs,
    LongPollTimeoutSecs,
};
enum class MiningConfigField : std::uint8_t { LongPoll, PollIntervalSecs, RetryIntervalSecs };
enum class StratumConfigField : std::uint8_t {
    ListenAddr,
    KeepJobs,
    MaxConnections,
    ShareDifficulty,
    MaxConnectionsPerAddress,
    LoginTimeoutSecs,
    IdleTimeoutSecs,
    WriteTimeoutSecs,
    BanAfterBadShares,
    BanSecs,
    MaxNoncesPerJob,
};

std::expected<ConfigField, std::string> config_field(std::string_view name);
std::expected<NodeConfigField, std::string> node_config_field(std::string_view name);
std::expected<MiningConfigField, std::string> mining_config_field(std::string_view name);
std::expected<StratumConfigField, std::string> stratum_config_field(std::string_view name);

}  // namespace qb
