/*
 * Checks the UTF-8 decoder on valid scalars of one to four bytes and on refused input: overlong
 * forms, a surrogate, a value past U+10FFFF, a sequence cut short and a stray continuation byte.
 * Each valid scalar is encoded again and must give back its own bytes. Lossy replacement and the
 * trimming of Unicode white space are checked too.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(Utf8, DecodesScalarsAndRefusesWhatIsNotUtf8) {
    struct Case {
        std::string_view bytes;
        char32_t character;  // REPLACEMENT when not valid
        std::size_t length;
    };
    // A refused sequence consumes one byte. The exception is a valid prefix cut short by the end
    // of input, which is consumed whole and so yields a single replacement.
    const Case cases[] = {
        {"a", U'a', 1},
        {"\xc2\x9b", 0x9b, 2},
        {"\xe2\x82\xac", 0x20ac, 3},
        {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
        {"\xc0\xaf", utf8::REPLACEMENT, 1},      // overlong
        {"\xe0\x80\xaf", utf8::REPLACEMENT, 1},  // overlong
        {"\xed\xa0\x80", utf8::REPLACEMENT, 1},  // surrogate
        {"\xf4\x90\x80\x80", utf8::REPLACEMENT, 1},  // above U+10FFFF
        {"\xe2\x82", utf8::REPLACEMENT, 2},      // cut short: the whole prefix at once
        {"\x80", utf8::REPLACEMENT, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
        const utf8::Decoded decoded = utf8::decode(c.bytes);
        EXPECT_EQ(decoded.character, c.character);
        EXPECT_EQ(decoded.length, c.length);
        // Validity is expected exactly when the character is not REPLACEMENT.
        EXPECT_EQ(decoded.valid, c.character != utf8::REPLACEMENT);
        if (decoded.valid) {
            std::string encoded;
            utf8::append(encoded, decoded.character);
            EXPECT_EQ(encoded, c.bytes);
        }
    }
    // The cut "\xe2\x82" becomes one U+FFFD (EF BF BD), the z survives, and 0xff becomes a second
    // U+FFFD.
    EXPECT_EQ(utf8::lossy("a\xe2\x82z\xff"), "a\xef\xbf\xbdz\xef\xbf\xbd");
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(utf8::trim_white_space(" \t\xe3\x80\x80 user:pass \xc2\xa0\r\n"), "user:pass");
    EXPECT_EQ(utf8::trim_white_space("\xc2\x85\xe2\x80\xa8"), "");
    // An invalid byte does not count as white space and stays, while U+0085 and U+2028 in the case
    // above are trimmed away entirely.
    EXPECT_EQ(utf8::trim_white_space(" \xff "), "\xff");
    EXPECT_EQ(utf8::trim_white_space("a b"), "a b");
}

}  // namespace
}  // namespace qb
