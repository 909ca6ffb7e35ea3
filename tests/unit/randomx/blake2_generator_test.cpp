/*
 * Checks Blake2Generator against bytes precomputed for one seed and nonce. The generator hashes a
 * 64-byte block made of the seed, zero padding and the nonce. It then hands out the digest byte by
 * byte and rehashes when those bytes run out. next_u32 takes four bytes from the current digest,
 * or moves to a fresh one when fewer than four remain.
 */
#include "randomx/blake2_generator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/hex.h"
#include "randomx/blake2b.h"

namespace randomx {
namespace {

// Seed "superscalar", nonce 0x01020304: the data after the first and second refills,
// computed with Python's hashlib.blake2b from the 64 bytes
// "superscalar", 49 zero bytes, 04 03 02 01.
const std::vector<std::uint8_t> FIRST = qb::hex_bytes(
    "e4dfb59ad16960b110bc2267b643b58f3f482f97f55f338aa4c6ab091dc805cb"
    "76cb6e24a92f70a7167ed3fda6e69ebd080b1af80a99dd53dc26b2065f03ffb4").value();
const std::vector<std::uint8_t> SECOND = qb::hex_bytes(
    "2df11600b67e9a7cbac02138686ef54b9f99665a74cffebfb5e494148677302a"
    "e40fb3fa10aeb3e2308272f987b6f5872f6bfcad5dbdb47a74a8319437d1337a").value();

constexpr char SEED[] = "superscalar";
constexpr std::uint32_t NONCE = 0x01020304;

// Four stream bytes starting at `at`, read as one 32-bit value in host byte order.
std::uint32_t le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

TEST(Blake2Generator, ShortSeedIsZeroPaddedWithTheNonceAtTheEnd) {
    Blake2Generator generator(SEED, sizeof(SEED) - 1, NONCE);
    for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(generator.next_byte(), FIRST[i]) << i;
    // The 65th byte is the first of the second digest, so the refill comes exactly after 64 reads.
    EXPECT_EQ(generator.next_byte(), SECOND[0]);
    EXPECT_EQ(generator.next_byte(), SECOND[1]);
}

TEST(Blake2Generator, FirstByteIsByteZeroOfBlake2bOfTheData) {
    std::uint8_t data[64] = {};
    // With nonce 0 the last four bytes stay zero, so the data is just the key followed by zeros.
    std::memcpy(data, "key", 3);  // nonce 0
    std::uint8_t expected[64];
    blake2b_hash(expected, 64, data, 64);
    Blake2Generator generator("key", 3, 0);
    EXPECT_EQ(generator.next_byte(), expected[0]);
}

TEST(Blake2Generator, SeedIsCutToSixtyBytes) {
    std::uint8_t seed[70];
    for (int i = 0; i < 70; ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
    std::uint8_t other[70];
    std::memcpy(other, seed, sizeof(other));
    // Byte 65 lies beyond the first 60, so changing it must leave the stream unchanged.
    other[65] ^= 0xFF;
    Blake2Generator full(seed, 70, 7), cut(seed, 60, 7), differs_late(other, 70, 7);
    for (int i = 0; i < 200; ++i) {
        const std::uint8_t b = full.next_byte();
        ASSERT_EQ(cut.next_byte(), b);
        ASSERT_EQ(differs_late.next_byte(), b);
    }
}

TEST(Blake2Generator, U32ReadsSkipTheTailThatCannotHoldThem) {
    std::vector<std::uint8_t> stream = FIRST;  // the bytes of two refills in a row
    stream.insert(stream.end(), SECOND.begin(), SECOND.end());
    struct Case {
        std::size_t bytes_read_first;  // the index before the u32 read
        std::size_t position;          // where in the stream the value comes from
    };
    constexpr Case cases[] = {
        {0, 0}, {1, 1}, {60, 60}, {61, 64}, {62, 64}, {63, 64}, {64, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes_read_first);
        Blake2Generator generator(SEED, sizeof(SEED) - 1, NONCE);
        for (std::size_t i = 0; i < c.bytes_read_first; ++i) generator.next_byte();
        EXPECT_EQ(generator.next_u32(), le32(stream, c.position));
        // The byte after the u32 comes right after it, so the skipped tail is dropped and never
        // read later.
        EXPECT_EQ(generator.next_byte(), stream[c.position + 4]);
    }
}

TEST(Blake2Generator, SixteenU32ReadsUseOneRefill) {
    Blake2Generator generator(SEED, sizeof(SEED) - 1, NONCE);
    // 16 x 4 = 64 bytes, exactly one digest.
    for (std::size_t i = 0; i < 16; ++i) ASSERT_EQ(generator.next_u32(), le32(FIRST, 4 * i)) << i;
    EXPECT_EQ(generator.next_u32(), le32(SECOND, 0));
}

}  // namespace
}  // namespace randomx
