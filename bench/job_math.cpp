// Block assembly and template validation for a template of 5,000 transactions.
#include <benchmark/benchmark.h>

#include "job/header.h"
#include "job/validate.h"

namespace {

// Transaction i carries 250 + i % 200 bytes, each equal to i's low byte. Its hash repeats the four
// low bytes of i; for i = 300 (0x12C) that is 2c 01 00 00 over and over.
qb::BlockTemplate large_template(std::size_t transactions) {
    qb::BlockTemplate t;
    t.version = 4;
    t.coinbasetxn.data.assign(250, 0x01);
    t.coinbasetxn.hash.fill(0x02);
    for (std::size_t i = 0; i < transactions; ++i) {
        qb::TransactionTemplate tx;
        tx.data.assign(250 + i % 200, static_cast<std::uint8_t>(i));
        for (std::size_t b = 0; b < tx.hash.size(); ++b) tx.hash[b] = static_cast<std::uint8_t>(i >> (b % 4 * 8));
        t.transactions.push_back(std::move(tx));
    }
    // The default root is computed from this template's own leaves, so it matches its
    // transactions.
    t.defaultroots.merkleroot = qb::merkle_root(qb::merkle_leaves(t));
    t.bits = 0x1f07ffff;
    // This equals the target the compact bits encode: mantissa 0x07ffff shifted left by 8 × (0x1f
    // − 3) = 224 bits.
    t.target = qb::U256(0x7ffff) << 224;
    t.mintime = 1;
    t.curtime = 2;
    t.maxtime = 3;
    t.sizelimit = 10'000'000;
    return t;
}

void BM_AssembleBlock(benchmark::State& state) {
    const qb::BlockTemplate t = large_template(static_cast<std::size_t>(state.range(0)));
    // The header is built once, outside the timed loop, and dereferenced unchecked.
    const qb::HeaderBlob blob = *qb::header_blob(t, qb::NonceTail{});
    for (auto _ : state) {
        auto block = qb::assemble_block(blob, t);
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    // Bytes processed counts the whole block, as block_size reports it, for each assembly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * qb::block_size(t)));
}
BENCHMARK(BM_AssembleBlock)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_ValidateTemplate(benchmark::State& state) {
    const qb::BlockTemplate t = large_template(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto target = qb::validate_template(t, qb::Network::Mainnet);
        if (!target) state.SkipWithError("the benchmark template does not validate");
        benchmark::DoNotOptimize(target);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ValidateTemplate)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
