/*
 * The library's C entry points. The flag bits choose the machine class, the cache's Argon2 fill
 * routine and allocator, and whether the cache is built for the code generator or the interpreter.
 * The expected order of calls is randomx_cache_new, then randomx_cache_init with a key, then
 * randomx_vm_new on the initialised cache, then randomx_vm_hash. The cache key links these steps:
 * initialisation skips a repeated key, and each machine keeps its own copy. Creation functions
 * catch every exception, free whatever they had built, and return null.
 */
#include "randomx/randomx.h"

#include <xmmintrin.h>

#include <cstring>
#include <new>

#include "randomx/allocator.h"
#include "randomx/blake2b.h"
#include "randomx/cache.h"
#include "randomx/common.h"
#include "randomx/compiled_vm.h"
#include "randomx/cpu.h"
#include "randomx/dataset.h"
#include "randomx/interpreted_vm.h"
#include "randomx/jit_compiler.h"

namespace {

using AlignedMemory = randomx::AlignedAllocator<64>;
using LargePages = randomx::LargePageAllocator;

// The low two flag bits pick the allocator and the AES form: bit 1 large pages, bit 2
// hardware AES (soft AES otherwise).
template <template <class, bool> class Machine>
randomx_vm* new_machine_by_memory_and_aes(randomx_flags flags) {
    // The template's bool argument is true only when the hardware-AES bit is clear, so flags 2
    // give AlignedMemory with false, and flags 3 fall to the default case: large pages with
    // hardware AES.
    switch (flags & 3) {
        case 0: return new Machine<AlignedMemory, true>(flags);
        case 1: return new Machine<LargePages, true>(flags);
        case 2: return new Machine<AlignedMemory, false>(flags);
        default: return new Machine<LargePages, false>(flags);
    }
}

// The same for the compiled classes, whose third argument is the secure page scheme.
template <template <class, bool, bool> class Machine, bool secure>
randomx_vm* new_compiled_machine(randomx_flags flags) {
    switch (flags & 3) {
        case 0: return new Machine<AlignedMemory, true, secure>(flags);
        case 1: return new Machine<LargePages, true, secure>(flags);
        case 2: return new Machine<AlignedMemory, false, secure>(flags);
        default: return new Machine<LargePages, false, secure>(flags);
    }
}

// The class for the low four flag bits (FLAG_SECURE matters only to compiled classes).
randomx_vm* new_machine(randomx_flags flags) {
    const bool full_memory = (flags & FLAG_FULL_MEM) != 0;
    // Without FLAG_JIT the secure bit is never looked at, since only the compiled classes take it.
    if ((flags & FLAG_JIT) == 0) {
        return full_memory ? new_machine_by_memory_and_aes<randomx::InterpretedVm>(flags)
                           : new_machine_by_memory_and_aes<randomx::InterpretedLightVm>(flags);
    }
    if ((flags & FLAG_SECURE) != 0) {
        return full_memory ? new_compiled_machine<randomx::CompiledVm, true>(flags)
                           : new_compiled_machine<randomx::CompiledLightVm, true>(flags);
    }
    return full_memory ? new_compiled_machine<randomx::CompiledVm, false>(flags)
                       : new_compiled_machine<randomx::CompiledLightVm, false>(flags);
}

}  // namespace

namespace randomx {

randomx_flags cpu_flags_for(const CpuFeatures& features) {
    // FLAG_JIT is always set, and only CPU-dependent bits are added; large pages and full memory
    // are left for the caller to request.
    randomx_flags flags = FLAG_JIT;
    if (features.has_aes()) {
        flags |= FLAG_HARD_AES;
    }
    if (features.has_avx2()) {
        flags |= FLAG_ARGON2_AVX2;
    }
    if (features.has_ssse3()) {
        flags |= FLAG_ARGON2_SSSE3;
    }
    return flags;
}

}  // namespace randomx

randomx_flags randomx_cpu_flags() {
    return randomx::cpu_flags_for(randomx::CpuFeatures());
}

randomx_cache* randomx_cache_new(randomx_flags flags) {
    randomx_cache* cache = nullptr;
    try {
        cache = new randomx_cache();
        // AVX2 is checked before SSSE3, so when both bits are set the AVX2 fill wins.
        if ((flags & FLAG_ARGON2_AVX2) != 0) {
            cache->argon2_fill = randomx::avx2_segment_fill();
        } else if ((flags & FLAG_ARGON2_SSSE3) != 0) {
            cache->argon2_fill = randomx::ssse3_segment_fill();
        } else {
            cache->argon2_fill = &randomx::argon2_fill_segment;
        }
        cache->argon_salt.assign(std::begin(randomx::RANDOMX_ARGON_SALT), std::end(randomx::RANDOMX_ARGON_SALT));
        if ((flags & FLAG_LARGE_PAGES) != 0) {
            // release is set before the allocation, so the catch below hands a half-built cache to
            // randomx_cache_free with its release routine already in place.
            cache->release = &randomx::release_cache_memory<LargePages>;
            cache->memory = static_cast<std::uint8_t*>(LargePages::alloc_memory(randomx::CACHE_SIZE));
        } else {
            cache->release = &randomx::release_cache_memory<AlignedMemory>;
            cache->memory = static_cast<std::uint8_t*>(AlignedMemory::alloc_memory(randomx::CACHE_SIZE));
        }
        if ((flags & FLAG_JIT) != 0) {
            cache->initialize = &randomx::init_cache_compile;
            // dataset_init points at offset 0 of this compiler's buffer, which is where
            // generate_dataset_init_code writes the dataset-init routine.
            cache->jit = new randomx::JitCompiler();
            cache->dataset_init = cache->jit->dataset_init_routine();
        } else {
            cache->initialize = &randomx::init_cache;
            cache->dataset_init = &randomx::init_dataset;
        }
        return cache;
    } catch (...) {
        // randomx_cache_free accepts the partly built cache, including a null one when new itself
        // threw.
        randomx_cache_free(cache);
        return nullptr;
    }
}

