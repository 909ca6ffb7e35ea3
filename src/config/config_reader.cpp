/*
 * Turns a parsed TOML document into a Config, checking every key and value and reporting the first
 * problem with its line. deserialize_config walks the top-level keys in the order they were
 * written. read_struct fills NodeConfig, MiningConfig or StratumConfig from a table (by key name)
 * or from an array (by position), starting from each struct's defaults. Names map to field
 * enumerators by their position in the name lists. assign sends each field to a typed reader such
 * as read_unsigned, read_rpc_url or read_network, and each reader's error says what was found and
 * what was expected.
 */
#include "config/config_reader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/http_url.h"
#include "base/utf8.h"

namespace qb {
namespace {

using Names = std::span<const std::string_view>;

// The order of each list carries meaning: lookup and read_struct turn a name's position into its
// Field with static_cast, so each name must sit at the position of its enumerator. For the three
// struct lists, that order is also the order of values in the array form.
constexpr std::array<std::string_view, 4> CONFIG_NAMES = {"network", "node", "mining", "stratum"};
constexpr std::array<std::string_view, 7> NODE_NAMES = {
    "network",      "rpc_url",      "cookie_path",           "rpc_user",
    "rpc_password", "timeout_secs", "long_poll_timeout_secs"};
constexpr std::array<std::string_view, 3> MINING_NAMES = {"long_poll", "poll_interval_secs",
                                                          "retry_interval_secs"};
constexpr std::array<std::string_view, 11> STRATUM_NAMES = {
    "listen_addr",        "keep_jobs",          "max_connections",
    "share_difficulty",   "max_connections_per_address",
    "login_timeout_secs", "idle_timeout_secs",  "write_timeout_secs",
    "ban_after_bad_shares", "ban_secs",         "max_nonces_per_job"};
// Used only to list the allowed names in network_from_config's error; the parsing itself is done
// by network_variant.
constexpr std::array<std::string_view, 3> NETWORK_NAMES = {"Mainnet", "Testnet", "Regtest"};

// "one of `a`, `b`, `c`", the way lists of allowed names are shown.
std::string one_of(Names names) {
    // Example: {"a", "b"} gives "one of `a`, `b`".
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

template <typename Field>
std::expected<Field, std::string> lookup(Names names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return static_cast<Field>(i);
    }
    return std::unexpected(fmt::format("unknown field `{}`, expected {}", name, one_of(names)));
}

std::optional<std::uint32_t> line_of(const toml::source_region& region) {
    if (region.begin.line == 0) return std::nullopt;
    return region.begin.line;
}

ReaderError error_at(const toml::source_region& region, std::string message) {
    return ReaderError{std::move(message), line_of(region)};
}


// Formats a float so that it cannot be taken for an integer. fmt gives the shortest form, which is
// "1" for 1.0, so ".0" is appended when there is no '.', 'e' or 'E'; "1e+20" is left as is. NaN
// and the infinities get fixed spellings.
std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

// The kind of a value, without the value.
std::string_view kind_of(const toml::node& node) {
    // Kind names follow the wording of the type errors, such as "sequence" for an array and "map"
    // for a table. A node of no known type is "nothing".
    switch (node.type()) {
        case toml::node_type::string: return "string";
        case toml::node_type::integer: return "integer";
        case toml::node_type::floating_point: return "floating point";
        case toml::node_type::boolean: return "boolean";
        case toml::node_type::array: return "sequence";
        case toml::node_type::table: return "map";
        case toml::node_type::date: return "date";
        case toml::node_type::time: return "time";
        case toml::node_type::date_time: return "datetime";
        case toml::node_type::none: break;
    }
    return "nothing";
}

// What was found, for type and range errors: the kind and, for scalars, the value.
std::string describe(const toml::node& node) {
    // Scalars show their value, with strings quoted by utf8::quoted. Arrays, tables and date or
    // time values show only their kind.
    switch (node.type()) {
        case toml::node_type::string: return "string " + utf8::quoted(*node.value<std::string_view>());
        case toml::node_type::integer: return fmt::format("integer `{}`", *node.value<std::int64_t>());
        case toml::node_type::floating_point:
            return fmt::format("floating point `{}`", float_text(*node.value<double>()));
        case toml::node_type::boolean: return fmt::format("boolean `{}`", *node.value<bool>());
        default: return std::string(kind_of(node));
    }
}

ReaderError invalid_type(const toml::node& node, std::string_view expected) {
    return error_at(node.source(), fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

// For a value that may be a secret written the wrong way (a numeric password): its kind
// only, so that the error line does not show it.
ReaderError invalid_secret_type(const toml::node& node, std::string_view expected) {
    return error_at(node.source(), fmt::format("invalid type: {}, expected {}", kind_of(node), expected));
}

ReaderError invalid_value(const toml::node& node, std::string_view expected) {
    return error_at(node.source(), fmt::format("invalid value: {}, expected {}", describe(node), expected));
}

// An unsigned field: a TOML integer from 0 to `max`.
template <typename T>
std::expected<T, ReaderError> read_unsigned(const toml::node& node, std::string_view expected) {
    // Only a TOML integer is read, so a float such as 10.0 is a type error, not a value error. Any
    // negative number is an invalid value for every T, as is 4294967296 for u32. The sign is
    // tested before the cast to uint64, so the cast cannot wrap.
    std::optional<std::int64_t> value = node.is_integer() ? node.value<std::int64_t>() : std::nullopt;
    if (!value) return std::unexpected(invalid_type(node, expected));
    if (*value < 0 || static_cast<std::uint64_t>(*value) > std::numeric_limits<T>::max())
        return std::unexpected(invalid_value(node, expected));
    return static_cast<T>(*value);
}

std::expected<std::uint64_t, ReaderError> read_u64(const toml::node& node) {
    return read_unsigned<std::uint64_t>(node, "u64");
}
std::expected<std::size_t, ReaderError> read_usize(const toml::node& node) {
    return read_unsigned<std::size_t>(node, "usize");
}

std::expected<bool, ReaderError> read_bool(const toml::node& node) {
    if (!node.is_boolean()) return std::unexpected(invalid_type(node, "a boolean"));
    return *node.value<bool>();
}

std::expected<std::string, ReaderError> read_string(const toml::node& node,
                                                    std::string_view expected = "a string") {
    if (!node.is_string()) return std::unexpected(invalid_type(node, expected));
    return std::string(*node.value<std::string_view>());
}

// The node's URL. Credentials written into it (user:password@host) would never be sent,
// and every message that names the node would show them: refused, without echoing them.
// It is read as every call reads it. In a URL the calls cannot read, anything before an
// '@' may be a password ("http://miner:se/cret@host" has no port "se"): any '@' is
// refused. In one they read, so is an '@' before the path, even past a '?' or a '#':
// "http://u?p@host" reads as the host "u" and a query, but "u?p" is plainly a password.
std::expected<std::string, ReaderError> read_rpc_url(const toml::node& node) {
    auto url = read_string(node);
    if (!url) return url;
    std::string_view before_path = *url;
    if (parse_http_url(*url)) {
        before_path.remove_prefix(before_path.find("//") + 2);
        before_path = before_path.substr(0, before_path.find('/'));
    }
    if (before_path.find('@') != std::string_view::npos)
        return std::unexpected(error_at(node.source(), std::string(RPC_URL_CREDENTIALS)));
    return url;
}

std::expected<Network, ReaderError> read_network(const toml::node& node) {
    // A non-string is a type error against "enum Network". An unknown name gets
    // network_from_config's message, placed at the value's line.
    if (!node.is_string()) return std::unexpected(invalid_type(node, "enum Network"));
    auto network = network_from_config(*node.value<std::string_view>());
    if (!network) return std::unexpected(error_at(node.source(), network.error()));
    return *network;
}

std::expected<SocketAddress, ReaderError> read_socket_address(const toml::node& node) {
    if (!node.is_string()) return std::unexpected(invalid_type(node, "socket address"));
    // The parse gives no reason, so every rejected text gets the same message.
    auto address = SocketAddress::parse(*node.value<std::string_view>());
    if (!address) return std::unexpected(error_at(node.source(), "invalid socket address syntax"));
    return *address;
}

// Assigns `value` to `target` when `read` succeeded.
template <typename T, typename U>
std::expected<void, ReaderError> store(T& target, std::expected<U, ReaderError> read) {
    // On failure the target is left untouched. U may differ from T, for example when a read value
    // fills an optional field or a string fills an optional path.
    if (!read) return std::unexpected(std::move(read.error()));
    target = std::move(*read);
    return {};
}

std::expected<void, ReaderError> assign(NodeConfig& config, NodeConfigField field,
                                        const toml::node& value) {
    // Each field goes to its own reader; errors carry the value's line, not the key's.
    switch (field) {
        case NodeConfigField::Network: return store(config.network, read_network(value));
        case NodeConfigField::RpcUrl: return store(config.rpc_url, read_rpc_url(value));
        case NodeConfigField::CookiePath:
            return store(config.cookie_path, read_string(value, "path string"));
        case NodeConfigField::RpcUser: return store(config.rpc_user, read_string(value));
        case NodeConfigField::RpcPassword:
            // Checked before read_string, whose type error would use describe and show the value:
            // rpc_password = 12345 reports only "integer", not the number.
            if (!value.is_string()) return std::unexpected(invalid_secret_type(value, "a string"));
            return store(config.rpc_password, read_string(value));
        case NodeConfigField::TimeoutSecs: return store(config.timeout_secs, read_u64(value));
        case NodeConfigField::LongPollTimeoutSecs:
            return store(config.long_poll_timeout_secs, read_u64(value));
    }
    return {};
}

std::expected<void, ReaderError> assign(MiningConfig& config, MiningConfigField field,
                                        const toml::node& value) {
    switch (field) {
        case MiningConfigField::LongPoll: return store(config.long_poll, read_bool(value));
        case MiningConfigField::PollIntervalSecs:
            return store(config.poll_interval_secs, read_u64(value));
        case MiningConfigField::RetryIntervalSecs:
            return store(config.retry_interval_secs, read_u64(value));
    }
    return {};
}

std::expected<void, ReaderError> assign(StratumConfig& config, StratumConfigField field,
                                        const toml::node& value) {
    switch (field) {
        case StratumConfigField::ListenAddr:
            return store(config.listen_addr, read_socket_address(value));
        case StratumConfigField::KeepJobs: return store(config.keep_jobs, read_usize(value));
        case StratumConfigField::MaxConnections:
            return store(config.max_connections, read_usize(value));
        case StratumConfigField::ShareDifficulty:
            return store(config.share_difficulty, read_u64(value));
        case StratumConfigField::MaxConnectionsPerAddress:
            return store(config.max_connections_per_address, read_usize(value));
        case StratumConfigField::LoginTimeoutSecs:
            return store(config.login_timeout_secs, read_u64(value));
        case StratumConfigField::IdleTimeoutSecs:
            return store(config.idle_timeout_secs, read_u64(value));
        case StratumConfigField::WriteTimeoutSecs:
            return store(config.write_timeout_secs, read_u64(value));
        case StratumConfigField::BanAfterBadShares:
            // Read as u32, so a value above 4294967295 is refused even though the TOML integer
            // holds it.
            return store(config.ban_after_bad_shares,
                         read_unsigned<std::uint32_t>(value, "u32"));
        case StratumConfigField::BanSecs: return store(config.ban_secs, read_u64(value));
        case StratumConfigField::MaxNoncesPerJob:
            return store(config.max_nonces_per_job, read_usize(value));
    }
    return {};
}

// The table's entries in the order they were written (the table itself is sorted by
// name), so that the first error in the file is the one reported.
std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(
    const toml::table& table) {
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const toml::source_position& pa = a.first->source().begin;
        const toml::source_position& pb = b.first->source().begin;
        return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    return entries;
}

// One of the three tables, written as a table or as an array of its values in
// declaration order.
template <typename T, typename Field>
std::expected<T, ReaderError> read_struct(const toml::node& value, std::string_view struct_name,
                                          Names names) {
    // result starts from the struct's member defaults, so keys that are not written keep them.
    T result{};
    if (const toml::table* table = value.as_table()) {
        for (const auto& [key, node] : in_document_order(*table)) {
            auto field = lookup<Field>(names, key->str());
            // An unknown key is reported at the key's own position, with the list of allowed
            // names.
            if (!field) return std::unexpected(error_at(key->source(), std::move(field.error())));
            if (auto stored = assign(result, *field, *node); !stored)
                return std::unexpected(std::move(stored.error()));
        }
        return result;
    }
    if (const toml::array* array = value.as_array()) {
        // The array form is positional: element i goes to the field at position i of names, and a
        // shorter array leaves the later fields at their defaults. Example: a node array of 8
        // elements fails with "invalid length 8, expected struct NodeConfig with 7 elements".
        if (array->size() > names.size()) {
            return std::unexpected(error_at(
                value.source(), fmt::format("invalid length {}, expected {} with {} elements",
                                            array->size(), struct_name, names.size())));
        }
        for (std::size_t i = 0; i < array->size(); ++i) {
            if (auto stored = assign(result, static_cast<Field>(i), *array->get(i)); !stored)
                return std::unexpected(std::move(stored.error()));
        }
        return result;
    }
    // A scalar in place of a table, such as mining = 5, is a type error against the struct name.
    return std::unexpected(invalid_type(value, struct_name));
}

}  // namespace

std::expected<Network, std::string> network_from_config(std::string_view text) {
    if (std::optional<Network> network = network_variant(text)) return *network;
    // Example: "Foo" gives "unknown variant `Foo`, expected one of `Mainnet`, `Testnet`,
    // `Regtest`".
    return std::unexpected(fmt::format("unknown variant `{}`, expected {}", text, one_of(NETWORK_NAMES)));
}

// The four name lookups share lookup, so their errors list the allowed names in the same form.
std::expected<ConfigField, std::string> config_field(std::string_view name) {
    return lookup<ConfigField>(CONFIG_NAMES, name);
}
std::expected<NodeConfigField, std::string> node_config_field(std::string_view name) {
    return lookup<NodeConfigField>(NODE_NAMES, name);
}
std::expected<MiningConfigField, std::string> mining_config_field(std::string_view name) {
    return lookup<MiningConfigField>(MINING_NAMES, name);
}
std::expected<StratumConfigField, std::string> stratum_config_field(std::string_view name) {
    return lookup<StratumConfigField>(STRATUM_NAMES, name);
}

std::expected<Config, ReaderError> deserialize_config(const toml::table& document) {
    // Top-level keys are checked in document order. A table that is not written keeps its
    // defaults, and each table that is read replaces the whole struct.
    Config config;
    for (const auto& [key, node] : in_document_order(document)) {
        auto field = config_field(key->str());
        // An unknown top-level key stops the read and is reported at that key's line.
        if (!field) return std::unexpected(error_at(key->source(), std::move(field.error())));
        switch (*field) {
            case ConfigField::Network:
                // Any value: the network comes from the node, the key is only noted.
                config.network = true;
                break;
            case ConfigField::Node: {
                auto node_config = read_struct<NodeConfig, NodeConfigField>(*node, "struct NodeConfig", NODE_NAMES);
                if (!node_config) return std::unexpected(std::move(node_config.error()));
                config.node = std::move(*node_config);
                break;
            }
            case ConfigField::Mining: {
                auto mining = read_struct<MiningConfig, MiningConfigField>(*node, "struct MiningConfig", MINING_NAMES);
                if (!mining) return std::unexpected(std::move(mining.error()));
                config.mining = *mining;
                break;
            }
            case ConfigField::Stratum: {
                auto stratum = read_struct<StratumConfig, StratumConfigField>(*node, "struct StratumConfig", STRATUM_NAMES);
                if (!stratum) return std::unexpected(std::move(stratum.error()));
                config.stratum = *stratum;
                break;
            }
        }
    }
    return config;
}

}  // namespace qb
