// Targets: nBits expansion under the network's PoWLimit, the share target, the form in
// which a target goes to miners, and the one comparison of a value with a target.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "base/u256.h"
#include "config/network.h"

namespace qb {

// The largest target a network allows.
U256 pow_limit(Network network);

// Why a target cannot be used.
struct BitsError {
    struct SignBit {
        std::uint32_t bits;
        bool operator==(const SignBit&) const = default;
    };
    struct ZeroTarget {
        std::uint32_t bits;
        bool operator==(const ZeroTarget&) const = default;
    };
    struct AbovePowLimit {
        std::uint32_t bits;
        bool operator==(const AbovePowLimit&) const = default;
    };
    struct NoStratumForm {
        U256 target;
        bool operator==(const NoStratumForm&) const = default;
    };

    using Variant = std::variant<SignBit, ZeroTarget, AbovePowLimit, NoStratumForm>;
    Variant value;

    template <typename V>
        requires std::constructible_from<Variant, V&&>
    BitsError(V&& v) : value(std::forward<V>(v)) {}

    template <typename V>
    bool is() const { return std::holds_alternative<V>(value); }

    std::string text() const;
    bool operator==(const BitsError&) const = default;
};

// "0x" and exactly 8 lower-case hex digits, as nBits appear in messages.
std::string bits_hex(std::uint32_t bits);

std::expected<U256, BitsError> bits_to_target(std::uint32_t bits, Network network);

// The larger of the network target and MAX / share_difficulty; a difficulty of 0 or none
// leaves the network target.
U256 share_target(const U256& network_target, std::optional<std::uint64_t> share_difficulty);

// 16 lower-case hex digits of the top 64 bits, least significant byte first.
std::expected<std::string, BitsError> stratum_target(const U256& share_target);

// The value read little-endian is at most the target.
bool meets_target(std::span<const std::uint8_t, 32> value, const U256& target);

}  // namespace qb
