// Building a cache (Argon2d fill, superscalar programs, compiled hash when the flags ask
// for it), generating the eight superscalar programs alone, and one portable dataset item.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "randomx/blake2_generator.h"
#include "randomx/cpu.h"
#include "randomx/dataset.h"
#include "randomx/randomx.h"
#include "randomx/superscalar.h"

namespace {

// Lets unique_ptr release the cache through randomx_cache_free.
struct CacheDeleter {
    void operator()(randomx_cache* cache) const { randomx_cache_free(cache); }
};
using CachePtr = std::unique_ptr<randomx_cache, CacheDeleter>;

// Times randomx_cache_init under one set of flags, skipping the run with an error when available
// is false or randomx_cache_new returns null.
void cache_build(benchmark::State& state, randomx_flags flags, bool available) {
    if (!available) {
        state.SkipWithError("the processor lacks this fill's instructions");
        return;
    }
    CachePtr cache(randomx_cache_new(flags));
    if (cache == nullptr) {
        state.SkipWithError("no cache");
        return;
    }
    // Makes each key distinct: round 0 gives "bench key 0", round 1 "bench key 1".
    std::uint32_t round = 0;
    for (auto _ : state) {
        // A new key every time, so that every initialisation rebuilds.
        std::string key = "bench key " + std::to_string(round++);
        randomx_cache_init(cache.get(), key.data(), key.size());
        // Reading the first cache entry keeps the initialisation from being optimised away.
        benchmark::DoNotOptimize(cache->memory[0]);
    }
    // Counts three times CACHE_SIZE per build, so the reported throughput covers three passes over
    // the cache.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3 * randomx::CACHE_SIZE);
}

// Probed once; the SSSE3 and AVX2 builds are skipped when it reports their instructions missing.
const randomx::CpuFeatures cpu;

void BM_CacheBuildPortable(benchmark::State& state) { cache_build(state, FLAG_DEFAULT, true); }
void BM_CacheBuildSsse3(benchmark::State& state) { cache_build(state, FLAG_ARGON2_SSSE3, cpu.has_ssse3()); }
void BM_CacheBuildAvx2(benchmark::State& state) { cache_build(state, FLAG_ARGON2_AVX2, cpu.has_avx2()); }
// What the bridge builds: the processor's flags, with the compiled superscalar hash.
void BM_CacheBuildRecommended(benchmark::State& state) { cache_build(state, randomx_cpu_flags(), true); }
// Fixed iteration counts because each iteration is a whole cache build: two for the portable fill,
// three for the others.
BENCHMARK(BM_CacheBuildPortable)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CacheBuildSsse3)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CacheBuildAvx2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CacheBuildRecommended)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SuperscalarGeneration(benchmark::State& state) {
    // One program slot per cache access, overwritten by every iteration.
    auto programs = std::make_unique<randomx::SuperscalarProgram[]>(randomx::CACHE_ACCESSES);
    std::uint32_t round = 0;
    std::uint64_t instructions = 0;
    for (auto _ : state) {
        std::string key = "bench key " + std::to_string(round++);
        // A fresh generator seeded from each new key, so every round generates a different set of
        // programs.
        randomx::Blake2Generator generator(key.data(), key.size(), 0);
        for (std::uint32_t i = 0; i < randomx::CACHE_ACCESSES; ++i) {
            randomx::generate_superscalar(programs[i], generator);
            // Sums instruction counts over all programs and iterations; the counter below divides
            // by iterations, giving the average per key.
            instructions += programs[i].size;
        }
        // Reading programs[7] marks the generated programs as used.
        benchmark::DoNotOptimize(programs[7].address_register);
    }
    state.counters["instructions"] = benchmark::Counter(
        static_cast<double>(instructions) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SuperscalarGeneration)->Unit(benchmark::kMicrosecond);

void BM_DatasetItemPortable(benchmark::State& state) {
    // Built with the processor's flags and initialised once, outside the loop, so only item
    // generation is timed.
    CachePtr cache(randomx_cache_new(randomx_cpu_flags()));
    if (cache == nullptr) {
        state.SkipWithError("no cache");
        return;
    }
    randomx_cache_init(cache.get(), "test key 000", 12);
    std::uint8_t item[64];
    std::uint64_t number = 0;
    for (auto _ : state) {
        // Derives one 64-byte item numbered number from the cache into item.
        randomx::init_dataset_item(cache.get(), item, number);
        number += 0x9E3779B1;  // spread the reads over the cache
        benchmark::DoNotOptimize(item[0]);
    }
}
BENCHMARK(BM_DatasetItemPortable)->Unit(benchmark::kNanosecond);

}  // namespace
BENCHMARK_MAIN();
