// Generated code against the interpreter, bit for bit: whole hashes over random keys
// and inputs, random programs on the compiled and the interpreted light machines,
// crafted programs through the code generator directly, and the compiled superscalar
// hash against init_dataset_item.
#include <xmmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "randomx/aes.h"
#include "randomx/allocator.h"
#include "randomx/blake2b.h"
#include "randomx/common.h"
#include "randomx/cpu.h"
#include "randomx/dataset.h"
#include "randomx/instruction.h"
#include "randomx/interpreted_vm.h"
#include "randomx/jit_compiler.h"
#include "randomx/randomx.h"

namespace {

using randomx::InstructionType;
using randomx::VmInstruction;
using AA = randomx::AlignedAllocator<64>;

// Each mode is one combination of version and AES path. Its name is the SCOPED_TRACE text and also
// the seed tag in the random-program test, so every mode draws its own programs.
struct Mode {
    const char* name;
    bool v2;
    bool hard_aes;
};

// Both versions crossed with both AES paths. The tests skip the hardware rows at run time on a CPU
// without AES.
constexpr Mode MODES[] = {
    {"version 1, table AES", false, false},
    {"version 1, hardware AES", false, true},
    {"version 2, table AES", true, false},
    {"version 2, hardware AES", true, true},
};

// The flags deliberately leave out FLAG_JIT. MachinePair adds it only for the compiled machine, so
// the two machines of a pair differ in that one bit.
randomx_flags mode_flags(const Mode& mode) {
    randomx_flags flags = FLAG_DEFAULT;
    if (mode.v2) flags |= FLAG_V2;
    if (mode.hard_aes) flags |= FLAG_HARD_AES;
    return flags;
}

bool has_aes() { return randomx::CpuFeatures().has_aes(); }

// 64 seed bytes from a test-local counter.
void make_seed(std::uint8_t (&seed)[64], std::uint32_t index, const char* tag) {
    // Hashes the text "tag/index" to 64 bytes, for example "version 1, table AES/0". The same tag
    // and index always give the same seed, so a failing seed can be rerun.
    std::string text = std::string(tag) + "/" + std::to_string(index);
    randomx::blake2b_hash(seed, sizeof(seed), text.data(), text.size());
}

// A rounding mode to start from, so that every mode meets every instruction.
std::uint32_t start_mxcsr(const std::uint8_t (&seed)[64]) {
    // The two low bits of the last seed byte go into MXCSR bits 13 and 14, the SSE
    // rounding-control field. For example, seed[63] = 0x06 gives 2, and 2 << 13 = 0x4000.
    return randomx::MXCSR_DEFAULT | ((seed[63] & 3u) << 13);
}

// The parts of a run that must agree: r, f, e, the scratchpad and MXCSR.
void expect_same_run(const randomx::RegisterFile& compiled, const randomx::RegisterFile& interpreted,
                     const std::uint8_t* compiled_scratchpad, const std::uint8_t* interpreted_scratchpad,
                     std::uint32_t compiled_mxcsr, std::uint32_t interpreted_mxcsr) {
    // Integer registers are compared by value.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(compiled.r[i], interpreted.r[i]) << "r" << i;
    }
    for (int i = 0; i < 4; ++i) {
        // memcmp compares the raw 16 bytes. NaN payloads and the sign of zero must therefore match
        // too, which comparing doubles with EXPECT_EQ would not require.
        EXPECT_EQ(std::memcmp(&compiled.f[i], &interpreted.f[i], 16), 0) << "f" << i;
        EXPECT_EQ(std::memcmp(&compiled.e[i], &interpreted.e[i], 16), 0) << "e" << i;
    }
    // The whole scratchpad is compared, so a store that went to a different address or wrote a
    // different value shows up here.
    EXPECT_EQ(std::memcmp(compiled_scratchpad, interpreted_scratchpad, randomx::SCRATCHPAD_SIZE), 0)
        << "scratchpads differ";
    // The final MXCSR holds the rounding mode each run left behind and the sticky exception flags
    // it raised.
    EXPECT_EQ(compiled_mxcsr, interpreted_mxcsr);
}

