// The AES fill and hash of one 2 MiB scratchpad, per form.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "randomx/aes.h"
#include "randomx/cpu.h"

namespace {

using namespace randomx;

// Bytes per scratchpad (2 MiB); each scratchpad benchmark fills or hashes this many bytes per
// iteration and reports them as bytes processed.
constexpr std::size_t SCRATCHPAD = 2097152;

// Returns true, after marking the run skipped with an error, only for the hardware form on a
// processor without AES; the table form always runs.
bool skip_without_aes_ni(benchmark::State& state, bool soft) {
    if (soft || CpuFeatures().has_aes()) return false;
    state.SkipWithError("the processor has no AES-NI");
    return true;
}

template <bool Soft>
void BM_ScratchpadFill(benchmark::State& state) {
    if (skip_without_aes_ni(state, Soft)) return;
    // The seed is 64 bytes of 1, so every iteration generates from the same input into the same
    // pad.
    std::vector<std::uint8_t> pad(SCRATCHPAD), seed(64, 1);
    for (auto _ : state) {
        AesGenerator1R<Soft>(seed.data(), pad.size(), pad.data());
        // Marks the pad as used, so the compiler cannot drop a fill whose output is never read.
        benchmark::DoNotOptimize(pad.data());
    }
    // Lets the library print throughput, for example 1000 iterations in one second give 2097152000
    // bytes per second.
    state.SetBytesProcessed(state.iterations() * std::int64_t{SCRATCHPAD});
}

template <bool Soft>
void BM_ScratchpadHash(benchmark::State& state) {
    if (skip_without_aes_ni(state, Soft)) return;
    // The pad starts as all 3s; the hash only needs fixed input of the full size.
    std::vector<std::uint8_t> pad(SCRATCHPAD, 3);
    std::uint8_t hash[64];
    for (auto _ : state) {
        AesHash1R<Soft>(pad.data(), pad.size(), hash);
        benchmark::DoNotOptimize(hash);
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t{SCRATCHPAD});
}

template <bool Soft>
void BM_ScratchpadHashAndFill(benchmark::State& state) {
    if (skip_without_aes_ni(state, Soft)) return;
    std::vector<std::uint8_t> pad(SCRATCHPAD, 3), seed(64, 1);
    std::uint8_t hash[64];
    for (auto _ : state) {
        aes_hash_and_fill_1r<Soft>(pad.data(), pad.size(), hash, seed.data());
        benchmark::DoNotOptimize(hash);
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t{SCRATCHPAD});
}

template <bool Soft>
void BM_ProgramBuffer(benchmark::State& state) {
    if (skip_without_aes_ni(state, Soft)) return;
    // A 3200-byte buffer from the four-round generator, so its throughput is reported per 3200
    // bytes rather than per scratchpad.
    std::vector<std::uint8_t> buffer(3200), seed(64, 1);
    for (auto _ : state) {
        AesGenerator4R<Soft>(seed.data(), buffer.size(), buffer.data());
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t{3200});
}

// Each benchmark is registered twice: the false instantiation is named hardware and the true one
// table, with times shown in microseconds.
BENCHMARK(BM_ScratchpadFill<false>)->Name("ScratchpadFill/hardware")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScratchpadFill<true>)->Name("ScratchpadFill/table")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScratchpadHash<false>)->Name("ScratchpadHash/hardware")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScratchpadHash<true>)->Name("ScratchpadHash/table")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScratchpadHashAndFill<false>)->Name("ScratchpadHashAndFill/hardware")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScratchpadHashAndFill<true>)->Name("ScratchpadHashAndFill/table")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProgramBuffer<false>)->Name("ProgramBuffer/hardware")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProgramBuffer<true>)->Name("ProgramBuffer/table")->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main, so this file builds into its own benchmark program.
BENCHMARK_MAIN();
