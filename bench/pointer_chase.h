// The serial memory floor of a light hash: as many dependent random 64-byte reads as a
// hash makes from its cache (131072), over a buffer as large as the cache (256 MiB) and
// on the same memory (transparent huge pages). Each read's address comes from the line
// read before, so no two are ever in flight together.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "randomx/allocator.h"
#include "randomx/common.h"

namespace bench {

class PointerChase {
public:
    static constexpr std::size_t BUFFER_SIZE = randomx::CACHE_SIZE;
    static constexpr std::size_t LINES = BUFFER_SIZE / 64;
    static constexpr std::size_t READS = randomx::CACHE_ACCESSES * randomx::PROGRAM_ITERATIONS * randomx::PROGRAM_COUNT;

    // Links every line into one random cycle (Sattolo's shuffle): each line's first
    // qword names the next line, the other seven are zero.
    PointerChase() : lines(static_cast<Line*>(Allocator::alloc_memory(BUFFER_SIZE))) {
        std::memset(lines, 0, BUFFER_SIZE);
        std::vector<std::uint32_t> order(LINES);
        std::iota(order.begin(), order.end(), 0u);
        std::mt19937_64 random(20261215);
        for (std::size_t i = LINES - 1; i > 0; --i) {
            std::uniform_int_distribution<std::size_t> pick(0, i - 1);
            std::swap(order[i], order[pick(random)]);
        }
        for (std::size_t i = 0; i < LINES; ++i) {
            lines[order[i]].words[0] = order[(i + 1) % LINES];
        }
    }
    ~PointerChase() { Allocator::free_memory(lines, BUFFER_SIZE); }
    PointerChase(const PointerChase&) = delete;
    PointerChase& operator=(const PointerChase&) = delete;

    // One floor's worth of reads, going on from where the last call stopped; the whole
    // line takes part in the next address.
    void run() {
        std::uint64_t at = position;
        for (std::size_t i = 0; i < READS; ++i) {
            const Line& line = lines[at];
            std::uint64_t next = 0;
            for (std::uint64_t word : line.words) {
                next ^= word;
            }
            at = next;
        }
        position = at;
    }

    // Seconds taken by one run().
    double timed_run() {
        const auto begin = std::chrono::steady_clock::now();
        run();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }

    std::uint64_t where() const { return position; }

private:
    using Allocator = randomx::AlignedAllocator<64>;
    struct alignas(64) Line {
        std::uint64_t words[8];
    };

    Line* lines;
    std::uint64_t position = 0;
};

}  // namespace bench
