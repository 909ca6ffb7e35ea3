#include "base/hex.h"

#include <algorithm>

#include <emmintrin.h>

namespace qb {

namespace {

constexpr std::uint8_t NOT_A_DIGIT = 0xff;

constexpr std::array<std::uint8_t, 256> DIGIT_VALUES = [] {
    std::array<std::uint8_t, 256> values{};
    values.fill(NOT_A_DIGIT);
    for (int c = '0'; c <= '9'; ++c) values[c] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) values[c] = static_cast<std::uint8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) values[c] = static_cast<std::uint8_t>(c - 'A' + 10);
    return values;
}();

std::uint8_t digit_value(char c) { return DIGIT_VALUES[static_cast<unsigned char>(c)]; }

// Pairs from `from` on, one table look-up per digit; names the first non-digit.
std::optional<HexFault> decode_pairs(std::string_view text, std::size_t from, std::uint8_t* out) {
    for (std::size_t i = from; i < text.size(); i += 2) {
        const std::uint8_t high = digit_value(text[i]);
        if (high == NOT_A_DIGIT) return HexFault{HexFault::Kind::NotADigit, i};
        const std::uint8_t low = digit_value(text[i + 1]);
        if (low == NOT_A_DIGIT) return HexFault{HexFault::Kind::NotADigit, i + 1};
        out[i / 2] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return std::nullopt;
}

// 32 digits to 16 bytes with SSE2 (every x86-64 has it); false when any of them is not a
// digit, which the table loop then names.
bool decode_32_digits(const char* text, std::uint8_t* out) {
    auto digits16 = [](__m128i chars, __m128i& values) {
        // Upper-case letters folded to lower case; digits are unchanged by the OR.
        const __m128i lower = _mm_or_si128(chars, _mm_set1_epi8(0x20));
        const __m128i decimal = _mm_sub_epi8(chars, _mm_set1_epi8('0'));
        const __m128i letter = _mm_sub_epi8(lower, _mm_set1_epi8('a'));
        // Unsigned "x < n" as a saturating subtraction that leaves zero.
        const __m128i is_decimal = _mm_cmpeq_epi8(_mm_subs_epu8(decimal, _mm_set1_epi8(9)), _mm_setzero_si128());
        const __m128i is_letter = _mm_cmpeq_epi8(_mm_subs_epu8(letter, _mm_set1_epi8(5)), _mm_setzero_si128());
        values = _mm_or_si128(_mm_and_si128(is_decimal, decimal),
                              _mm_and_si128(is_letter, _mm_add_epi8(letter, _mm_set1_epi8(10))));
        return _mm_movemask_epi8(_mm_or_si128(is_decimal, is_letter)) == 0xffff;
    };
    // Each 16-bit lane holds a pair: the high digit in its low byte, the low digit above.
    auto pack = [](__m128i values) {
        const __m128i high = _mm_slli_epi16(_mm_and_si128(values, _mm_set1_epi16(0x00ff)), 4);
        const __m128i low = _mm_srli_epi16(values, 8);
        return _mm_or_si128(high, low);
    };
    __m128i first;
    __m128i second;
    if (!digits16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text)), first) ||
        !digits16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16)), second))
        return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(pack(first), pack(second)));
    return true;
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

std::optional<HexFault> hex_decode_into(std::string_view text, std::uint8_t* out) {
    if (text.size() % 2 != 0) return HexFault{HexFault::Kind::OddLength};
    std::size_t i = 0;
    for (; i + 32 <= text.size(); i += 32)
        if (!decode_32_digits(text.data() + i, out + i / 2)) return decode_pairs(text, i, out);
    return decode_pairs(text, i, out);
}

std::expected<std::vector<std::uint8_t>, HexFault> hex_bytes(std::string_view text) {
    if (text.size() % 2 != 0) return std::unexpected(HexFault{HexFault::Kind::OddLength});
    std::vector<std::uint8_t> bytes(text.size() / 2);
    if (auto fault = hex_decode_into(text, bytes.data())) return std::unexpected(*fault);
    return bytes;
}

}  // namespace qb