// A compiled and an interpreted light machine of one mode on one cache.
struct MachinePair {
    // Both machines use the same cache and mode flags. Either pointer may be null, and the tests
    // ASSERT on both right after building a pair.
    MachinePair(const Mode& mode, randomx_cache* cache)
        : compiled(randomx_vm_new(mode_flags(mode) | FLAG_JIT, cache, nullptr)),
          interpreted(randomx_vm_new(mode_flags(mode), cache, nullptr)) {}
    ~MachinePair() {
        randomx_vm_free(compiled);
        randomx_vm_free(interpreted);
    }
    // Copying is deleted because a copy would free the same two machines a second time.
    MachinePair(const MachinePair&) = delete;
    MachinePair& operator=(const MachinePair&) = delete;

    randomx_vm* compiled;
    randomx_vm* interpreted;
};

class JitDifferential : public ::testing::Test {
protected:
    // The whole suite shares one cache built from a fixed key. sizeof(key) - 1 leaves out the
    // terminating NUL.
    static void SetUpTestSuite() {
        cache = randomx_cache_new(randomx_cpu_flags());
        ASSERT_NE(cache, nullptr);
        const char key[] = "differential key";
        randomx_cache_init(cache, key, sizeof(key) - 1);
        ASSERT_TRUE(cache->is_initialized());
    }
    // The tests set MXCSR directly, so the rounding mode is reset here. Later suites then start
    // from the default.
    static void TearDownTestSuite() {
        randomx_cache_free(cache);
        cache = nullptr;
        randomx_vm::reset_rounding_mode();
    }

    static inline randomx_cache* cache = nullptr;
};

TEST_F(JitDifferential, RandomProgramsMatchTheInterpreter) {
    constexpr std::uint32_t SEEDS = 32;
    for (const Mode& mode : MODES) {
        SCOPED_TRACE(mode.name);
        if (mode.hard_aes && !has_aes()) {
            continue;
        }
        // One pair serves all 32 seeds of a mode. Each seed re-initialises the scratchpad, so no
        // earlier run carries over into the next.
        const MachinePair pair(mode, cache);
        randomx_vm* compiled = pair.compiled;
        randomx_vm* interpreted = pair.interpreted;
        ASSERT_NE(compiled, nullptr);
        ASSERT_NE(interpreted, nullptr);
        for (std::uint32_t index = 0; index < SEEDS; ++index) {
            SCOPED_TRACE("seed " + std::to_string(index));
            std::uint8_t seed[64];
            make_seed(seed, index, mode.name);
            std::uint32_t mxcsr[2];
            randomx_vm* machines[2] = {compiled, interpreted};
            // state is refilled from the seed for each machine. Both machines therefore start from
            // the same 64 bytes, whatever the first run left in the buffer.
            for (int m = 0; m < 2; ++m) {
                alignas(16) std::uint8_t state[64];
                std::memcpy(state, seed, sizeof(state));
                machines[m]->init_scratchpad(state);
                // MXCSR is set right before the run and read right after it, so no other code
                // changes it in between.
                _mm_setcsr(start_mxcsr(seed));
                machines[m]->run_program(state);
                mxcsr[m] = _mm_getcsr();
            }
            expect_same_run(compiled->registers, interpreted->registers, compiled->scratchpad,
                            interpreted->scratchpad, mxcsr[0], mxcsr[1]);
            // Stops at the first seed that differs in this mode, which keeps the failure output to
            // one run.
            if (HasFailure()) {
                break;
            }
        }
    }
    // Restores the default rounding mode after the last run has changed it.
    randomx_vm::reset_rounding_mode();
}

bool all_zero(const std::uint8_t (&hash)[32]) {
    return std::all_of(std::begin(hash), std::end(hash), [](std::uint8_t byte) { return byte == 0; });
}

