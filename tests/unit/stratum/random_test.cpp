#include "stratum/random.h"

#include <array>
#include <set>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace qb {
namespace {

// Published SipHash-2-4 vectors: key 00..0f, message 00..(n-1).
TEST(SipHash, ReferenceVectors) {
    const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    struct Case {
        std::size_t length;
        std::uint64_t hash;
    };
    constexpr Case cases[] = {{0, 0x726fdb47dd0e0e31ULL}, {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<std::uint8_t> message(c.length);
        for (std::size_t i = 0; i < c.length; ++i) message[i] = static_cast<std::uint8_t>(i);
        EXPECT_EQ(siphash24(key, message), c.hash);
    }
}

TEST(SipHash, ProcessKeyIsDrawnOnceAndNotZero) {
    EXPECT_EQ(&process_hash_key(), &process_hash_key());
    EXPECT_NE(process_hash_key(), (SipKey{0, 0}));
    EXPECT_EQ(NonceHash{}(7), NonceHash{}(7));
    EXPECT_NE(NonceHash{}(7), NonceHash{}(8));
}

TEST(SystemRandom, DrawsDiffer) {
    EXPECT_NE(system_random_bytes<16>(), system_random_bytes<16>());
}

// Across several refills, no piece repeats another or comes out as the zeros the pool
// leaves behind.
TEST(RandomPool, PiecesAreFreshAcrossRefills) {
    RandomPool pool;
    std::set<std::array<std::uint8_t, 20>> seen;
    for (std::size_t i = 0; i < 5 * RandomPool::BLOCK / 20 + 3; ++i) {
        std::array<std::uint8_t, 20> piece{};
        pool.take(piece);
        EXPECT_NE(piece, (std::array<std::uint8_t, 20>{}));
        EXPECT_TRUE(seen.insert(piece).second) << "piece " << i;
    }
    std::array<std::uint8_t, RandomPool::BLOCK + 1> too_big{};
    EXPECT_THROW(pool.take(too_big), std::length_error);
}

}  // namespace
}  // namespace qb
