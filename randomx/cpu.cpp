/*
 * Reads feature bits through a replaceable CPUID function: AES and SSSE3 from leaf 1 ECX, AVX2
 * from leaf 7 EBX.
 */
#include "randomx/cpu.h"

#include <cpuid.h>

namespace randomx {

CpuidRegisters read_cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(leaf, subleaf, a, b, c, d);
    return {a, b, c, d};
}

CpuFeatures::CpuFeatures(CpuidFunction cpuid) {
    const std::uint32_t highest_leaf = cpuid(0, 0)[0];
    if (highest_leaf >= 1) {
        const std::uint32_t ecx = cpuid(1, 0)[2];
        // ECX bit 25 is AES and bit 9 is SSSE3.
        aes_ = (ecx >> 25) & 1;
        ssse3_ = (ecx >> 9) & 1;
    }
    if (highest_leaf >= 7) {
        const std::uint32_t ebx = cpuid(7, 0)[1];
        // EBX bit 5 is AVX2.
        avx2_ = (ebx >> 5) & 1;
    }
}

}  // namespace randomx
