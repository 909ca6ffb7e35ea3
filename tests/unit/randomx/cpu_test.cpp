/*
 * Tests CpuFeatures, which reads AES, SSSE3 and AVX2 support through a CPUID function that can be
 * injected. A table-driven fake CPUID records each leaf asked for. The first test checks both the
 * decoded flags and that no leaf above the reported highest leaf is queried. The second compares
 * the real probe with the compiler's built-in checks.
 */
#include "randomx/cpu.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace randomx {
namespace {

// A processor that answers CPUID from a table and records the leaves asked.
struct FakeProcessor {
    std::uint32_t highest_leaf = 0;
    std::uint32_t leaf1_ecx = 0;
    std::uint32_t leaf7_ebx = 0;
    std::vector<std::uint32_t> asked;
};
// Global because fake_cpuid is a plain function with no context; each case overwrites it, clearing
// the recorded leaves.
FakeProcessor fake;

CpuidRegisters fake_cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
    fake.asked.push_back(leaf);
    // Every query must use subleaf 0.
    EXPECT_EQ(subleaf, 0u);
    switch (leaf) {
        case 0: return {fake.highest_leaf, 0, 0, 0};
        case 1: return {0, 0, fake.leaf1_ecx, 0};
        case 7: return {0, fake.leaf7_ebx, 0, 0};
        default: return {0, 0, 0, 0};
    }
}

// AES and SSSE3 are bits 25 and 9 of ECX in leaf 1; AVX2 is bit 5 of EBX in leaf 7.
constexpr std::uint32_t AES_BIT = 1u << 25, SSSE3_BIT = 1u << 9, AVX2_BIT = 1u << 5;

TEST(CpuFeatures, ReadsEachFeatureFromItsLeafAndBit) {
    struct Case {
        std::uint32_t highest_leaf, leaf1_ecx, leaf7_ebx;
        bool aes, ssse3, avx2;
        std::vector<std::uint32_t> asked;
    };
    // A highest leaf of 6 still asks leaf 1 but skips leaf 7, so AVX2 stays false even with EBX
    // all ones. The last row sets every other bit, proving each flag reads only its own bit.
    const Case cases[] = {
        {0, ~0u, ~0u, false, false, false, {0}},             // leaves 1 and 7 not offered
        {1, AES_BIT | SSSE3_BIT, ~0u, true, true, false, {0, 1}},
        {6, SSSE3_BIT, ~0u, false, true, false, {0, 1}},     // leaf 7 still not offered
        {7, AES_BIT, AVX2_BIT, true, false, true, {0, 1, 7}},
        {0x16, ~(AES_BIT | SSSE3_BIT), ~AVX2_BIT, false, false, false, {0, 1, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "highest leaf " << c.highest_leaf << " ecx " << c.leaf1_ecx);
        fake = {c.highest_leaf, c.leaf1_ecx, c.leaf7_ebx, {}};
        const CpuFeatures features(&fake_cpuid);
        EXPECT_EQ(features.has_aes(), c.aes);
        EXPECT_EQ(features.has_ssse3(), c.ssse3);
        EXPECT_EQ(features.has_avx2(), c.avx2);
        EXPECT_EQ(fake.asked, c.asked);
    }
}

// Uses the GCC/Clang built-in check as an independent source for the running processor.
TEST(CpuFeatures, AgreesWithTheCompilersProbeOnThisProcessor) {
    const CpuFeatures features;
    EXPECT_EQ(features.has_aes(), __builtin_cpu_supports("aes") != 0);
    EXPECT_EQ(features.has_ssse3(), __builtin_cpu_supports("ssse3") != 0);
    EXPECT_EQ(features.has_avx2(), __builtin_cpu_supports("avx2") != 0);
}

}  // namespace
}  // namespace randomx
