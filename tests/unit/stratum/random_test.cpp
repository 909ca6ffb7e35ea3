#include "stratum/random.h"

#include <array>
#include <optional>
#include <set>
#include <stdexcept>
#include <type_traits>
#include <utility>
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

static_assert(!std::is_copy_constructible_v<RandomPool> && !std::is_copy_assignable_v<RandomPool>,
              "a copy of a pool would hand out its bytes a second time");
static_assert(std::is_nothrow_move_constructible_v<RandomPool> && std::is_nothrow_move_assignable_v<RandomPool>);

// The bytes a pool holds go with it when it moves: the source's next pieces come from a
// fresh block, never from what its new owner hands out.
TEST(RandomPool, AMovedFromPoolDoesNotHandOutTheMovedBytes) {
    using Piece = std::array<std::uint8_t, 20>;
    constexpr std::size_t PIECES = RandomPool::BLOCK / 20;
    const auto take_all = [](RandomPool& pool) {
        std::vector<Piece> pieces(PIECES);
        for (auto& piece : pieces) pool.take(piece);
        return pieces;
    };
    for (const bool assign : {false, true}) {
        SCOPED_TRACE(assign ? "move assignment" : "move construction");
        RandomPool source;
        Piece first{};
        source.take(first);  // the block is drawn; most of it is left
        std::optional<RandomPool> target;
        if (assign) {
            target.emplace().take(first);  // a block of its own, replaced by the source's
            *target = std::move(source);
        } else {
            target.emplace(std::move(source));
        }
        std::set<Piece> seen;
        for (const auto& pieces : {take_all(*target), take_all(source)})
            for (const Piece& piece : pieces) {
                EXPECT_NE(piece, Piece{});
                EXPECT_TRUE(seen.insert(piece).second) << "a piece was handed out twice";
            }
    }
}

}  // namespace
}  // namespace qb
