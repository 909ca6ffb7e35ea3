// The published RandomX test vectors, on the interpreted and compiled light machines
// with hardware and table AES, in both versions. They exercise every stage of the engine: Argon2d,
// superscalar programs, dataset items, program generation, execution, final result.
#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "randomx/cache.h"
#include "randomx/cpu.h"
#include "randomx/randomx.h"

namespace {

struct Vector {
    std::string_view key;
    std::string_view input;
    std::string_view v1;
    std::string_view v2;
};

constexpr Vector VECTORS[] = {
    {"test key 000", "This is a test", "639183aae1bf4c9a35884cb46b09cad9175f04efd7684e7262a0ac1c2f0b4e3f",
     "22ec6b861b3eb23686b2efbad69513c967ecfce80983df66c9c5b4fbfb4cdb6f"},
    {"test key 000", "Lorem ipsum dolor sit amet", "300a0adb47603dedb42228ccb2b211104f4da45af709cd7547cd049e9489c969",
     "9e2c772c12fd48f93c14c97fdc89d556264d9100597023f44d9163e279012ecf"},
};

std::string hex(const std::array<std::uint8_t, 32>& bytes) {
    std::string out;
    char digits[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        out += digits;
    }
    return out;
}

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
                EXPECT_EQ(hex(hash), v2 ? vector.v2 : vector.v1);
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
