// The published RandomX test vectors, on the interpreted and compiled light machines
// with hardware and table AES, in both versions. They exercise every stage of the engine: Argon2d,
// superscalar programs, dataset items, program generation, execution, final result.
#include <array>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/hex.h"
#include "published_vectors.h"
#include "randomx/cache.h"
#include "randomx/cpu.h"
#include "randomx/randomx.h"

namespace {

using randomx::testing::VECTORS;

class PublishedVectors : public ::testing::Test {
protected:
    // One cache for the whole suite: building it is the slow part.
    static void SetUpTestSuite() {
        const randomx_flags argon = randomx_cpu_flags() & (FLAG_ARGON2_SSSE3 | FLAG_ARGON2_AVX2);
        cache = randomx_cache_new(argon);
        ASSERT_NE(cache, nullptr);
        randomx::set_argon_salt(cache, randomx::PUBLISHED_ARGON_SALT);
        randomx_cache_init(cache, VECTORS[0].key.data(), VECTORS[0].key.size());
    }
    static void TearDownTestSuite() {
        randomx_cache_free(cache);
        cache = nullptr;
    }

    static void check(randomx_flags flags) {
        for (bool v2 : {false, true}) {
            randomx_vm* vm = randomx_vm_new(v2 ? flags | FLAG_V2 : flags, cache, nullptr);
            ASSERT_NE(vm, nullptr);
            for (const auto& vector : VECTORS) {
                SCOPED_TRACE(std::string(v2 ? "version 2: " : "version 1: ") + std::string(vector.input));
                std::array<std::uint8_t, 32> hash{};
                randomx_vm_hash(vm, vector.input.data(), vector.input.size(), hash.data());
                EXPECT_EQ(qb::bytes_hex(hash), v2 ? vector.v2 : vector.v1);
            }
            randomx_vm_free(vm);
        }
    }

    static inline randomx_cache* cache = nullptr;
};

TEST_F(PublishedVectors, InterpretedLightTableAes) { check(FLAG_DEFAULT); }

TEST_F(PublishedVectors, InterpretedLightHardwareAes) {
    if (!randomx::CpuFeatures().has_aes()) {
        GTEST_SKIP() << "no AES instructions on this processor";
    }
    check(FLAG_HARD_AES);
}

// The machines the bridge runs: compiled light machines, which must agree bit for bit.
TEST_F(PublishedVectors, CompiledLightTableAes) { check(FLAG_JIT); }

TEST_F(PublishedVectors, CompiledLightHardwareAes) {
    if (!randomx::CpuFeatures().has_aes()) {
        GTEST_SKIP() << "no AES instructions on this processor";
    }
    check(FLAG_JIT | FLAG_HARD_AES);
}

}  // namespace
