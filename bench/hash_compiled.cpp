// Light-mode hashing on the compiled and the interpreted machines (versions 1 and 2),
// the serial memory floor beside the compiled hash, program generation, superscalar
// hash generation, dataset items compiled and portable, and building a cache with its
// code.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "randomx/aes.h"
#include "randomx/common.h"
#include "randomx/dataset.h"
#include "randomx/jit_compiler.h"
#include "randomx/randomx.h"
#include "randomx/vm_base.h"
#include "pointer_chase.h"

namespace {

// One cache for all the hashing benchmarks, with this processor's flags.
randomx_cache* shared_cache() {
    static randomx_cache* cache = [] {
        randomx_cache* made = randomx_cache_new(randomx_cpu_flags());
        const char key[] = "benchmark key";
        randomx_cache_init(made, key, sizeof(key) - 1);
        return made;
    }();
    return cache;
}

bench::PointerChase& shared_chase() {
    static bench::PointerChase chase;
    return chase;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The floor alone: one pointer chase of a hash's worth of cache reads per iteration.
void BM_PointerChaseFloor(benchmark::State& state) {
    bench::PointerChase& chase = shared_chase();
    for (auto _ : state) {
        chase.run();
        benchmark::DoNotOptimize(chase.where());
    }
}
BENCHMARK(BM_PointerChaseFloor)->Unit(benchmark::kMillisecond);

// Light hashes of 76-byte inputs with a new nonce each. The compiled hash gets the floor
// measured beside it, one chase after every hash, so that both see the same load on the
// machine: it reports the medians in milliseconds and their ratio (hash per floor). The
// chases are left out of the benchmark's own time.
void light_hash(benchmark::State& state, bool compiled, bool v2) {
    randomx_flags flags = randomx_cpu_flags() & FLAG_HARD_AES;
    if (compiled) flags |= FLAG_JIT;
    if (v2) flags |= FLAG_V2;
    randomx_vm* vm = randomx_vm_new(flags, shared_cache(), nullptr);
    if (vm == nullptr) {
        state.SkipWithError("no machine");
        return;
    }
    bench::PointerChase* chase = compiled ? &shared_chase() : nullptr;
    std::vector<double> hashes;
    std::vector<double> floors;
    std::uint8_t input[76] = {};
    std::uint8_t hash[32];
    std::uint32_t nonce = 0;
    for (auto _ : state) {
        std::memcpy(input + 39, &nonce, sizeof(nonce));
        ++nonce;
        const auto begin = std::chrono::steady_clock::now();
        randomx_vm_hash(vm, input, sizeof(input), hash);
        benchmark::DoNotOptimize(hash);
        if (chase != nullptr) {
            hashes.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
            state.PauseTiming();
            floors.push_back(chase->timed_run());
            benchmark::DoNotOptimize(chase->where());
            state.ResumeTiming();
        }
    }
    randomx_vm_free(vm);
    if (chase != nullptr) {
        const double hash_median = median(hashes);
        const double floor_median = median(floors);
        state.counters["hash_ms"] = hash_median * 1e3;
        state.counters["floor_ms"] = floor_median * 1e3;
        state.counters["per_floor"] = hash_median / floor_median;
    }
}

void BM_LightHashCompiledV1(benchmark::State& state) { light_hash(state, true, false); }
void BM_LightHashCompiledV2(benchmark::State& state) { light_hash(state, true, true); }
void BM_LightHashInterpretedV1(benchmark::State& state) { light_hash(state, false, false); }
void BM_LightHashInterpretedV2(benchmark::State& state) { light_hash(state, false, true); }
BENCHMARK(BM_LightHashCompiledV1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LightHashCompiledV2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LightHashInterpretedV1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LightHashInterpretedV2)->Unit(benchmark::kMillisecond);

// Arguments: version 2 (0/1), hardware AES (0/1).
void BM_ProgramGeneration(benchmark::State& state) {
    const bool v2 = state.range(0) != 0;
    const bool hard_aes = state.range(1) != 0;
    randomx::JitCompiler jit;
    jit.flags = (v2 ? FLAG_V2 : FLAG_DEFAULT) | (hard_aes ? FLAG_HARD_AES : FLAG_DEFAULT);
    alignas(64) randomx::ProgramBuffer programs[8];
    alignas(64) randomx::ProgramConfiguration config{};
    for (int i = 0; i < 8; ++i) {
        std::uint8_t seed[64] = {static_cast<std::uint8_t>(i)};
        randomx::aes_generator_4r_soft(seed, sizeof(programs[i]), &programs[i]);
    }
    std::size_t index = 0;
    for (auto _ : state) {
        jit.generate_program_light(programs[index++ % 8], config, 0);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ProgramGeneration)->Args({0, 1})->Args({1, 1})->Args({1, 0})->Unit(benchmark::kMicrosecond);

void BM_SuperscalarHashGeneration(benchmark::State& state) {
    randomx_cache* cache = shared_cache();
    randomx::JitCompiler jit;
    for (auto _ : state) {
        jit.generate_superscalar_hash(cache->programs, cache->reciprocals);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SuperscalarHashGeneration)->Unit(benchmark::kMicrosecond);

// One dataset item at scattered item numbers: the compiled superscalar hash (through the
// cache's dataset-init code) and the portable one.
void dataset_item(benchmark::State& state, bool compiled) {
    randomx_cache* cache = shared_cache();
    std::uint8_t item[64];
    std::uint32_t number = 1;
    for (auto _ : state) {
        number = number * 1664525u + 1013904223u;
        const std::uint32_t n = number % static_cast<std::uint32_t>(randomx::DATASET_ITEM_COUNT);
        if (compiled) {
            cache->dataset_init(cache, item, n, n + 1);
        } else {
            randomx::init_dataset_item(cache, item, n);
        }
        benchmark::DoNotOptimize(item);
    }
}
void BM_DatasetItemCompiled(benchmark::State& state) { dataset_item(state, true); }
void BM_DatasetItemPortable(benchmark::State& state) { dataset_item(state, false); }
BENCHMARK(BM_DatasetItemCompiled)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DatasetItemPortable)->Unit(benchmark::kMicrosecond);

// The whole cache: Argon2d fill, superscalar programs and their compiled code.
void BM_CacheBuildWithJit(benchmark::State& state) {
    randomx_cache* cache = randomx_cache_new(randomx_cpu_flags());
    std::uint32_t counter = 0;
    for (auto _ : state) {
        const std::string key = "cache key " + std::to_string(counter++);
        randomx_cache_init(cache, key.data(), key.size());
        benchmark::DoNotOptimize(cache->memory);
    }
    randomx_cache_free(cache);
}
BENCHMARK(BM_CacheBuildWithJit)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
