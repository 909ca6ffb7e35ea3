/*
 * Tests the RandomX AES code in its two forms: the table form (template argument true) and the
 * AES-NI form (false). The constants are checked against BLAKE2b digests of their names, and the
 * T-tables against the rotation rule. Single rounds and each generator and hash are compared
 * across the two forms on random data. Typed tests check the properties each form must have on its
 * own. Hardware cases skip when CpuFeatures reports no AES-NI, and all inputs come from fixed-seed
 * Mersenne Twister streams, so each run sees the same bytes.
 */
#include "randomx/aes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include "randomx/blake2b.h"
#include "randomx/cpu.h"

namespace randomx {
namespace {

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> bytes(n);
    // Only the low byte of each 32-bit output is kept, and the same seed gives the same bytes.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    return bytes;
}

bool have_aes_ni() { return CpuFeatures().has_aes(); }

#define REQUIRE_AES_NI() \
    if (!have_aes_ni()) GTEST_SKIP() << "the processor has no AES-NI"

TEST(AesConstants, AreTheBlake2bDigestsOfTheirNames) {
    struct Case {
        std::string_view name;
        std::size_t digest_length;
        const std::uint8_t* constant;
    };
    // Most constants take a 64-byte digest and the xkeys take 32. The 4R keys are two digests
    // stored back to back, with keys 4-7 starting at byte 64.
    const Case cases[] = {
        {"RandomX AesGenerator1R keys", 64, AES_GENERATOR_1R_KEYS},
        {"RandomX AesGenerator4R keys 0-3", 64, AES_GENERATOR_4R_KEYS},
        {"RandomX AesGenerator4R keys 4-7", 64, AES_GENERATOR_4R_KEYS + 64},
        {"RandomX AesHash1R state", 64, AES_HASH_1R_STATE},
        {"RandomX AesHash1R xkeys", 32, AES_HASH_1R_XKEYS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint8_t digest[64];
        // blake2b_hash is expected to return 0 on success.
        ASSERT_EQ(blake2b_hash(digest, c.digest_length, c.name.data(), c.name.size()), 0);
        EXPECT_EQ(std::memcmp(digest, c.constant, c.digest_length), 0);
    }
}

TEST(SoftAesTables, FollowTheTTableRule) {
    // S[0] = 0x63: encryption column (2S, S, S, 3S) = c6 63 63 a5; the inverse S-box
    // maps 0 to 0x52: decryption column (14, 9, 13, 11) x 0x52.
    EXPECT_EQ(soft_aes_encryption_tables.table[0][0], 0xa56363c6u);
    EXPECT_EQ(soft_aes_decryption_tables.table[0][0], 0x50a7f451u);
    // Each table k must be table 0 rotated left by 8k bits. For example, k=1 turns 0xa56363c6 into
    // 0x6363c6a5.
    for (const auto* tables : {&soft_aes_encryption_tables, &soft_aes_decryption_tables}) {
        for (int k = 1; k < 4; ++k) {
            for (int x = 0; x < 256; ++x) {
                const std::uint32_t t0 = tables->table[0][x];
                ASSERT_EQ(tables->table[k][x], (t0 << (8 * k)) | (t0 >> (32 - 8 * k)));
            }
        }
    }
    // Four consecutive 1 KiB tables, read by address from generated code.
    EXPECT_EQ(sizeof(SoftAesTables), 4096u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&soft_aes_encryption_tables) % 64, 0u);
}

TEST(SoftAesRound, EqualsTheProcessorsRoundOnRandomLanes) {
    REQUIRE_AES_NI();
    std::mt19937_64 rng(1);
    // 10000 random state and key pairs, each run through both round directions, must match byte
    // for byte.
    for (int i = 0; i < 10000; ++i) {
        const __m128i state = _mm_set_epi64x(static_cast<long long>(rng()), static_cast<long long>(rng()));
        const __m128i key = _mm_set_epi64x(static_cast<long long>(rng()), static_cast<long long>(rng()));
        for (AesRound round : {AesRound::Encrypt, AesRound::Decrypt}) {
            alignas(16) std::uint8_t soft[16], hard[16];
            _mm_store_si128(reinterpret_cast<__m128i*>(soft), soft_aes_round(round, state, key));
            _mm_store_si128(reinterpret_cast<__m128i*>(hard), hard_aes_round(round, state, key));
            ASSERT_EQ(std::memcmp(soft, hard, 16), 0) << "round " << i;
        }
    }
}

// Sizes: nothing, one block, the program buffer, the split point of the hash-and-fill
// pass, and the scratchpad.
constexpr std::size_t SIZES[] = {0, 64, 3200, 4096, 4160, 2097152};

TEST(AesForms, HardwareAndTableFormsAgreeOnRandomInputs) {
    REQUIRE_AES_NI();
    for (std::size_t size : SIZES) {
        SCOPED_TRACE(size);
        // The seed depends on the size (size 0 uses seed 1), so each size gets a different input.
        const auto input = random_bytes(size, static_cast<std::uint32_t>(size) + 1);
        const auto seed = random_bytes(64, 99);

        std::uint8_t hash_soft[64], hash_hard[64];
        AesHash1R<true>(input.data(), size, hash_soft);
        AesHash1R<false>(input.data(), size, hash_hard);
        EXPECT_EQ(std::memcmp(hash_soft, hash_hard, 64), 0) << "AesHash1R";

        // The 1R generator writes its state back, so the final states are compared as well as the
        // output.
        auto state_soft = seed, state_hard = seed;
        std::vector<std::uint8_t> out_soft(size), out_hard(size);
        AesGenerator1R<true>(state_soft.data(), size, out_soft.data());
        AesGenerator1R<false>(state_hard.data(), size, out_hard.data());
        EXPECT_EQ(out_soft, out_hard) << "AesGenerator1R";
        EXPECT_EQ(state_soft, state_hard) << "AesGenerator1R state";

        // The 4R generator is given the seed itself, since it leaves its state unchanged.
        AesGenerator4R<true>(seed.data(), size, out_soft.data());
        AesGenerator4R<false>(seed.data(), size, out_hard.data());
        EXPECT_EQ(out_soft, out_hard) << "AesGenerator4R";

        // Hash-and-fill overwrites the pad in place, so each form gets its own copy of the input.
        auto pad_soft = input, pad_hard = input;
        state_soft = seed;
        state_hard = seed;
        aes_hash_and_fill_1r<true>(pad_soft.data(), size, hash_soft, state_soft.data());
        aes_hash_and_fill_1r<false>(pad_hard.data(), size, hash_hard, state_hard.data());
        EXPECT_EQ(std::memcmp(hash_soft, hash_hard, 64), 0) << "aes_hash_and_fill_1r hash";
        EXPECT_EQ(pad_soft, pad_hard) << "aes_hash_and_fill_1r content";
        EXPECT_EQ(state_soft, state_hard) << "aes_hash_and_fill_1r state";
    }
}

// The properties below hold for both forms; the hardware form runs only with AES-NI.
template <typename Form>
class AesProperties : public testing::Test {
protected:
    void SetUp() override {
        // Only the hardware form is skipped, and only when AES-NI is missing; the table form
        // always runs.
        if (!Form::soft && !have_aes_ni()) GTEST_SKIP() << "the processor has no AES-NI";
    }
};

struct SoftForm { static constexpr bool soft = true; };
struct HardForm { static constexpr bool soft = false; };
using Forms = testing::Types<SoftForm, HardForm>;
// Gives the typed tests the suffixes Table and Hardware instead of index numbers.
class FormNames {
public:
    template <typename T>
    static std::string GetName(int) { return T::soft ? "Table" : "Hardware"; }
};
TYPED_TEST_SUITE(AesProperties, Forms, FormNames);

TYPED_TEST(AesProperties, Generator1RContinuesAcrossCallsThroughItsState) {
    constexpr bool soft = TypeParam::soft;
    const auto seed = random_bytes(64, 5);
    auto split_state = seed, whole_state = seed;
    std::vector<std::uint8_t> split(2048), whole(2048);
    // Two calls of 1024 bytes must equal one call of 2048, since the state carries over between
    // calls.
    AesGenerator1R<soft>(split_state.data(), 1024, split.data());
    AesGenerator1R<soft>(split_state.data(), 1024, split.data() + 1024);
    AesGenerator1R<soft>(whole_state.data(), 2048, whole.data());
    EXPECT_EQ(split, whole);
    EXPECT_EQ(split_state, whole_state);
    // The state written back is the last block written.
    EXPECT_EQ(std::memcmp(whole_state.data(), whole.data() + 2048 - 64, 64), 0);
}

TYPED_TEST(AesProperties, Generator4RLeavesItsStateUnchanged) {
    constexpr bool soft = TypeParam::soft;
    const auto seed = random_bytes(64, 6);
    auto state = seed;
    std::vector<std::uint8_t> first(3200), second(3200), shorter(2176);
    // Three calls with the same state: the state stays at the seed, the second output repeats the
    // first, and the 2176-byte output is a prefix of the 3200-byte one.
    AesGenerator4R<soft>(state.data(), first.size(), first.data());
    AesGenerator4R<soft>(state.data(), second.size(), second.data());
    AesGenerator4R<soft>(state.data(), shorter.size(), shorter.data());
    EXPECT_EQ(state, seed);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), first.begin()));
}

