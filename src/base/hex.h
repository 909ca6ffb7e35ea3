// Hexadecimal text of bytes: the one encoder (lower-case digits, two per byte, high
// nibble first) and the one decoder (either case) of the bridge.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes32.h"

namespace qb {

std::string bytes_hex(std::span<const std::uint8_t> bytes);
// 64 digits in display order: the bytes of a hash held in internal order, reversed.
std::string hash_hex(const Bytes32& hash);

// Why a text is not hex: an odd number of digits, or the first character (taken in
// pairs from the left, the high digit of a pair first) that is not a digit.
struct HexFault {
    enum class Kind { OddLength, NotADigit };
    Kind kind;
    std::size_t position = 0;  // of the character that is not a digit
};

std::expected<std::vector<std::uint8_t>, HexFault> hex_bytes(std::string_view text);

// Decodes the digits into `out`, which holds text.size() / 2 bytes; the fault, as
// hex_bytes names it, when there is one (the bytes written so far are then meaningless).
std::optional<HexFault> hex_decode_into(std::string_view text, std::uint8_t* out);

// Exactly N bytes from exactly 2N digits.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> hex_array(std::string_view text) {
    if (text.size() != 2 * N) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    if (hex_decode_into(text, out.data())) return std::nullopt;
    return out;
}

}  // namespace qb