// Whole light hashes, compiled against interpreted: the compiled machine computes the
// dataset items of several iterations at once, the interpreted one item by item, so
// every item of every program must come out the same. Random keys (a cache each) and
// random inputs of every length up to a few Blake2b blocks.
TEST(WholeHashDifferential, CompiledHashesMatchTheInterpreterOverRandomKeysAndInputs) {
    constexpr int KEYS = 4;
    constexpr int INPUTS = 4;
    // The fixed seed 14 makes the keys and inputs the same on every run.
    std::mt19937 random(14);
    auto random_bytes = [&random](std::size_t size) {
        std::vector<std::uint8_t> bytes(size);
        for (std::uint8_t& byte : bytes) {
            // random() yields 32 bits, and the cast keeps only the low byte.
            byte = static_cast<std::uint8_t>(random());
        }
        return bytes;
    };
    // The unique_ptr frees the cache even when an ASSERT returns from the test early.
    const std::unique_ptr<randomx_cache, decltype(&randomx_cache_free)> cache(randomx_cache_new(randomx_cpu_flags()),
                                                                              &randomx_cache_free);
    ASSERT_NE(cache, nullptr);
    for (int k = 0; k < KEYS; ++k) {
        // Key lengths run from 1 to 64 bytes.
        const std::vector<std::uint8_t> key = random_bytes(1 + random() % 64);
        // The same cache object is re-initialised for each key. The machines are built afterwards,
        // per key and mode, so they always see the current key.
        randomx_cache_init(cache.get(), key.data(), key.size());
        std::vector<std::vector<std::uint8_t>> inputs;
        for (int i = 0; i < INPUTS; ++i) {
            // Input lengths run from 0 to 299 bytes, so the empty input is included.
            inputs.push_back(random_bytes(random() % 300));
        }
        for (const Mode& mode : MODES) {
            SCOPED_TRACE("key " + std::to_string(k) + ", " + mode.name);
            if (mode.hard_aes && !has_aes()) {
                continue;
            }
            const MachinePair pair(mode, cache.get());
            ASSERT_NE(pair.compiled, nullptr);
            ASSERT_NE(pair.interpreted, nullptr);
            for (const std::vector<std::uint8_t>& input : inputs) {
                std::uint8_t expected[32];
                std::uint8_t actual[32];
                randomx_vm_hash(pair.interpreted, input.data(), input.size(), expected);
                randomx_vm_hash(pair.compiled, input.data(), input.size(), actual);
                EXPECT_EQ(std::memcmp(actual, expected, sizeof(expected)), 0) << "input of " << input.size() << " bytes";
                // A failed hash is all zeros, and two failures would agree.
                EXPECT_FALSE(all_zero(expected)) << "the interpreted hash failed, input of " << input.size() << " bytes";
                EXPECT_FALSE(all_zero(actual)) << "the compiled hash failed, input of " << input.size() << " bytes";
            }
        }
    }
}

// Uses the first opcode of the type, so the opcode decodes back to that type. dst and src are cast
// to bytes unchanged, which lets the cases pass numbers above 7.
constexpr VmInstruction make(InstructionType type, int dst, int src, int mod, std::uint32_t imm) {
    return VmInstruction{static_cast<std::uint8_t>(randomx::first_opcode(type)), static_cast<std::uint8_t>(dst),
                         static_cast<std::uint8_t>(src), static_cast<std::uint8_t>(mod), imm};
}

struct CraftedCase {
    const char* name;
    std::vector<VmInstruction> head;  // replaces the first instructions of a random program
};

