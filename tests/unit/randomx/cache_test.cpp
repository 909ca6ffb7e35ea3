/*
 * Tests the light RandomX cache. Initialising it with a key stores the key and a 64-byte-aligned
 * memory block. It also stores the superscalar programs that one Blake2 generator, seeded from the
 * key, yields in sequence, with each IMUL_RCP immediate swapped for an index into a shared
 * reciprocal table. Further tests cover re-initialisation: the same key leaves the memory
 * untouched, and a new key rebuilds in the old buffer to match a fresh cache. Changing the Argon2
 * salt clears the initialised state and changes the memory but not the programs. Long keys and the
 * default salt are checked last.
 */
#include "randomx/cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "randomx/blake2_generator.h"
#include "randomx/common.h"
#include "randomx/randomx.h"
#include "randomx/superscalar.h"

namespace randomx {
namespace {

// Frees caches through randomx_cache_free when a unique_ptr goes out of scope, so a test leaving
// early on a failed ASSERT still releases its cache.
struct CacheDeleter {
    void operator()(randomx_cache* cache) const { randomx_cache_free(cache); }
};
using CachePtr = std::unique_ptr<randomx_cache, CacheDeleter>;

// Returns null when randomx_cache_new fails; initialisation is skipped then, and callers must
// check for null before dereferencing.
CachePtr new_cache(const std::string& key) {
    CachePtr cache(randomx_cache_new(randomx_cpu_flags()));
    if (cache != nullptr) {
        randomx_cache_init(cache.get(), key.data(), key.size());
    }
    return cache;
}

// For each of the CACHE_ACCESSES programs, compares size, address register and the first size
// instructions byte by byte, then compares the reciprocal tables. The size test runs first, so
// memcmp only reads a length both programs share.
bool same_programs(const randomx_cache& a, const randomx_cache& b) {
    for (std::uint32_t i = 0; i < CACHE_ACCESSES; ++i) {
        const SuperscalarProgram& pa = a.programs[i];
        const SuperscalarProgram& pb = b.programs[i];
        if (pa.size != pb.size || pa.address_register != pb.address_register ||
            std::memcmp(pa.instructions, pb.instructions, pa.size * sizeof(SuperscalarInstruction)) != 0) {
            return false;
        }
    }
    return a.reciprocals == b.reciprocals;
}

// Compares the whole CACHE_SIZE block, so a single differing byte anywhere makes the caches
// unequal.
bool same_memory(const randomx_cache& a, const randomx_cache& b) {
    return std::memcmp(a.memory, b.memory, CACHE_SIZE) == 0;
}

const std::string TEST_KEY = "test key 000";

// One cache for the self-test key, shared by the tests that only read it.
class BuiltCache : public ::testing::Test {
protected:
    // release hands ownership to the raw static pointer, which TearDownTestSuite frees. If
    // creation fails, cache_ stays null and each test stops at its ASSERT_NE.
    static void SetUpTestSuite() { cache_ = new_cache(TEST_KEY).release(); }
    static void TearDownTestSuite() {
        randomx_cache_free(cache_);
        cache_ = nullptr;
    }
    static randomx_cache* cache_;
};
randomx_cache* BuiltCache::cache_ = nullptr;

TEST_F(BuiltCache, ProgramsComeFromTheKeyWithReciprocalIndices) {
    ASSERT_NE(cache_, nullptr);
    EXPECT_TRUE(cache_->is_initialized());
    EXPECT_EQ(cache_->key, std::vector<std::uint8_t>(TEST_KEY.begin(), TEST_KEY.end()));
    // The cache memory must start on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(cache_->memory) % 64, 0u);

    // The same generator, continued from program to program, gives the programs as
    // generated; the cache differs only in IMUL_RCP's imm32.
    Blake2Generator generator(TEST_KEY.data(), TEST_KEY.size(), 0);
    // Allocated once and overwritten by each generate_superscalar call as the loop walks the
    // programs.
    auto generated = std::make_unique<SuperscalarProgram>();
    // Counts IMUL_RCP instructions across all programs in order; the k-th one must store imm32 =
    // k, and reciprocals[k] must equal reciprocal of its generated imm32. For example, two in
    // program 0 and one in program 1 get indices 0, 1 and 2.
    std::uint32_t next_index = 0;
    for (std::uint32_t i = 0; i < CACHE_ACCESSES; ++i) {
        SCOPED_TRACE(testing::Message() << "program " << i);
        generate_superscalar(*generated, generator);
        const SuperscalarProgram& stored = cache_->programs[i];
        ASSERT_EQ(stored.size, generated->size);
        EXPECT_EQ(stored.address_register, generated->address_register);
        for (std::uint32_t j = 0; j < stored.size; ++j) {
            SuperscalarInstruction expected = generated->instructions[j];
            if (expected.type() == SuperscalarType::IMUL_RCP) {
                ASSERT_LT(next_index, cache_->reciprocals.size());
                EXPECT_EQ(cache_->reciprocals[next_index], reciprocal(expected.imm32));
                expected.imm32 = next_index++;
            }
            EXPECT_EQ(0, std::memcmp(&stored.instructions[j], &expected, sizeof(expected))) << "instruction " << j;
        }
    }
    // The table must hold exactly one entry per IMUL_RCP seen, with no extras, and at least one.
    EXPECT_EQ(next_index, cache_->reciprocals.size());
    EXPECT_GT(next_index, 0u);
}

TEST_F(BuiltCache, ReinitialisingRebuildsInPlaceAndTheSameKeyCostsNothing) {
    ASSERT_NE(cache_, nullptr);
    CachePtr cache = new_cache("another key");
    ASSERT_NE(cache, nullptr);
    std::uint8_t* memory = cache->memory;
    // A different key must yield different memory, or the rebuild checks below would prove
    // nothing.
    EXPECT_FALSE(same_memory(*cache, *cache_));

    // The same key again does not rebuild: a poked byte survives.
    const std::uint8_t original = cache->memory[12345];
    // XOR with 0xFF always changes the byte, so a rebuild would be detectable.
    cache->memory[12345] = original ^ 0xFF;
    // 11 is the length of "another key", so this is the key the cache already holds.
    randomx_cache_init(cache.get(), "another key", 11);
    EXPECT_EQ(cache->memory[12345], original ^ 0xFF);
    cache->memory[12345] = original;

    // Another key rebuilds everything in place, exactly as a fresh cache.
    randomx_cache_init(cache.get(), TEST_KEY.data(), TEST_KEY.size());
    // The buffer is reused, not reallocated: the pointer taken before is unchanged.
    EXPECT_EQ(cache->memory, memory);
    EXPECT_TRUE(same_memory(*cache, *cache_));
    EXPECT_TRUE(same_programs(*cache, *cache_));
    EXPECT_EQ(cache->key, cache_->key);

    // Another salt reaches the Argon2d fill but not the programs, which the key alone decides.
    set_argon_salt(cache.get(), {PUBLISHED_ARGON_SALT, PUBLISHED_ARGON_SALT_SIZE});
    // Setting a salt clears the initialised state, so the next init rebuilds even though the key
    // is unchanged.
    EXPECT_FALSE(cache->is_initialized());
    randomx_cache_init(cache.get(), TEST_KEY.data(), TEST_KEY.size());
    EXPECT_TRUE(cache->is_initialized());
    EXPECT_FALSE(same_memory(*cache, *cache_));
    EXPECT_TRUE(same_programs(*cache, *cache_));
}

// The two 64-character keys differ only at index 62. The programs match, so the program generator
// never sees that byte; the memory differs, so the Argon2 fill does.
TEST(Cache, KeysBeyondSixtyBytesReachOnlyTheArgon2Fill) {
    std::string first(64, 'k');
    std::string second = first;
    second[62] = 'x';
    CachePtr a = new_cache(first);
    CachePtr b = new_cache(second);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(same_programs(*a, *b));
    EXPECT_FALSE(same_memory(*a, *b));
}

TEST(Cache, OwnSaltIsQuorlanRxThenOne) {
    const std::uint8_t expected[] = {'Q', 'u', 'o', 'r', 'l', 'a', 'n', 'R', 'X', 0x01};
    ASSERT_EQ(RANDOMX_ARGON_SALT_SIZE, sizeof(expected));
    EXPECT_EQ(0, std::memcmp(RANDOMX_ARGON_SALT, expected, sizeof(expected)));
    // A cache that was created but never initialised: it carries the default salt, is not
    // initialised and holds no key.
    CachePtr cache(randomx_cache_new(FLAG_DEFAULT));
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->argon_salt, std::vector<std::uint8_t>(std::begin(expected), std::end(expected)));
    EXPECT_FALSE(cache->is_initialized());
    EXPECT_TRUE(cache->key.empty());
}

}  // namespace
}  // namespace randomx
