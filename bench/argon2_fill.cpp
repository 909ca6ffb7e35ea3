// The cache's Argon2d fill (256 MiB, 3 passes, one lane) per segment-fill variant.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "randomx/argon2.h"
#include "randomx/cpu.h"

namespace {

using namespace randomx;

// Block count of the cache; Argon2 blocks are 1 KiB, so this also serves as memory_kib below and
// gives the 256 MiB fill.
constexpr std::uint32_t CACHE_BLOCKS = 262144;
constexpr std::uint32_t PASSES = 3;
constexpr std::uint8_t SALT[10] = {'Q', 'u', 'o', 'r', 'l', 'a', 'n', 'R', 'X', 0x01};
constexpr char KEY[] = "test key 000";

// Lets unique_ptr hand the aligned_alloc memory back to free.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Skips the run with an error, before allocating anything, when available is false.
void fill_cache(benchmark::State& state, Argon2SegmentFill segment_fill, bool available) {
    if (!available) {
        state.SkipWithError("the processor lacks this variant's instructions");
        return;
    }
    std::unique_ptr<Argon2Block[], FreeDeleter> memory(
        static_cast<Argon2Block*>(std::aligned_alloc(64, CACHE_BLOCKS * sizeof(Argon2Block))));
    if (!memory) throw std::bad_alloc();
    std::memset(memory.get(), 0, CACHE_BLOCKS * sizeof(Argon2Block));  // fault the pages in

    Argon2Params params;
    params.password = reinterpret_cast<const std::uint8_t*>(KEY);
    params.password_length = sizeof(KEY) - 1;
    params.salt = SALT;
    params.salt_length = sizeof(SALT);
    params.passes = PASSES;
    params.memory_kib = CACHE_BLOCKS;
    params.lanes = 1;
    params.threads = 1;
    params.version = ARGON2_VERSION_13;

    Argon2Fill fill;
    fill.memory = memory.get();
    fill.version = ARGON2_VERSION_13;
    fill.passes = PASSES;
    fill.memory_blocks = CACHE_BLOCKS;
    // One lane of CACHE_BLOCKS blocks cut into ARGON2_SYNC_POINTS equal segments; with Argon2's
    // four sync points each segment is 65536 blocks.
    fill.segment_length = CACHE_BLOCKS / ARGON2_SYNC_POINTS;
    fill.lane_length = CACHE_BLOCKS;
    fill.lanes = 1;
    fill.threads = 1;
    fill.params = &params;
    fill.segment_fill = segment_fill;

    for (auto _ : state) {
        // Preparation is repeated inside the loop, so its cost is part of every timed fill.
        argon2_prepare(&fill, &params);
        argon2_fill_memory(&fill);
        // Makes the fill's writes count as observable, so they cannot be optimised away.
        benchmark::ClobberMemory();
    }
    // Seconds per fill, and the bytes written by the fill (every block once per pass)
    // per second in decimal gigabytes.
    const double bytes = double{PASSES} * CACHE_BLOCKS * ARGON2_BLOCK_SIZE;
    // An inverted rate turns iterations per second into seconds per iteration, for example 4 fills
    // in 2 s report 0.5.
    state.counters["seconds"] = benchmark::Counter(
        double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // As a rate this divides the total decimal gigabytes written by the elapsed time, giving
    // gigabytes per second.
    state.counters["GB"] =
        benchmark::Counter(bytes * double(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}

// Probed once at start; the SSSE3 and AVX2 benchmarks use it to decide whether to skip.
const CpuFeatures cpu;

void BM_CacheFillPortable(benchmark::State& state) { fill_cache(state, &argon2_fill_segment, true); }
void BM_CacheFillSsse3(benchmark::State& state) {
    fill_cache(state, ssse3_segment_fill(), cpu.has_ssse3());
}
void BM_CacheFillAvx2(benchmark::State& state) {
    fill_cache(state, avx2_segment_fill(), cpu.has_avx2());
}

// Real time in milliseconds, with at least two seconds of measurement per variant.
BENCHMARK(BM_CacheFillPortable)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CacheFillSsse3)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CacheFillAvx2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