TYPED_TEST(AesProperties, SizeZeroWritesNothing) {
    constexpr bool soft = TypeParam::soft;
    const auto seed = random_bytes(64, 7);
    auto state = seed;
    std::uint8_t untouched[64];
    std::memset(untouched, 0xAA, sizeof(untouched));
    // With size zero neither generator may write output or change the state.
    AesGenerator1R<soft>(state.data(), 0, untouched);
    AesGenerator4R<soft>(state.data(), 0, untouched);
    EXPECT_EQ(state, seed);
    EXPECT_TRUE(std::all_of(std::begin(untouched), std::end(untouched), [](auto b) { return b == 0xAA; }));

    // An empty hash is the initial state after the two extra rounds.
    alignas(16) std::uint8_t expected[64];
    // Lanes 0 and 2 take encryption rounds and lanes 1 and 3 take decryption rounds, each using
    // xkeys 0 then 1.
    for (int lane = 0; lane < 4; ++lane) {
        __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(AES_HASH_1R_STATE + 16 * lane));
        const AesRound round = lane % 2 == 0 ? AesRound::Encrypt : AesRound::Decrypt;
        for (int k = 0; k < 2; ++k) {
            s = soft_aes_round(round, s, _mm_loadu_si128(reinterpret_cast<const __m128i*>(AES_HASH_1R_XKEYS + 16 * k)));
        }
        _mm_store_si128(reinterpret_cast<__m128i*>(expected + 16 * lane), s);
    }
    std::uint8_t hash[64];
    // With size zero the input is never read, so a null pointer is passed.
    AesHash1R<soft>(nullptr, 0, hash);
    EXPECT_EQ(std::memcmp(hash, expected, 64), 0);
}

TYPED_TEST(AesProperties, HashAndFillEqualsTheSeparateHashAndFill) {
    constexpr bool soft = TypeParam::soft;
    // The sizes run from two 64-byte blocks up to the 2 MiB scratchpad.
    for (std::size_t size : {std::size_t{128}, std::size_t{4096}, std::size_t{2097152}}) {
        SCOPED_TRACE(size);
        auto pad = random_bytes(size, 8);
        const auto seed = random_bytes(64, 9);

        std::uint8_t expected_hash[64];
        AesHash1R<soft>(pad.data(), size, expected_hash);
        auto expected_state = seed;
        std::vector<std::uint8_t> expected_content(size);
        AesGenerator1R<soft>(expected_state.data(), size, expected_content.data());

        auto state = seed;
        std::uint8_t hash[64];
        // One pass must hash the original pad and then leave behind exactly what the 1R generator
        // writes from the seed.
        aes_hash_and_fill_1r<soft>(pad.data(), size, hash, state.data());
        EXPECT_EQ(std::memcmp(hash, expected_hash, 64), 0);
        EXPECT_EQ(pad, expected_content);
        EXPECT_EQ(state, expected_state);
    }
}

}  // namespace
}  // namespace randomx
