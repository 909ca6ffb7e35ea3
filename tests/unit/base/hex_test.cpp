#include "base/hex.h"

#include <gtest/gtest.h>

#include <cctype>

namespace qb {
namespace {

TEST(Hex, EncodesLowerCaseAndDisplayOrder) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(bytes_hex(bytes), "000fa5ff");
    EXPECT_EQ(bytes_hex({}), "");
    Bytes32 hash{};
    hash[0] = 0x01;
    hash[31] = 0xab;
    EXPECT_EQ(hash_hex(hash), "ab" + std::string(60, '0') + "01");
}

TEST(Hex, DecodesEitherCaseAndNamesTheFirstFault) {
    struct Case {
        std::string_view text;
        std::vector<std::uint8_t> bytes;  // when it decodes
        std::optional<HexFault::Kind> fault;
        std::size_t position;
    };
    const Case cases[] = {
        {"", {}, std::nullopt, 0},
        {"00fFaA", {0x00, 0xff, 0xaa}, std::nullopt, 0},
        {"abc", {}, HexFault::Kind::OddLength, 0},
        {"1f07ffg0", {}, HexFault::Kind::NotADigit, 6},
        {"1f07ff0g", {}, HexFault::Kind::NotADigit, 7},
        {"g?", {}, HexFault::Kind::NotADigit, 0},   // the high digit of a pair first
        {"zz1", {}, HexFault::Kind::OddLength, 0},  // the length before any digit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto decoded = hex_bytes(c.text);
        ASSERT_EQ(decoded.has_value(), !c.fault.has_value());
        if (decoded) {
            EXPECT_EQ(*decoded, c.bytes);
        } else {
            EXPECT_EQ(decoded.error().kind, *c.fault);
            EXPECT_EQ(decoded.error().position, c.position);
        }
    }
}

// Long texts are decoded many digits at a time: every byte value, both cases, and the
// first fault named wherever it falls, as the pair-by-pair rule names it.
TEST(Hex, LongTextsDecodeAndNameTheFirstFaultAnywhere) {
    std::vector<std::uint8_t> bytes(256 + 37);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const std::string lower = bytes_hex(bytes);
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(hex_bytes(lower).value(), bytes);
    EXPECT_EQ(hex_bytes(upper).value(), bytes);

    // Neighbours of the digit ranges, and bytes that only a signed comparison would take.
    const char not_digits[] = {'/', ':', '@', 'G', '`', 'g', '\0', ' ', '\x80', '\xc6', '\xe6', '\xff'};
    const std::string text = lower.substr(0, 96);
    for (std::size_t at = 0; at < text.size(); ++at) {
        for (char bad : not_digits) {
            std::string broken = text;
            broken[at] = bad;
            if (at + 5 < broken.size()) broken[at + 5] = 'z';  // a later fault is not the one named
            const auto decoded = hex_bytes(broken);
            ASSERT_FALSE(decoded.has_value()) << at << " " << int(bad);
            EXPECT_EQ(decoded.error().kind, HexFault::Kind::NotADigit);
            EXPECT_EQ(decoded.error().position, at);
        }
    }
}

TEST(Hex, ArraysTakeExactlyTheirLength) {
    EXPECT_EQ(hex_array<2>("a1B2"), (std::array<std::uint8_t, 2>{0xa1, 0xb2}));
    EXPECT_FALSE(hex_array<2>("a1b"));
    EXPECT_FALSE(hex_array<2>("a1b2c3"));
    EXPECT_FALSE(hex_array<2>("a1x2"));
}

}  // namespace
}  // namespace qb
