// One light-mode hash on the interpreted machine, versions 1 and 2, hardware and table
// AES. The cache is built once, outside the timed loops.
#include <cstdint>
#include <cstring>

#include <benchmark/benchmark.h>

#include "randomx/cpu.h"
#include "randomx/randomx.h"

namespace {

// Built once on first call and shared by every argument pair. Only the Argon2 bits of the detected
// flags are kept, so the cache gets none of the processor's other flags.
randomx_cache* shared_cache() {
    static randomx_cache* cache = [] {
        randomx_cache* c = randomx_cache_new(randomx_cpu_flags() & (FLAG_ARGON2_SSSE3 | FLAG_ARGON2_AVX2));
        const char key[] = "test key 000";
        // `sizeof key - 1` leaves out the terminating zero, so the key is the 12 visible
        // characters.
        randomx_cache_init(c, key, sizeof key - 1);
        return c;
    }();
    return cache;
}

// Arguments: version (1 or 2), hardware AES (1) or table AES (0).
void BM_InterpretedLightHash(benchmark::State& state) {
    // Any version argument other than 2 runs version 1.
    const bool v2 = state.range(0) == 2;
    const bool hard_aes = state.range(1) == 1;
    if (hard_aes && !randomx::CpuFeatures().has_aes()) {
        state.SkipWithError("no AES instructions on this processor");
        return;
    }
    randomx_flags flags = hard_aes ? FLAG_HARD_AES : FLAG_DEFAULT;
    if (v2) flags |= FLAG_V2;
    randomx_vm* vm = randomx_vm_new(flags, shared_cache(), nullptr);
    if (vm == nullptr) {
        state.SkipWithError("could not create the machine");
        return;
    }
    std::uint8_t input[76] = {};
    std::uint8_t hash[32];
    std::uint32_t nonce = 0;
    for (auto _ : state) {
        // The nonce goes into bytes 39 to 42 of the input in native byte order, so each hash has a
        // different input.
        std::memcpy(input + 39, &nonce, sizeof nonce);
        ++nonce;
        randomx_vm_hash(vm, input, sizeof input, hash);
        benchmark::DoNotOptimize(hash);
    }
    // kIsRate divides the iteration count by the elapsed time, giving hashes per second.
    state.counters["hashes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    randomx_vm_free(vm);
}

BENCHMARK(BM_InterpretedLightHash)
    ->ArgNames({"version", "hard_aes"})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
