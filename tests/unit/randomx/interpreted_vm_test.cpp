/*
 * Tests of the interpreted machine's run loop, driven through RecordingVm, a full-dataset machine
 * whose dataset reads and prefetches only append their addresses to vectors. prepare rebuilds the
 * scratchpad, program and registers from a seed, so one machine can run the same input twice, and
 * random_seed makes those seeds reproducible. The tests check that only version 2 executes
 * instructions past the version 1 program size, the lag between a prefetch and its read in each
 * version, that table and hardware AES end in identical state, and that a real dataset read XORs
 * an item into the registers. The fixture saves the caller's MXCSR, resets the rounding mode and
 * restores it afterwards.
 */
#include "randomx/interpreted_vm.h"

#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include "randomx/cpu.h"

namespace randomx {
namespace {

// A full-dataset machine that records its dataset traffic instead of reading memory,
// so that the loop can be run without a 2 GiB dataset (every item reads as zero).
template <bool softAes>
class RecordingVm : public InterpretedVm<AlignedAllocator<64>, softAes> {
public:
    // Reserving PROGRAM_ITERATIONS entries keeps push_back from reallocating inside the loop; the
    // dataset is attached first because allocate_scratchpad refuses while no cache or dataset is
    // set.
    explicit RecordingVm(randomx_flags flags) : InterpretedVm<AlignedAllocator<64>, softAes>(flags) {
        reads.reserve(PROGRAM_ITERATIONS);
        prefetches.reserve(PROGRAM_ITERATIONS);
        this->set_dataset(&dataset);
        this->allocate_scratchpad();
    }
    // Only the address is recorded; the destination registers are left alone, so every item acts
    // as zero.
    void dataset_read(std::uint64_t address, std::uint64_t (&)[8]) override { reads.push_back(address); }
    void dataset_prefetch(std::uint64_t address) override { prefetches.push_back(address); }

    // The state run_program starts from, with the scratchpad filled from the seed.
    void prepare(const std::array<std::uint8_t, 64>& seed) {
        // The fill gets a copy, so seed reaches generate_program_buffer unchanged whatever
        // init_scratchpad does to its argument.
        auto fill_seed = seed;
        this->init_scratchpad(fill_seed.data());
        this->generate_program_buffer(seed.data());
        this->init_registers();
        // Traffic from the setup steps and earlier runs is dropped, so the vectors hold one
        // execute's addresses.
        reads.clear();
        prefetches.clear();
    }

    std::vector<std::uint8_t> scratchpad_bytes() const {
        return std::vector<std::uint8_t>(this->scratchpad, this->scratchpad + SCRATCHPAD_SIZE);
    }

    std::vector<std::uint64_t> reads;
    std::vector<std::uint64_t> prefetches;

private:
    std::uint8_t dummy_item[64]{};
    // dummy_item is never read, since both dataset hooks are overridden.
    randomx_dataset dataset{.memory = dummy_item, .release = nullptr};
};

template <bool softAes>
std::unique_ptr<RecordingVm<softAes>> make_vm(bool v2) {
    return std::unique_ptr<RecordingVm<softAes>>(
        new RecordingVm<softAes>(v2 ? FLAG_FULL_MEM | FLAG_V2 : FLAG_FULL_MEM));
}

// The same n always gives the same 64 bytes, one low byte per draw.
std::array<std::uint8_t, 64> random_seed(std::uint64_t n) {
    std::mt19937_64 random(n);
    std::array<std::uint8_t, 64> seed{};
    for (auto& b : seed) {
        b = static_cast<std::uint8_t>(random());
    }
    return seed;
}

// CFROUND changes MXCSR; every test starts from the hash's base value and gives the
// caller's value back.
class InterpretedVmTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_mxcsr = _mm_getcsr();
        // Each test starts from the hash's base rounding mode, since CFROUND in an earlier run
        // changes MXCSR.
        randomx_vm::reset_rounding_mode();
    }
    void TearDown() override { _mm_setcsr(saved_mxcsr); }

    unsigned saved_mxcsr = 0;
};

