#include "base/hex.h"

#include <algorithm>

namespace qb {

namespace {

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string bytes_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = DIGITS[bytes[i] >> 4];
        out[2 * i + 1] = DIGITS[bytes[i] & 0xf];
    }
    return out;
}

std::string hash_hex(const Bytes32& hash) {
    Bytes32 display;
    std::reverse_copy(hash.begin(), hash.end(), display.begin());
    return bytes_hex(display);
}

std::expected<std::vector<std::uint8_t>, HexFault> hex_bytes(std::string_view text) {
    if (text.size() % 2 != 0) return std::unexpected(HexFault{HexFault::Kind::OddLength});
    std::vector<std::uint8_t> bytes(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digit_value(text[i]);
        if (high < 0) return std::unexpected(HexFault{HexFault::Kind::NotADigit, i});
        const int low = digit_value(text[i + 1]);
        if (low < 0) return std::unexpected(HexFault{HexFault::Kind::NotADigit, i + 1});
        bytes[i / 2] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return bytes;
}

}  // namespace qb
