// U256: byte orders, ordering, shifts, division and the hex form.
#include <gtest/gtest.h>

#include <array>

#include <fmt/format.h>

#include "base/u256.h"

namespace qb {
namespace {

// Bytes 0x01 to 0x20 read big-endian put 0x01..0x08 in the most significant limb, which the
// constructor takes last, and 0x19..0x20 in the first, least significant limb. Read little-endian,
// the first limb is 0x0807060504030201. Each byte order round-trips through its own writer.
TEST(U256, ByteOrdersAndLimbs) {
    Bytes32 bytes{};
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
    const U256 be = U256::from_be_bytes(bytes);
    const U256 le = U256::from_le_bytes(bytes);
    EXPECT_EQ(be, U256(0x191a1b1c1d1e1f20, 0x1112131415161718, 0x090a0b0c0d0e0f10, 0x0102030405060708));
    EXPECT_EQ(le, U256(0x0807060504030201, 0x100f0e0d0c0b0a09, 0x1817161514131211, 0x201f1e1d1c1b1a19));
    EXPECT_EQ(be.high_limb(), 0x0102030405060708u);
    EXPECT_EQ(be.to_be_bytes(), bytes);
    EXPECT_EQ(le.to_le_bytes(), bytes);
    Bytes32 all_ones;
    all_ones.fill(0xff);
    EXPECT_EQ(U256::from_be_bytes(all_ones), U256::MAX);
}

// The last constructor argument is the most significant limb, so three full lower limbs (2^192 -
// 1) still compare below 2^192.
TEST(U256, OrderingStartsAtTheMostSignificantLimb) {
    EXPECT_LT(U256(~0ULL, ~0ULL, ~0ULL, 0), U256(0, 0, 0, 1));
    EXPECT_LT(U256(5, 0, 0, 1), U256(6, 0, 0, 1));
    EXPECT_GT(U256(0, 1, 0, 0), U256(~0ULL, 0, 0, 0));
    EXPECT_EQ(U256(7), U256(7, 0, 0, 0));
}

TEST(U256, ShiftsAndDivision) {
    EXPECT_EQ(U256(1) << 255, U256(0, 0, 0, 1ULL << 63));
    // 0x7fffff has 23 bits and 232 = 3 × 64 + 40, so it lands in the top limb shifted left by 40.
    // Its highest bit is then bit 254, and no bit is lost.
    EXPECT_EQ(U256(0x7fffff) << 232, U256(0, 0, 0, 0x7fffff0000000000));
    // A shift by the full 256 bits gives zero.
    EXPECT_EQ(U256(1) << 256, U256());
    EXPECT_EQ((U256(0, 0, 0, 1ULL << 63)) >> 255, U256(1));
    EXPECT_EQ(U256(3, 5, 0, 0) >> 64, U256(5));
    EXPECT_EQ(U256(100) / U256(7), U256(14));
    EXPECT_EQ(U256(6) / U256(7), U256());
    EXPECT_EQ(U256::MAX / U256(1), U256::MAX);
    EXPECT_EQ(U256::MAX / U256::MAX, U256(1));
    EXPECT_EQ(U256::MAX / U256(0, 0, 0, 1), U256(~0ULL));  // 2^256-1 over 2^192
    // Quotients checked with Python's integers.
    EXPECT_EQ(U256::MAX / U256(10000),
              U256(0x4a2339c0ebedfa43, 0x25460aa64c2f837b, 0x295e9e1b089a0275, 0x00068db8bac710cb));
    // The divisor is 2^64 - 3, and from the top the quotient's limbs are the powers of three: 1,
    // 3, 9, 27. That quotient times the divisor is 2^256 - 81, which leaves a remainder of 80.
    EXPECT_EQ(U256::MAX / U256(0xfffffffffffffffd), U256(0x1b, 0x9, 0x3, 0x1));
    // This divisor spans limbs: it is 2^200 + 12345. (2^56 - 1) times it stays below 2^256 - 1,
    // while 2^56 times it goes over, so the quotient is 0xffffffffffffff.
    EXPECT_EQ(U256::MAX / U256(12345, 0, 0, 1ULL << 8), U256(0xffffffffffffff));
    EXPECT_EQ(U256::MAX.bit_length(), 256);
    EXPECT_EQ(U256().bit_length(), 0);
}

TEST(U256, HexForm) {
    EXPECT_EQ(U256().hex(), "0x0");
    EXPECT_EQ(U256(1).hex(), "0x1");
    // The three zero limbs print as 48 zeros, while the top limb's own leading zeros are dropped.
    EXPECT_EQ(U256(0, 0, 0, 0x0007ffffffffffff).hex(), "0x7ffffffffffff" + std::string(48, '0'));
    EXPECT_EQ(fmt::format("{:#x}", U256(0xabc)), "0xabc");
    // With no format spec the value still prints in its 0x form, so 2^64 is 0x1 followed by 16
    // zeros.
    EXPECT_EQ(fmt::format("{}", U256(0, 1, 0, 0)), "0x10000000000000000");
}

}  // namespace
}  // namespace qb
