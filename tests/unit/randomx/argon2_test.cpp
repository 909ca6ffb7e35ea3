/*
 * Checks the Argon2d fill in three ways. First, every segment-fill variant this CPU can run
 * (portable, SSSE3, AVX2) must reproduce the RFC 9106 Argon2d tag once the test adds the
 * finalisation. Second, each variant must leave memory byte-identical to the portable fill, on
 * reduced geometries and on the full cache size. Third, argon2_prepare must write only the first
 * two blocks of each lane and refuse absent arguments, and argon2_reference_index must pick only
 * finished blocks. Each run builds an Argon2Fill with make_fill over 64-byte-aligned blocks from
 * allocate_blocks, then calls argon2_prepare and then argon2_fill_memory.
 */
#include "randomx/argon2.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "randomx/blake2b.h"
#include "randomx/cpu.h"

namespace randomx {
namespace {

// Blocks come from std::aligned_alloc, so they must be released with std::free and not delete[];
// this deleter lets unique_ptr do that.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using BlockArray = std::unique_ptr<Argon2Block[], FreeDeleter>;

BlockArray allocate_blocks(std::size_t count) {
    auto* p = static_cast<Argon2Block*>(std::aligned_alloc(64, count * sizeof(Argon2Block)));
    // A null result becomes std::bad_alloc, so a failed allocation aborts the test instead of
    // handing the fill a null block pointer.
    if (p == nullptr) throw std::bad_alloc();
    return BlockArray(p);
}

// One segment-fill implementation; tests skip any entry whose available flag is false.
struct Variant {
    const char* name;
    Argon2SegmentFill fill;
    bool available;
};

// The portable fill is always first and always available, so expect_variants_identical takes its
// digest as the reference before any SIMD variant is compared.
std::vector<Variant> variants() {
    const CpuFeatures cpu;
    return {
        {"portable", &argon2_fill_segment, true},
        {"ssse3", ssse3_segment_fill(), cpu.has_ssse3()},
        {"avx2", avx2_segment_fill(), cpu.has_avx2()},
    };
}

// One computation's geometry, as the cache derives it from its parameters.
Argon2Fill make_fill(Argon2Block* memory, const Argon2Params& params, Argon2SegmentFill segment_fill) {
    Argon2Fill fill;
    fill.memory = memory;
    fill.version = params.version;
    fill.passes = params.passes;
    fill.memory_blocks = params.memory_kib;
    // The division truncates. With ARGON2_SYNC_POINTS of 4, 1024 KiB over 3 lanes gives 1024 / 12
    // = 85 blocks per segment and 340 per lane, so 1020 blocks are used.
    fill.segment_length = params.memory_kib / (ARGON2_SYNC_POINTS * params.lanes);
    fill.lane_length = fill.segment_length * ARGON2_SYNC_POINTS;
    fill.lanes = params.lanes;
    // Threads are capped at the lane count.
    fill.threads = std::min(params.threads, params.lanes);
    fill.type = ARGON2_TYPE_D;
    // fill keeps a pointer to params, so params must outlive the returned fill.
    fill.params = &params;
    fill.segment_fill = segment_fill;
    return fill;
}

// RFC 9106's finalisation, which the cache leaves out: H' of the XOR of the lanes'
// last blocks.
std::vector<std::uint8_t> tag_of(const Argon2Fill& fill, std::uint32_t length) {
    // Starts from lane 0's last block and XORs in every other lane's last block at lane *
    // lane_length + lane_length - 1. In the 4-lane, 32 KiB vector test that is block 31 for lane
    // 3.
    Argon2Block last = fill.memory[fill.lane_length - 1];
    for (std::uint32_t lane = 1; lane < fill.lanes; ++lane) {
        const Argon2Block& b = fill.memory[lane * fill.lane_length + fill.lane_length - 1];
        for (std::size_t i = 0; i < ARGON2_QWORDS_IN_BLOCK; ++i) last.v[i] ^= b.v[i];
    }
    std::vector<std::uint8_t> tag(length);
    // H' stretches the combined block's bytes to a tag of the requested length, 32 bytes here.
    blake2b_long(tag.data(), length, last.v, ARGON2_BLOCK_SIZE);
    return tag;
}

TEST(Argon2d, ReproducesTheRfc9106TestVectorWithEveryVariant) {
    // These inputs, with 3 passes, 32 KiB, 4 lanes and version 1.3, are the parameters that the
    // expected tag below belongs to.
    const std::vector<std::uint8_t> password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
    Argon2Params params;
    params.output_length = 32;
    params.password = password.data();
    params.password_length = 32;
    params.salt = salt.data();
    params.salt_length = 16;
    params.secret = secret.data();
    params.secret_length = 8;
    params.associated_data = ad.data();
    params.associated_data_length = 12;
    params.passes = 3;
    params.memory_kib = 32;
    params.lanes = 4;
    params.threads = 4;
    params.version = ARGON2_VERSION_13;

    for (const auto& variant : variants()) {
        SCOPED_TRACE(variant.name);
        if (!variant.available) continue;
        // 32 blocks: 4 lanes of 8.
        auto memory = allocate_blocks(32);
        Argon2Fill fill = make_fill(memory.get(), params, variant.fill);
        // prepare must come before fill_memory, because it writes the first two blocks of each
        // lane that the fill builds on.
        ASSERT_EQ(argon2_prepare(&fill, &params), ARGON2_OK);
        ASSERT_EQ(argon2_fill_memory(&fill), ARGON2_OK);
        const auto tag = tag_of(fill, 32);
        EXPECT_EQ(qb::bytes_hex(tag),
                  "512b391b6f1162975371d30919734294f868e3be3984f3c1a13a4db9fabe4acb");
    }
}

std::string digest_of_memory(const Argon2Block* memory, std::size_t blocks) {
    std::uint8_t digest[32];
    // Hashes the whole array, unused tail included, so even blocks no variant writes have to
    // match.
    blake2b_hash(digest, sizeof(digest), memory, blocks * sizeof(Argon2Block));
    return qb::bytes_hex(digest);
}

// Fills the memory for `params` with each variant; every variant must leave the
// same bytes as the portable one.
void expect_variants_identical(const Argon2Params& params) {
    // One array serves every variant. The 0x5A memset before each run means an earlier variant's
    // bytes can't pass as this one's, and untouched tail blocks compare equal.
    auto memory = allocate_blocks(params.memory_kib);
    std::string expected;
    for (const auto& variant : variants()) {
        SCOPED_TRACE(variant.name);
        if (!variant.available) continue;
        std::memset(memory.get(), 0x5A, params.memory_kib * sizeof(Argon2Block));
        Argon2Fill fill = make_fill(memory.get(), params, variant.fill);
        ASSERT_EQ(argon2_prepare(&fill, &params), ARGON2_OK);
        ASSERT_EQ(argon2_fill_memory(&fill), ARGON2_OK);
        const std::string digest = digest_of_memory(memory.get(), params.memory_kib);
        // The first available variant, always the portable one, sets the reference digest.
        if (expected.empty()) expected = digest;
        else EXPECT_EQ(digest, expected);
    }
}

// The parameters point into `key`: pass a literal or a string that outlives them.
Argon2Params cache_like_params(std::string_view key, const std::uint8_t* salt) {
    Argon2Params params;
    params.password = reinterpret_cast<const std::uint8_t*>(key.data());
    // The length is narrowed to 32 bits.
    params.password_length = static_cast<std::uint32_t>(key.size());
    params.salt = salt;
    params.salt_length = 10;
    params.passes = 3;
    // 262144 KiB is 256 MiB in one lane, the full size that
    // VariantsGiveIdenticalMemoryForTheFullCache fills.
    params.memory_kib = 262144;
    params.lanes = 1;
    params.threads = 1;
    params.version = ARGON2_VERSION_13;
    return params;
}

// Ten bytes, matching the salt_length of 10 set in cache_like_params.
constexpr std::uint8_t SALT[10] = {'Q', 'u', 'o', 'r', 'l', 'a', 'n', 'R', 'X', 0x01};

TEST(Argon2d, VariantsGiveIdenticalMemoryOnReducedSizes) {
    const std::string key = "test key 000";
    struct Case {
        std::uint32_t memory_kib, lanes, passes, version;
    };
    // Each case departs from the single-lane default in one way: several lanes, a lane count that
    // leaves a remainder, or version 1.0.
    constexpr Case cases[] = {
        {4096, 1, 3, ARGON2_VERSION_13},
        {2048, 4, 2, ARGON2_VERSION_13},
        {1024, 3, 2, ARGON2_VERSION_13},   // not a multiple of 4 x lanes: the tail is unused
        {1024, 1, 2, ARGON2_VERSION_10},   // every pass overwrites
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.memory_kib << " KiB, " << c.lanes << " lanes, version " << c.version);
        Argon2Params params = cache_like_params(key, SALT);
        params.memory_kib = c.memory_kib;
        params.lanes = c.lanes;
        // threads equal lanes, the most make_fill keeps.
        params.threads = c.lanes;
        params.passes = c.passes;
        params.version = c.version;
        expect_variants_identical(params);
    }
}

TEST(Argon2d, VariantsGiveIdenticalMemoryForTheFullCache) {
    // Fills 256 MiB once for each available variant, which makes this the slowest test here.
    expect_variants_identical(cache_like_params("test key 000", SALT));
}

TEST(Argon2d, PrepareWritesTheFirstTwoBlocksOfEveryLaneOnly) {
    Argon2Params params = cache_like_params("key", SALT);
    // 64 blocks in 2 lanes give a segment length of 64 / (4 x 2) = 8 and a lane length of 32, so
    // lane 1 starts at block 32.
    params.memory_kib = 64;
    params.lanes = 2;
    auto memory = allocate_blocks(64);
    std::memset(memory.get(), 0x5A, 64 * sizeof(Argon2Block));
    Argon2Fill fill = make_fill(memory.get(), params, &argon2_fill_segment);
    ASSERT_EQ(argon2_prepare(&fill, &params), ARGON2_OK);

    Argon2Block untouched;
    std::memset(&untouched, 0x5A, sizeof(untouched));
    for (std::uint32_t i = 0; i < 64; ++i) {
        // Only blocks 0, 1, 32 and 33 may differ from the 0x5A pattern.
        const bool first_two = i % 32 < 2;
        EXPECT_EQ(std::memcmp(&memory[i], &untouched, sizeof(untouched)) != 0, first_two) << i;
    }
    // Blocks differ by their index and their lane.
    EXPECT_NE(std::memcmp(&memory[0], &memory[1], sizeof(Argon2Block)), 0);
    // Blocks 0 and 32 are the first blocks of lanes 0 and 1.
    EXPECT_NE(std::memcmp(&memory[0], &memory[32], sizeof(Argon2Block)), 0);
}

TEST(Argon2d, AbsentArgumentsAreRefusedWithoutTouchingMemory) {
    Argon2Params params = cache_like_params("key", SALT);
    params.memory_kib = 16;
    auto memory = allocate_blocks(16);
    std::memset(memory.get(), 0x5A, 16 * sizeof(Argon2Block));
    const std::string before = digest_of_memory(memory.get(), 16);
    Argon2Fill fill = make_fill(memory.get(), params, &argon2_fill_segment);

    // Each refusal must happen before any write; the digest check at the end proves none happened.
    EXPECT_EQ(argon2_prepare(nullptr, &params), ARGON2_INCORRECT_PARAMETER);
    EXPECT_EQ(argon2_prepare(&fill, nullptr), ARGON2_INCORRECT_PARAMETER);
    EXPECT_EQ(argon2_fill_memory(nullptr), ARGON2_INCORRECT_PARAMETER);
    Argon2Fill no_lanes = fill;
    // A copy with lanes set to 0 isolates the lane check and leaves the original fill unchanged.
    no_lanes.lanes = 0;
    EXPECT_EQ(argon2_fill_memory(&no_lanes), ARGON2_INCORRECT_PARAMETER);
    EXPECT_EQ(digest_of_memory(memory.get(), 16), before);
}

// A geometry of 4 lanes of 4 segments of 16 blocks, for the reference rule.
Argon2Fill reference_geometry() {
    // Only the geometry fields are set; memory, params and segment_fill keep their defaults.
    Argon2Fill fill;
    fill.segment_length = 16;
    fill.lane_length = 64;
    fill.lanes = 4;
    fill.memory_blocks = 256;
    return fill;
}

// The edges of the 32-bit range: zero, one, both sides of the top bit, and the two largest values.
constexpr std::uint32_t EXTREME_J1[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};

std::vector<std::uint32_t> sample_j1() {
    std::vector<std::uint32_t> values(std::begin(EXTREME_J1), std::end(EXTREME_J1));
    // The fixed seed 3 makes the 2000 extra values the same on every run, so a failure reproduces.
    std::mt19937 rng(3);
    for (int i = 0; i < 2000; ++i) values.push_back(rng());
    return values;
}

TEST(Argon2ReferenceIndex, FirstSliceOfFirstPassReferencesEarlierBlocksButNotThePrevious) {
    const Argon2Fill fill = reference_geometry();
    for (std::uint32_t j1 : sample_j1()) {
        // At index 2 in pass 0's first segment, only blocks 0 and 1 exist and block 1 is the
        // previous one, so block 0 is the only choice for any J1.
        EXPECT_EQ(argon2_reference_index(&fill, {0, 1, 0, 2}, j1, true), 0u) << j1;
        for (std::uint32_t index = 3; index < fill.segment_length; ++index) {
            const std::uint32_t ref = argon2_reference_index(&fill, {0, 1, 0, index}, j1, true);
            ASSERT_LE(ref, index - 2) << "index " << index << " J1 " << j1;
        }
    }
}

TEST(Argon2ReferenceIndex, StaysInsideTheFinishedArea) {
    const Argon2Fill fill = reference_geometry();
    const auto seg = fill.segment_length;
    for (std::uint32_t j1 : sample_j1()) {
        for (std::uint8_t slice = 1; slice < 4; ++slice) {
            for (std::uint32_t index = 0; index < seg; ++index) {
                // current is the block's position within its lane; slice 2, index 5 gives 2 x 16 +
                // 5 = 37.
                const std::uint32_t current = slice * seg + index;
                SCOPED_TRACE(testing::Message() << "slice " << int(slice) << " index " << index << " J1 " << j1);
                // Pass 0, same lane: any block before the previous one.
                const std::uint32_t same = argon2_reference_index(&fill, {0, 0, slice, index}, j1, true);
                ASSERT_LT(same + 1, current);
                // Pass 0, another lane: only its finished segments.
                const std::uint32_t other = argon2_reference_index(&fill, {0, 0, slice, index}, j1, false);
                // Another lane's current slice is still being filled, so only the slices before it
                // count; for slice 2 that is blocks 0 to 31.
                ASSERT_LT(other, slice * seg);
                // Later passes, another lane: never the segment being written.
                const std::uint32_t later = argon2_reference_index(&fill, {1, 0, slice, index}, j1, false);
                ASSERT_FALSE(later >= slice * seg && later < (slice + 1u) * seg);
            }
        }
        // Later passes, same lane: never the current or the previous block.
        for (std::uint8_t slice = 0; slice < 4; ++slice) {
            for (std::uint32_t index = 0; index < seg; ++index) {
                const std::uint32_t current = slice * seg + index;
                // The previous block wraps: for current 0 in a later pass it is block 63, the
                // lane's last, written in the pass before.
                const std::uint32_t previous = (current + fill.lane_length - 1) % fill.lane_length;
                const std::uint32_t ref = argon2_reference_index(&fill, {1, 0, slice, index}, j1, true);
                ASSERT_NE(ref, current);
                ASSERT_NE(ref, previous);
                ASSERT_LT(ref, fill.lane_length);
            }
        }
    }
}

}  // namespace
}  // namespace randomx
