// Engine-wide constants and the plain records that every machine class shares.
#pragma once

#include <cstddef>
#include <cstdint>

namespace randomx {

// This coin's own Argon2 salt: "QuorlanRX" and the byte 0x01, no terminating zero.
inline constexpr std::uint8_t RANDOMX_ARGON_SALT[] = {'Q', 'u', 'o', 'r', 'l', 'a', 'n', 'R', 'X', 0x01};
inline constexpr std::size_t RANDOMX_ARGON_SALT_SIZE = sizeof(RANDOMX_ARGON_SALT);
// The salt of the published test vectors: "RandomX" and the byte 0x03.
inline constexpr std::uint8_t PUBLISHED_ARGON_SALT[] = {'R', 'a', 'n', 'd', 'o', 'm', 'X', 0x03};
inline constexpr std::size_t PUBLISHED_ARGON_SALT_SIZE = sizeof(PUBLISHED_ARGON_SALT);

// Argon2d parameters of the cache.
inline constexpr std::uint32_t ARGON_MEMORY = 262144;  // KiB, one 1024-byte block each
inline constexpr std::uint32_t ARGON_ITERATIONS = 3;
inline constexpr std::uint32_t ARGON_LANES = 1;
inline constexpr std::uint32_t ARGON_THREADS = 1;
inline constexpr std::uint32_t ARGON_VERSION = 0x13;
inline constexpr std::uint32_t ARGON_BLOCK_SIZE = 1024;
inline constexpr std::uint32_t ARGON_SYNC_POINTS = 4;

inline constexpr std::size_t CACHE_SIZE = std::size_t{ARGON_MEMORY} * ARGON_BLOCK_SIZE;  // 256 MiB
inline constexpr std::size_t CACHE_LINE_SIZE = 64;
inline constexpr std::uint32_t CACHE_LINE_COUNT = CACHE_SIZE / CACHE_LINE_SIZE;  // 4194304
inline constexpr std::uint32_t CACHE_ACCESSES = 8;  // superscalar programs per cache

inline constexpr std::size_t SCRATCHPAD_SIZE = 2097152;  // 2 MiB (L3)
inline constexpr std::size_t SCRATCHPAD_L2_SIZE = 262144;
inline constexpr std::size_t SCRATCHPAD_L1_SIZE = 16384;
inline constexpr std::uint32_t SCRATCHPAD_L1_MASK = 0x3FF8;
inline constexpr std::uint32_t SCRATCHPAD_L2_MASK = 0x3FFF8;
inline constexpr std::uint32_t SCRATCHPAD_L3_MASK = 0x1FFFF8;
inline constexpr std::uint32_t SCRATCHPAD_L3_LINE_MASK = 0x1FFFC0;

inline constexpr std::uint64_t DATASET_BASE_SIZE = 2147483648;  // 2 GiB
inline constexpr std::uint32_t DATASET_ADDRESS_MASK = 0x7FFFFFC0;
inline constexpr std::uint32_t DATASET_EXTRA_ITEMS = 524287;
inline constexpr std::uint64_t DATASET_OFFSET_MODULUS = DATASET_EXTRA_ITEMS + 1;  // 524288
inline constexpr std::uint64_t DATASET_ITEM_COUNT = DATASET_BASE_SIZE / CACHE_LINE_SIZE + DATASET_EXTRA_ITEMS;

inline constexpr std::uint32_t PROGRAM_COUNT = 8;           // chained programs per hash
inline constexpr std::uint32_t PROGRAM_ITERATIONS = 2048;
inline constexpr std::uint32_t PROGRAM_SIZE_V1 = 256;       // instructions
inline constexpr std::uint32_t PROGRAM_SIZE_V2 = 384;
inline constexpr std::uint32_t PROGRAM_SIZE_MAX = PROGRAM_SIZE_V2;
inline constexpr std::size_t PROGRAM_ENTROPY_WORDS = 16;
inline constexpr std::size_t INSTRUCTION_SIZE = 8;
inline constexpr std::size_t PROGRAM_BUFFER_SIZE =
    PROGRAM_ENTROPY_WORDS * 8 + PROGRAM_SIZE_MAX * INSTRUCTION_SIZE;  // 3200

inline constexpr std::size_t HASH_SIZE = 32;
inline constexpr std::size_t SEED_SIZE = 64;

inline constexpr std::uint32_t MXCSR_DEFAULT = 0x9FC0;  // nearest, exceptions masked, FTZ and DAZ on

// Superscalar hash parameters.
inline constexpr std::uint32_t SUPERSCALAR_LATENCY = 170;
inline constexpr std::uint32_t SUPERSCALAR_MAX_SIZE = 512;

// The dataset item constants: the multiplier for r0 and the addends XORed into r1..r7.
inline constexpr std::uint64_t SUPERSCALAR_MUL0 = 0x5851f42d4c957f2d;
inline constexpr std::uint64_t SUPERSCALAR_ADD1 = 0x810a978a59f5a1fc;
inline constexpr std::uint64_t SUPERSCALAR_ADD2 = 0xa77099df38c2d846;
inline constexpr std::uint64_t SUPERSCALAR_ADD3 = 0x8126b91cbf22495c;
inline constexpr std::uint64_t SUPERSCALAR_ADD4 = 0x494d2597179f8a62;
inline constexpr std::uint64_t SUPERSCALAR_ADD5 = 0x9237efb9ceaaec0c;
inline constexpr std::uint64_t SUPERSCALAR_ADD6 = 0x2f2a56746ce62d78;
inline constexpr std::uint64_t SUPERSCALAR_ADD7 = 0x84853bf7b62ce54e;

inline constexpr int REGISTERS_COUNT = 8;
inline constexpr int REGISTER_COUNT_FLT = 4;

using int_reg_t = std::uint64_t;

// One floating register: two binary64 values, low half first.
struct alignas(16) fpu_reg_t {
    double lo;
    double hi;
};

// The 256-byte register file: r0..r7, f0..f3, e0..e3, a0..a3.
struct alignas(64) RegisterFile {
    int_reg_t r[REGISTERS_COUNT];
    fpu_reg_t f[REGISTER_COUNT_FLT];
    fpu_reg_t e[REGISTER_COUNT_FLT];
    fpu_reg_t a[REGISTER_COUNT_FLT];
};
static_assert(sizeof(RegisterFile) == 256);

// mx and ma, then the memory pointer; the compiled program routine reads these 16 bytes.
struct MemoryRegisters {
    std::uint32_t mx;
    std::uint32_t ma;
    std::uint8_t* memory;
};
static_assert(sizeof(MemoryRegisters) == 16);

// The program configuration that init_registers derives from the entropy.
struct alignas(16) ProgramConfiguration {
    std::uint64_t eMask[2];
    std::uint32_t readReg0;
    std::uint32_t readReg1;
    std::uint32_t readReg2;
    std::uint32_t readReg3;
};
static_assert(sizeof(ProgramConfiguration) == 32);

// The program buffer: 128 bytes of entropy, then 384 eight-byte instructions (version 1
// uses the first 256). The instruction bytes are read through VmInstruction.
struct alignas(64) ProgramBuffer {
    std::uint64_t entropy[PROGRAM_ENTROPY_WORDS];
    std::uint8_t instructions[PROGRAM_SIZE_MAX * INSTRUCTION_SIZE];
};
static_assert(sizeof(ProgramBuffer) == 3200);

}  // namespace randomx