// The edge cases of the instruction set, each at the head of an otherwise random program.
// Register numbers above 7 test the reduction modulo 8.
std::vector<CraftedCase> crafted_cases() {
    using T = InstructionType;
    // The reduction modulo 8 maps register numbers above 7: 11 → r3, 13 → r5, 12 → r4, 15 → r7 and
    // 9 → r1. So IADD_RS with dst 13 targets r5 and takes the immediate, and ISTORE 12,12 uses r4
    // for both operands.
    return {
        {"CBRANCH on a register nothing wrote continues at instruction 0",
         {make(T::FADD_R, 0, 1, 0, 0), make(T::FMUL_R, 1, 2, 0, 0), make(T::CBRANCH, 3, 0, 0x00, 0x12345678),
          make(T::CBRANCH, 11, 0, 0x10, 0xFFFFFFFF)}},
        {"CBRANCH whose target emitted nothing continues at the next emitted code",
         {make(T::IADD_RS, 1, 2, 0x04, 0), make(T::ISWAP_R, 1, 9, 0, 0), make(T::IXOR_R, 3, 4, 0, 0),
          make(T::IMUL_RCP, 1, 0, 0, 4), make(T::IMUL_R, 3, 5, 0, 0), make(T::CBRANCH, 1, 0, 0x00, 0x7F),
          make(T::IMUL_RCP, 6, 0, 0, 0), make(T::CBRANCH, 6, 0, 0xF0, 0)}},
        {"CBRANCH right after the write continues at the branch itself",
         {make(T::IXOR_R, 2, 2, 0, 0xDEADBEEF), make(T::CBRANCH, 2, 0, 0x00, 1), make(T::IMUL_R, 2, 3, 0, 0)}},
        {"CFROUND with rotations 13, 0 and 77",
         {make(T::CFROUND, 0, 2, 0, 13), make(T::IADD_RS, 3, 4, 0, 0), make(T::CFROUND, 0, 5, 0, 0),
          make(T::FADD_R, 0, 0, 0, 0), make(T::CFROUND, 0, 7, 0, 77), make(T::FDIV_M, 1, 4, 1, 0x1000)}},
        {"IMUL_RCP with zero, powers of two and other divisors",
         {make(T::IMUL_RCP, 0, 0, 0, 0), make(T::IMUL_RCP, 1, 0, 0, 1), make(T::IMUL_RCP, 2, 0, 0, 2),
          make(T::IMUL_RCP, 3, 0, 0, 0x80000000), make(T::IMUL_RCP, 4, 0, 0, 3),
          make(T::IMUL_RCP, 5, 0, 0, 0xFFFFFFFF), make(T::IMUL_RCP, 6, 0, 0, 0x80000001),
          make(T::CBRANCH, 3, 0, 0x00, 0)}},
        {"memory forms with src equal to dst read L3 at the immediate",
         {make(T::IADD_M, 1, 9, 0x01, 0xFFFFFFFF), make(T::ISUB_M, 2, 2, 0x02, 0x7FFF8),
          make(T::IMUL_M, 3, 3, 0x03, 0x1FFFFF), make(T::IXOR_M, 4, 4, 0x01, 0x123456),
          make(T::IMULH_M, 5, 5, 0x01, 0xABCDEF), make(T::ISMULH_M, 6, 6, 0x02, 0x88888888),
          make(T::FADD_M, 2, 2, 0x01, 0x100), make(T::FSUB_M, 3, 3, 0x00, 0xFFFFFFF0)}},
        {"memory forms through r4 and with both masks",
         {make(T::IADD_M, 0, 4, 0x01, 0x10), make(T::IMULH_M, 1, 4, 0x00, 0x7FFFFFFF),
          make(T::ISMULH_M, 2, 4, 0x01, 0x80000000), make(T::FDIV_M, 3, 4, 0x00, 0xFFFF0000),
          make(T::FADD_M, 1, 4, 0x02, 0x40), make(T::ISTORE, 4, 5, 0x00, 0x1234)}},
        {"register forms with the same register use the immediate",
         {make(T::ISUB_R, 0, 0, 0, 0x80000000), make(T::IXOR_R, 1, 1, 0, 0xFFFFFFFF),
          make(T::IMUL_R, 2, 2, 0, 0xFFFFFFFD), make(T::IROR_R, 3, 3, 0, 64), make(T::IROL_R, 4, 4, 0, 127),
          make(T::IROR_R, 5, 6, 0, 0), make(T::IROL_R, 6, 5, 0, 0), make(T::ISWAP_R, 7, 7, 0, 0)}},
        {"IADD_RS adds the immediate only into r5",
         {make(T::IADD_RS, 5, 1, 0x0C, 0x80000001), make(T::IADD_RS, 13, 5, 0x08, 0x7FFFFFFF),
          make(T::IADD_RS, 4, 4, 0x04, 0x12345678), make(T::IADD_RS, 12, 3, 0x00, 0)}},
        {"ISTORE into L1, L2 and the whole scratchpad",
         {make(T::ISTORE, 0, 1, 0x01, 0xFFFFFFFF), make(T::ISTORE, 1, 2, 0x00, 0xFFFFFFFF),
          make(T::ISTORE, 2, 3, 0xE0, 0xFFFFFFFF), make(T::ISTORE, 3, 4, 0xF3, 0x7FFFFFFF),
          make(T::ISTORE, 12, 12, 0xD1, 0)}},
        {"FSWAP_R on f and e registers, FSCAL_R and FSQRT_R",
         {make(T::FSWAP_R, 0, 0, 0, 0), make(T::FSWAP_R, 5, 0, 0, 0), make(T::FSWAP_R, 15, 0, 0, 0),
          make(T::FSCAL_R, 6, 0, 0, 0), make(T::FSQRT_R, 6, 0, 0, 0), make(T::FMUL_R, 7, 7, 0, 0),
          make(T::FSUB_R, 3, 6, 0, 0)}},
        {"high multiplications and negation",
         {make(T::IMULH_R, 0, 1, 0, 0), make(T::ISMULH_R, 2, 2, 0, 0), make(T::IMULH_R, 3, 3, 0, 0),
          make(T::ISMULH_R, 4, 5, 0, 0), make(T::INEG_R, 6, 0, 0, 0), make(T::ISWAP_R, 6, 1, 0, 0)}},
    };
}