// Compares bytes, so floating registers match only on identical bit patterns, NaN included.
bool same_registers(const RegisterFile& a, const RegisterFile& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST_F(InterpretedVmTest, OnlyVersion2RunsInstructions256To383) {
    for (bool v2 : {false, true}) {
        SCOPED_TRACE(v2 ? "version 2" : "version 1");
        auto vm = make_vm<true>(v2);
        const auto seed = random_seed(1);

        vm->prepare(seed);
        const RegisterFile before = vm->registers;
        // The rounding mode is reset before each execute so that CFROUND from the first run cannot
        // skew the second.
        randomx_vm::reset_rounding_mode();
        vm->execute();
        const RegisterFile plain = vm->registers;
        const auto plain_scratchpad = vm->scratchpad_bytes();
        EXPECT_EQ(std::memcmp(plain.a, before.a, sizeof plain.a), 0) << "a0..a3 are read-only";

        vm->prepare(seed);
        auto* instructions = reinterpret_cast<VmInstruction*>(vm->program.instructions);
        // Only slots 256 to 383 are overwritten; a version 1 machine never reaches them, so its
        // state must equal the first run.
        for (int i = PROGRAM_SIZE_V1; i < static_cast<int>(PROGRAM_SIZE_V2); ++i) {
            // r5 += r5 + 1
            instructions[i] = VmInstruction{.opcode = 0, .dst = 5, .src = 5, .mod = 0, .imm32 = 1};
        }
        randomx_vm::reset_rounding_mode();
        vm->execute();
        // In version 2 the extra instructions change r5, so the register file or the scratchpad
        // must differ.
        const bool unchanged = same_registers(plain, vm->registers) && plain_scratchpad == vm->scratchpad_bytes();
        EXPECT_EQ(unchanged, !v2);
    }
}

TEST_F(InterpretedVmTest, DatasetLineIsReadOneIterationAfterItsMixInVersion1AndTwoInVersion2) {
    for (bool v2 : {false, true}) {
        SCOPED_TRACE(v2 ? "version 2" : "version 1");
        auto vm = make_vm<true>(v2);
        vm->prepare(random_seed(2));
        const std::uint64_t offset = vm->dataset_offset;
        const std::uint32_t mx = vm->mem.mx;
        const std::uint32_t ma = vm->mem.ma;
        vm->execute();

        ASSERT_EQ(vm->reads.size(), PROGRAM_ITERATIONS);
        ASSERT_EQ(vm->prefetches.size(), PROGRAM_ITERATIONS);
        // The first read is the initial ma line, masked to the dataset and shifted by the offset
        // like every other read.
        EXPECT_EQ(vm->reads[0], offset + (ma & DATASET_ADDRESS_MASK));
        const std::size_t lag = v2 ? 2 : 1;
        if (v2) {
            // The second read is the other register's initial line.
            EXPECT_EQ(vm->reads[1], offset + (mx & DATASET_ADDRESS_MASK));
        }
        // Each later read targets the line prefetched lag iterations earlier.
        for (std::size_t i = lag; i < vm->reads.size(); ++i) {
            ASSERT_EQ(vm->reads[i], vm->prefetches[i - lag]) << "iteration " << i;
        }
        for (std::uint64_t read : vm->reads) {
            // Every read is a whole 64-byte line within the masked range above the offset.
            ASSERT_EQ((read - offset) % 64, 0u);
            ASSERT_LE(read - offset, DATASET_ADDRESS_MASK);
        }
    }
}

TEST_F(InterpretedVmTest, TableAndHardwareAesGiveTheSameMachineState) {
    if (!CpuFeatures().has_aes()) {
        GTEST_SKIP() << "no AES instructions on this processor";
    }
    for (bool v2 : {false, true}) {
        for (std::uint64_t n = 10; n < 13; ++n) {
            SCOPED_TRACE(testing::Message() << (v2 ? "version 2, seed " : "version 1, seed ") << n);
            auto soft = make_vm<true>(v2);
            auto hard = make_vm<false>(v2);
            auto seed = random_seed(n);
            soft->init_scratchpad(seed.data());
            // Regenerated so that the hardware machine's fill starts from the same bytes, whatever
            // the first fill did to the array.
            seed = random_seed(n);
            hard->init_scratchpad(seed.data());

            randomx_vm::reset_rounding_mode();
            soft->run_program(seed.data());
            const unsigned soft_mxcsr = _mm_getcsr();
            randomx_vm::reset_rounding_mode();
            hard->run_program(seed.data());
            const unsigned hard_mxcsr = _mm_getcsr();

            EXPECT_TRUE(same_registers(soft->registers, hard->registers));
            EXPECT_TRUE(soft->scratchpad_bytes() == hard->scratchpad_bytes());
            // Both forms must also leave MXCSR equal, so CFROUND ran identically.
            EXPECT_EQ(soft_mxcsr, hard_mxcsr);
        }
    }
}

TEST_F(InterpretedVmTest, FullMachineXorsTheDatasetItemAtTheAddress) {
    alignas(64) std::uint8_t memory[192]{};
    for (int i = 0; i < 8; ++i) {
        const std::uint64_t word = 0x0101010101010101ULL * static_cast<std::uint64_t>(i + 1);
        // The item at byte 128 holds words whose bytes all equal i + 1.
        std::memcpy(memory + 128 + 8 * i, &word, 8);
    }
    randomx_dataset dataset{.memory = memory, .release = nullptr};
    std::unique_ptr<InterpretedVm<AlignedAllocator<64>, true>> vm(
        new InterpretedVm<AlignedAllocator<64>, true>(FLAG_FULL_MEM));
    vm->set_dataset(&dataset);
    // set_dataset points the machine's memory at the dataset's bytes.
    EXPECT_EQ(vm->mem.memory, memory);

    std::uint64_t r[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    // Each item word is XORed into its register: r[2] = 2 with the word 0x0303030303030303 gives
    // 0x0303030303030301.
    vm->dataset_read(128, r);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(r[i], (0x0101010101010101ULL * static_cast<std::uint64_t>(i + 1)) ^ static_cast<std::uint64_t>(i));
    }
}

}  // namespace
}  // namespace randomx
