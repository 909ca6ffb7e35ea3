// The engine's flag word and its cache and dataset records: what the engine's own
// headers share. The C-level interface (randomx/randomx.h) sits on top of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "randomx/argon2.h"
#include "randomx/superscalar.h"

enum randomx_flags : std::uint32_t {
    FLAG_DEFAULT = 0,
    FLAG_LARGE_PAGES = 1,
    FLAG_HARD_AES = 2,
    FLAG_FULL_MEM = 4,
    FLAG_JIT = 8,
    FLAG_SECURE = 16,
    FLAG_ARGON2_SSSE3 = 32,
    FLAG_ARGON2_AVX2 = 64,
    FLAG_V2 = 128,
};

constexpr randomx_flags operator|(randomx_flags a, randomx_flags b) {
    return static_cast<randomx_flags>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr randomx_flags operator&(randomx_flags a, randomx_flags b) {
    return static_cast<randomx_flags>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}
constexpr randomx_flags operator~(randomx_flags a) {
    return static_cast<randomx_flags>(~static_cast<std::uint32_t>(a));
}
constexpr randomx_flags& operator|=(randomx_flags& a, randomx_flags b) { return a = a | b; }
constexpr randomx_flags& operator&=(randomx_flags& a, randomx_flags b) { return a = a & b; }

namespace randomx {
class JitCompiler;
}
struct randomx_cache;

using randomx_cache_release_fn = void (*)(randomx_cache* cache);
using randomx_cache_init_fn = void (*)(randomx_cache* cache, const void* key, std::size_t key_size);
using randomx_dataset_init_fn = void (*)(randomx_cache* cache, std::uint8_t* output,
                                         std::uint32_t start_item, std::uint32_t end_item);

struct randomx_cache {
    std::uint8_t* memory = nullptr;                 // 256 MiB, 64-byte aligned
    randomx_cache_release_fn release = nullptr;     // frees memory and jit
    randomx::JitCompiler* jit = nullptr;            // only with FLAG_JIT
    randomx_cache_init_fn initialize = nullptr;     // init_cache or init_cache_compile
    randomx_dataset_init_fn dataset_init = nullptr;
    randomx::SuperscalarProgram programs[randomx::CACHE_ACCESSES]{};
    std::vector<std::uint64_t> reciprocals;         // IMUL_RCP reciprocals, in program order
    std::vector<std::uint8_t> key;                  // the key of the last initialisation
    randomx::Argon2SegmentFill argon2_fill = nullptr;
    // The Argon2 salt the next initialisation uses: this coin's salt unless a test or
    // tool sets another with randomx::set_argon_salt.
    std::vector<std::uint8_t> argon_salt;

    bool is_initialized() const { return programs[0].size != 0; }
};

struct randomx_dataset;
using randomx_dataset_release_fn = void (*)(randomx_dataset* dataset);

struct randomx_dataset {
    std::uint8_t* memory = nullptr;
    randomx_dataset_release_fn release = nullptr;
};