// Runs the program in `vm`'s buffer through the interpreter and, from the same state,
// through code generated by a stand-alone JitCompiler.
template <bool softAes>
void run_crafted(randomx_vm* vm, randomx_cache* cache, std::uint32_t flags, std::uint32_t mxcsr) {
    // The cast succeeds only when softAes matches the machine's AES path. Table-AES modes must
    // therefore call run_crafted<true>.
    auto* interpreted = dynamic_cast<randomx::InterpretedVm<AA, softAes>*>(vm);
    ASSERT_NE(interpreted, nullptr);

    // The compiler is built from the cache's superscalar programs, reciprocals and memory, plus
    // the machine's current program, config and dataset offset. The generated code thus runs the
    // same program the interpreter will execute.
    randomx::JitCompiler jit;
    jit.flags = flags | FLAG_JIT;
    jit.enable_all();
    jit.generate_superscalar_hash(cache->programs, cache->reciprocals);
    jit.generate_program_light(vm->program, vm->config, vm->dataset_offset);

    // The compiled run works on copies of the registers and scratchpad. The interpreter, which
    // runs second, still starts from the untouched state in vm.
    randomx::RegisterFile registers = vm->registers;
    randomx::MemoryRegisters memory{vm->mem.mx, vm->mem.ma, cache->memory};
    auto* scratchpad = static_cast<std::uint8_t*>(AA::alloc_memory(randomx::SCRATCHPAD_SIZE));
    std::memcpy(scratchpad, vm->scratchpad, randomx::SCRATCHPAD_SIZE);
    _mm_setcsr(mxcsr);
    // Runs the full PROGRAM_ITERATIONS loop, the same count the interpreter's execute covers.
    jit.program_routine()(&registers, &memory, scratchpad, randomx::PROGRAM_ITERATIONS);
    const std::uint32_t compiled_mxcsr = _mm_getcsr();

    // The interpreter starts from the same MXCSR as the compiled run.
    _mm_setcsr(mxcsr);
    interpreted->execute();
    const std::uint32_t interpreted_mxcsr = _mm_getcsr();
    // The default rounding mode is restored only after both final MXCSR values have been read.
    randomx_vm::reset_rounding_mode();

    expect_same_run(registers, vm->registers, scratchpad, vm->scratchpad, compiled_mxcsr, interpreted_mxcsr);
    // expect_same_run uses only EXPECT, so it always returns and the scratchpad copy is always
    // freed.
    AA::free_memory(scratchpad, randomx::SCRATCHPAD_SIZE);
}

