// The processor features that the engine dispatches on, read once by CPUID.
#pragma once

#include <array>
#include <cstdint>

namespace randomx {

// EAX, EBX, ECX, EDX of one CPUID query.
using CpuidRegisters = std::array<std::uint32_t, 4>;
using CpuidFunction = CpuidRegisters (*)(std::uint32_t leaf, std::uint32_t subleaf);

// The processor's own CPUID instruction.
CpuidRegisters read_cpuid(std::uint32_t leaf, std::uint32_t subleaf);

class CpuFeatures {
public:
    CpuFeatures() : CpuFeatures(&read_cpuid) {}
    // Leaves 1 and 7 are asked only when leaf 0 reports them.
    explicit CpuFeatures(CpuidFunction cpuid);

    bool has_aes() const { return aes_; }
    bool has_ssse3() const { return ssse3_; }
    bool has_avx2() const { return avx2_; }

private:
    bool aes_ = false;
    bool ssse3_ = false;
    bool avx2_ = false;
};

}  // namespace randomx
