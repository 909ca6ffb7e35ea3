/*
 * Fills a cache for a key: Argon2d stretches the key with the cache's salt across its memory, then
 * a Blake2Generator seeded with the key and nonce 0 yields CACHE_ACCESSES superscalar programs.
 * Every IMUL_RCP immediate is swapped for an index into cache->reciprocals, which holds the
 * reciprocals in program order. init_cache_compile adds JIT code generation after that, and
 * release_cache_memory frees with the allocator named by its template parameter. set_argon_salt
 * replaces the salt and clears state built under the old one.
 */
#include "randomx/cache.h"

#include "randomx/argon2.h"
#include "randomx/blake2_generator.h"
#include "randomx/common.h"
#include "randomx/jit_compiler.h"
#include "randomx/superscalar.h"

namespace randomx {

void init_cache(randomx_cache* cache, const void* key, std::size_t key_size) {
    Argon2Params params{};
    params.password = static_cast<const std::uint8_t*>(key);
    params.password_length = static_cast<std::uint32_t>(key_size);
    params.salt = cache->argon_salt.data();
    params.salt_length = static_cast<std::uint32_t>(cache->argon_salt.size());
    params.passes = ARGON_ITERATIONS;
    params.memory_kib = ARGON_MEMORY;
    params.lanes = ARGON_LANES;
    params.threads = ARGON_THREADS;
    params.version = ARGON_VERSION;

    Argon2Fill fill{};
    fill.memory = reinterpret_cast<Argon2Block*>(cache->memory);
    fill.version = ARGON_VERSION;
    fill.passes = ARGON_ITERATIONS;
    fill.memory_blocks = ARGON_MEMORY;
    // Memory splits into lanes, each lane into ARGON_SYNC_POINTS segments.
    fill.segment_length = ARGON_MEMORY / (ARGON_SYNC_POINTS * ARGON_LANES);
    fill.lane_length = ARGON_MEMORY / ARGON_LANES;
    fill.lanes = ARGON_LANES;
    // No more threads than lanes are used.
    fill.threads = ARGON_THREADS < ARGON_LANES ? ARGON_THREADS : ARGON_LANES;
    fill.type = ARGON2_TYPE_D;
    fill.params = &params;
    fill.segment_fill = cache->argon2_fill;

    // argon2_prepare sets up the fill state before argon2_fill_memory runs.
    argon2_prepare(&fill, &params);
    argon2_fill_memory(&fill);

    // Clearing first makes reciprocal indices start at 0 on every initialisation.
    cache->reciprocals.clear();
    Blake2Generator generator(key, key_size, 0);
    for (std::uint32_t i = 0; i < CACHE_ACCESSES; ++i) {
        SuperscalarProgram& program = cache->programs[i];
        generate_superscalar(program, generator);
        for (std::uint32_t j = 0; j < program.size; ++j) {
            SuperscalarInstruction& instruction = program.instructions[j];
            if (instruction.type() == SuperscalarType::IMUL_RCP) {
                std::uint64_t value = reciprocal(instruction.imm32);
                // Example: the first IMUL_RCP seen gets imm32 0, the next 1, with the value stored
                // at that index.
                instruction.imm32 = static_cast<std::uint32_t>(cache->reciprocals.size());
                cache->reciprocals.push_back(value);
            }
        }
    }
}

void init_cache_compile(randomx_cache* cache, const void* key, std::size_t key_size) {
    init_cache(cache, key, key_size);
    JitCompiler* jit = cache->jit;
    // Code is written only while the JIT buffer is writable and made executable afterwards.
    jit->enable_writing();
    jit->generate_superscalar_hash(cache->programs, cache->reciprocals);
    jit->generate_dataset_init_code();
    jit->enable_execution();
}

template <class Allocator>
void release_cache_memory(randomx_cache* cache) {
    if (cache->memory != nullptr) {
        // The allocator must match the one that allocated the memory, and the size must be
        // CACHE_SIZE.
        Allocator::free_memory(cache->memory, CACHE_SIZE);
        cache->memory = nullptr;
    }
    delete cache->jit;
    cache->jit = nullptr;
}

template void release_cache_memory<AlignedAllocator<64>>(randomx_cache* cache);
template void release_cache_memory<LargePageAllocator>(randomx_cache* cache);

void set_argon_salt(randomx_cache* cache, std::span<const std::uint8_t> salt) {
    cache->argon_salt.assign(salt.begin(), salt.end());
    // Clearing the key and the first program's size leaves nothing that was derived under the old
    // salt.
    cache->key.clear();
    cache->programs[0].size = 0;
}

}  // namespace randomx