TEST_F(JitDifferential, CraftedProgramsMatchTheInterpreter) {
    constexpr std::uint32_t SEEDS = 3;
    for (const Mode& mode : MODES) {
        SCOPED_TRACE(mode.name);
        if (mode.hard_aes && !has_aes()) {
            continue;
        }
        // One interpreted machine per mode. Its program, registers and scratchpad are regenerated
        // for every case and seed.
        randomx_vm* vm = randomx_vm_new(mode_flags(mode), cache, nullptr);
        ASSERT_NE(vm, nullptr);
        for (const CraftedCase& crafted : crafted_cases()) {
            SCOPED_TRACE(crafted.name);
            for (std::uint32_t index = 0; index < SEEDS; ++index) {
                std::uint8_t seed[64];
                make_seed(seed, index, crafted.name);
                // The whole program buffer, sizeof(vm->program) bytes, is filled from the seed
                // with the 4-round software AES generator.
                randomx::aes_generator_4r_soft(seed, sizeof(vm->program), &vm->program);
                vm->init_registers();
                // Copied after init_registers, the crafted head replaces only the first
                // head.size() instructions. The rest of the program stays random.
                std::memcpy(vm->program.instructions, crafted.head.data(), crafted.head.size() * sizeof(VmInstruction));
                // The scratchpad is filled from the same seed with the 1-round software generator,
                // the same way for every mode.
                randomx::aes_generator_1r_soft(seed, randomx::SCRATCHPAD_SIZE, vm->scratchpad);
                if (mode.hard_aes) {
                    // A failing ASSERT inside run_crafted returns only from run_crafted, so the
                    // loop goes on to the next seed and case.
                    run_crafted<false>(vm, cache, vm->flags, start_mxcsr(seed));
                } else {
                    run_crafted<true>(vm, cache, vm->flags, start_mxcsr(seed));
                }
            }
        }
        randomx_vm_free(vm);
    }
}

// The cache's own compiled code (superscalar hash and dataset-init loop) against the
// portable dataset item, over ranges that cross the cache's line count and reach the
// last dataset item.
TEST_F(JitDifferential, CompiledSuperscalarHashMatchesInitDatasetItem) {
    struct Range {
        std::uint32_t first;
        std::uint32_t count;
    };
    // The ranges cover the first items, items 100 either side of CACHE_LINE_COUNT, a run at an
    // item number masked to 25 bits, and the last 64 dataset items.
    constexpr Range RANGES[] = {
        {0, 256},
        {randomx::CACHE_LINE_COUNT - 100, 200},
        {0x12345678 & 0x1FFFFFF, 64},
        {static_cast<std::uint32_t>(randomx::DATASET_ITEM_COUNT) - 64, 64},
    };
    for (const Range& range : RANGES) {
        SCOPED_TRACE("from item " + std::to_string(range.first));
        // Each item takes 64 bytes.
        std::vector<std::uint8_t> compiled(range.count * 64);
        // The call takes a start item and an end item one past the last. It writes the items in
        // order from the start of the buffer, which the check at offset 64 * i relies on.
        cache->dataset_init(cache, compiled.data(), range.first, range.first + range.count);
        for (std::uint32_t i = 0; i < range.count; ++i) {
            std::uint8_t expected[64];
            randomx::init_dataset_item(cache, expected, range.first + i);
            ASSERT_EQ(std::memcmp(compiled.data() + 64 * i, expected, 64), 0) << "item " << range.first + i;
        }
    }
    // An empty range writes nothing.
    std::uint8_t untouched[64];
    std::memset(untouched, 0xA5, sizeof(untouched));
    // An empty range, from item 10 to item 10. Every byte must keep its 0xA5 fill.
    cache->dataset_init(cache, untouched, 10, 10);
    for (std::uint8_t byte : untouched) {
        ASSERT_EQ(byte, 0xA5);
    }
}

}  // namespace
