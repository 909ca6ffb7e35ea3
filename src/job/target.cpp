/*
 * Converts compact nBits into a 256-bit target, bounded by each network's limit, and derives the
 * share target from an optional difficulty. It also renders a share target for miners and compares
 * a little-endian hash with a target.
 */
#include "job/target.h"

#include <array>
#include <bit>

#include <fmt/format.h>

#include "base/hex.h"

namespace qb {

U256 pow_limit(Network network) {
    switch (network) {
        case Network::Mainnet:
        case Network::Testnet: return U256{~0ULL, ~0ULL, ~0ULL, 0x0007ffffffffffffULL};
        case Network::Regtest: return U256{0, 0, 0, 0x7fffff0000000000ULL};
    }
    // Reached only for a Network value outside the enumerators; it gives the same limit as
    // mainnet.
    return U256{~0ULL, ~0ULL, ~0ULL, 0x0007ffffffffffffULL};
}

// The width of 10 includes "0x": 0x1d00ffff prints as "0x1d00ffff" and 5 prints as "0x00000005".
std::string bits_hex(std::uint32_t bits) { return fmt::format("{:#010x}", bits); }

std::string BitsError::text() const {
    struct Visitor {
        std::string operator()(const SignBit& e) const {
            return fmt::format("nBits {} has bit 23 set", bits_hex(e.bits));
        }
        std::string operator()(const ZeroTarget& e) const {
            return fmt::format("nBits {} expands to a zero target", bits_hex(e.bits));
        }
        std::string operator()(const AbovePowLimit& e) const {
            return fmt::format("nBits {} expands to a target above the network's PoWLimit",
                               bits_hex(e.bits));
        }
        std::string operator()(const NoStratumForm& e) const {
            return fmt::format("target {:#x} is below 2^192 and has no stratum form", e.target);
        }
    };
    return std::visit(Visitor{}, value);
}

std::expected<U256, BitsError> bits_to_target(std::uint32_t bits, Network network) {
    // Bit 23 marks a negative number in compact form, which cannot be a target.
    if (bits & 0x00800000u) return std::unexpected(BitsError::SignBit{bits});
    const std::uint32_t mantissa = bits & 0x007fffffu;
    if (mantissa == 0) return std::unexpected(BitsError::ZeroTarget{bits});
    const unsigned exponent = bits >> 24;
    U256 target;
    // With exponent 2, mantissa 0x8000 shifts right by 8 to 0x80; with exponent 0 it shifts by 24,
    // and since the mantissa has at most 23 bits this always yields zero.
    if (exponent <= 3) {
        target = U256{mantissa >> (8 * (3 - exponent))};
    } else {
        const unsigned significant = 32 - std::countl_zero(mantissa);
        const unsigned shift = 8 * (exponent - 3);
        // For 0x1d00ffff the mantissa has 16 significant bits and the shift is 208; 224 fits in
        // 256, giving 0xffff << 208.
        if (significant + shift > 256) return std::unexpected(BitsError::AbovePowLimit{bits});
        target = U256{mantissa} << shift;
    }
    // The smaller-exponent branch can still shift every set bit away, so zero is checked again
    // here.
    if (target.is_zero()) return std::unexpected(BitsError::ZeroTarget{bits});
    if (target > pow_limit(network)) return std::unexpected(BitsError::AbovePowLimit{bits});
    return target;
}

U256 share_target(const U256& network_target, std::optional<std::uint64_t> share_difficulty) {
    if (!share_difficulty || *share_difficulty == 0) return network_target;
    // A larger target is easier to meet; difficulty 1 gives MAX, which is above any network
    // target, so shares then accept any hash.
    const U256 quotient = U256::MAX / U256{*share_difficulty};
    return quotient > network_target ? quotient : network_target;
}

std::expected<std::string, BitsError> stratum_target(const U256& share_target) {
    const std::uint64_t top = share_target.high_limb();
    // Only the top 64 bits are sent, so a target below 2^192 would show as all zeros.
    if (top == 0) return std::unexpected(BitsError::NoStratumForm{share_target});
    std::array<std::uint8_t, 8> least_significant_first{};
    // A top limb of 0x00000000ffffffff becomes bytes ff ff ff ff 00 00 00 00, i.e.
    // "ffffffff00000000".
    for (std::size_t i = 0; i < 8; ++i) least_significant_first[i] = static_cast<std::uint8_t>(top >> (8 * i));
    return bytes_hex(least_significant_first);
}

bool meets_target(std::span<const std::uint8_t, 32> value, const U256& target) {
    return U256::from_le_bytes(value) <= target;
}

}  // namespace qb
