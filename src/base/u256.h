// An unsigned 256-bit integer: four 64-bit limbs, least significant first.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>

#include <fmt/format.h>

#include "base/bytes32.h"

namespace qb {

class U256 {
public:
    static const U256 MAX;

    constexpr U256() = default;
    // Limbs least significant first.
    constexpr U256(std::uint64_t l0, std::uint64_t l1, std::uint64_t l2, std::uint64_t l3)
        : limbs_{l0, l1, l2, l3} {}
    constexpr explicit U256(std::uint64_t low) : limbs_{low, 0, 0, 0} {}

    // Byte 0 is the most significant (a target as the node writes it).
    static U256 from_be_bytes(std::span<const std::uint8_t, 32> bytes);
    // Byte 0 is the least significant (proof-of-work values, miners' results).
    static U256 from_le_bytes(std::span<const std::uint8_t, 32> bytes);

    Bytes32 to_be_bytes() const;
    Bytes32 to_le_bytes() const;

    constexpr const std::array<std::uint64_t, 4>& limbs() const { return limbs_; }
    // Bits 192 to 255.
    constexpr std::uint64_t high_limb() const { return limbs_[3]; }
    constexpr bool is_zero() const {
        return (limbs_[0] | limbs_[1] | limbs_[2] | limbs_[3]) == 0;
    }
    // The number of significant bits (0 for zero).
    int bit_length() const;

    // Bits shifted out are lost; a shift of 256 or more gives zero.
    U256 operator<<(unsigned shift) const;
    U256 operator>>(unsigned shift) const;
    // The quotient, rounded down. Division by zero is a broken invariant (throws).
    U256 operator/(const U256& divisor) const;

    constexpr bool operator==(const U256&) const = default;
    constexpr std::strong_ordering operator<=>(const U256& other) const {
        for (int i = 3; i >= 0; --i) {
            if (limbs_[i] != other.limbs_[i]) return limbs_[i] <=> other.limbs_[i];
        }
        return std::strong_ordering::equal;
    }

    // "0x" and lower-case hex digits without leading zeros ("0x0" for zero).
    std::string hex() const;

private:
    std::array<std::uint64_t, 4> limbs_{};
};

inline constexpr U256 U256::MAX{~0ULL, ~0ULL, ~0ULL, ~0ULL};

}  // namespace qb

// "{}" and "{:#x}" both give the "0x" form; "{:x}" the digits alone.
template <>
struct fmt::formatter<qb::U256> {
    bool alternate = true;

    constexpr auto parse(format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '#') ++it;
        else if (it != ctx.end() && *it == 'x') alternate = false;
        while (it != ctx.end() && *it != '}') ++it;
        return it;
    }
    auto format(const qb::U256& value, format_context& ctx) const {
        std::string text = value.hex();
        std::string_view shown = alternate ? std::string_view(text) : std::string_view(text).substr(2);
        return std::copy(shown.begin(), shown.end(), ctx.out());
    }
};