void randomx_cache_init(randomx_cache* cache, const void* key, std::size_t key_size) {
    const auto* key_bytes = static_cast<const std::uint8_t*>(key);
    try {
        // The key is copied first so it can be compared with the stored one; an initialised cache
        // given the same bytes again is left unchanged.
        std::vector<std::uint8_t> new_key(key_bytes, key_bytes + key_size);
        if (cache->is_initialized() && new_key == cache->key) {
            return;
        }
        cache->initialize(cache, key, key_size);
        // The key is stored only after initialize returns, so a cache whose initialisation threw
        // never matches a later call with the same key.
        cache->key = std::move(new_key);
    } catch (...) {
        // A half-built cache must not be used: leave it uninitialised so that
        // randomx_vm_new refuses it and the caller sees a failure.
        cache->programs[0].size = 0;
        cache->key.clear();
    }
}

void randomx_cache_free(randomx_cache* cache) {
    if (cache == nullptr) {
        return;
    }
    if (cache->release != nullptr) {
        cache->release(cache);
    }
    delete cache;
}

void randomx_dataset_free(randomx_dataset* dataset) {
    if (dataset == nullptr) {
        return;
    }
    if (dataset->release != nullptr) {
        dataset->release(dataset);
    }
    delete dataset;
}

randomx_vm* randomx_vm_new(randomx_flags flags, randomx_cache* cache, randomx_dataset* dataset) {
    randomx_vm* machine = nullptr;
    try {
        // A null cache is accepted, for example for a full-memory machine that only gets a
        // dataset.
        if (cache != nullptr && !cache->is_initialized()) {
            return nullptr;
        }
        // The machine's operator new takes 64-byte aligned memory and gives it back
        // should the constructor throw.
        machine = new_machine(flags);
        if (machine == nullptr) {
            return nullptr;
        }
        if (cache != nullptr) {
            machine->set_cache(cache);
            machine->cache_key = cache->key;
        }
        if (dataset != nullptr) {
            machine->set_dataset(dataset);
        }
        // The scratchpad is allocated last; if this throws, the catch deletes the machine that was
        // already bound to the cache and dataset.
        machine->allocate_scratchpad();
        return machine;
    } catch (...) {
        delete machine;
        return nullptr;
    }
}

void randomx_vm_free(randomx_vm* machine) {
    delete machine;
}

void randomx_vm_hash(randomx_vm* machine, const void* input, std::size_t input_size, void* output) {
    // MXCSR is saved because programs change the rounding mode; it is restored after both the
    // normal path and the failure path.
    const unsigned int caller_mxcsr = _mm_getcsr();
    try {
        alignas(16) std::uint64_t seed[8];
        randomx::blake2b_hash(seed, sizeof(seed), input, input_size);
        machine->init_scratchpad(seed);
        randomx_vm::reset_rounding_mode();
        // Every run but the last reseeds the next program with Blake2b of the register file. With
        // a PROGRAM_COUNT of 8, seven runs reseed and the eighth feeds final_result.
        for (std::uint32_t chain = 0; chain < randomx::PROGRAM_COUNT - 1; ++chain) {
            machine->run_program(seed);
            randomx::blake2b_hash(seed, sizeof(seed), &machine->registers, sizeof(machine->registers));
        }
        machine->run_program(seed);
        machine->final_result(output, randomx::HASH_SIZE);
    } catch (...) {
        // No failure result here: an all-zero hash is what the wrapper reports as empty.
        std::memset(output, 0, randomx::HASH_SIZE);
    }
    _mm_setcsr(caller_mxcsr);
}

void randomx_commitment(const void* input, std::size_t input_size, const void* hash, void* output) {
    randomx::Blake2bState state;
    // The commitment is Blake2b of HASH_SIZE bytes over the input followed by the hash.
    randomx::blake2b_begin(&state, randomx::HASH_SIZE);
    randomx::blake2b_add(&state, input, input_size);
    randomx::blake2b_add(&state, hash, randomx::HASH_SIZE);
    randomx::blake2b_end(&state, output, randomx::HASH_SIZE);
}
