// The chain a node is on.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace qb {

enum class Network : std::uint8_t { Mainnet = 0, Testnet = 1, Regtest = 2 };

// The name as written in the configuration and in messages.
constexpr std::string_view network_name(Network network) {
    switch (network) {
        case Network::Mainnet: return "Mainnet";
        case Network::Testnet: return "Testnet";
        case Network::Regtest: return "Regtest";
    }
    return "Mainnet";
}

// Exactly "Mainnet", "Testnet" or "Regtest" (case-sensitive).
constexpr std::optional<Network> network_variant(std::string_view name) {
    if (name == "Mainnet") return Network::Mainnet;
    if (name == "Testnet") return Network::Testnet;
    if (name == "Regtest") return Network::Regtest;
    return std::nullopt;
}

}  // namespace qb

template <>
struct fmt::formatter<qb::Network> : fmt::formatter<std::string_view> {
    // The name is written unchanged whatever width or fill is asked.
    auto format(qb::Network network, format_context& ctx) const {
        std::string_view name = qb::network_name(network);
        return std::copy(name.begin(), name.end(), ctx.out());
    }
};
