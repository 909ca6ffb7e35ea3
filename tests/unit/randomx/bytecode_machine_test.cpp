/*
 * Checks BytecodeMachine, which compiles VmInstruction programs into BytecodeInstruction entries
 * and runs them over a register file and a scratchpad. The fixture's compile fills
 * machine.bytecode and register_usage and passes regs. run calls execute_program with the
 * fixture's e_mask and flags but without regs, so results land in the register file given to
 * compile. Tests cover CBRANCH addends, masks and targets, and which instructions compile to NOP
 * and so count as no write. They also cover address forming per scratchpad level, CFROUND's
 * rounding-mode rule per version, and the arithmetic of the integer and floating forms.
 */
#include "randomx/bytecode_machine.h"

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include "randomx/randomx.h"

namespace randomx {
namespace {

using T = InstructionType;

// Uses the first opcode of the type, so tests choose instructions by type rather than by opcode
// value.
constexpr VmInstruction make(InstructionType type, int dst, int src, int mod = 0, std::uint32_t imm32 = 0) {
    return VmInstruction{.opcode = static_cast<std::uint8_t>(first_opcode(type)),
                         .dst = static_cast<std::uint8_t>(dst),
                         .src = static_cast<std::uint8_t>(src),
                         .mod = static_cast<std::uint8_t>(mod),
                         .imm32 = imm32};
}

// The raw bits of a double, for checks that flip sign and exponent bits.
std::uint64_t bits_of(double x) { return std::bit_cast<std::uint64_t>(x); }

// One small program over a register file and a whole scratchpad.
class BytecodeTest : public ::testing::Test {
protected:
    void compile(std::vector<VmInstruction> instructions) {
        program = std::move(instructions);
        machine.compile_program(program.data(), static_cast<int>(program.size()), regs);
    }
    void run(std::uint32_t flags = 0) {
        machine.execute_program(static_cast<int>(program.size()), scratchpad.data(), e_mask, flags);
    }
    // One compiled entry, read to check its type, immediate, mask or branch target.
    const BytecodeInstruction& compiled(int index) const { return machine.bytecode[static_cast<std::size_t>(index)]; }

    void put64(std::uint32_t address, std::uint64_t value) { std::memcpy(&scratchpad[address], &value, 8); }
    std::uint64_t get64(std::uint32_t address) const {
        std::uint64_t value;
        std::memcpy(&value, &scratchpad[address], 8);
        return value;
    }
    void put_ints(std::uint32_t address, std::int32_t lo, std::int32_t hi) {
        std::memcpy(&scratchpad[address], &lo, 4);
        std::memcpy(&scratchpad[address + 4], &hi, 4);
    }
    static double lo(__m128d x) { return _mm_cvtsd_f64(x); }
    static double hi(__m128d x) { return _mm_cvtsd_f64(_mm_unpackhi_pd(x, x)); }

    NativeRegisterFile regs{};
    // A full-size scratchpad, so every address the L3 mask allows is in range.
    std::vector<std::uint8_t> scratchpad = std::vector<std::uint8_t>(SCRATCHPAD_SIZE);
    // One mask for each half of the FDIV_M memory operand.
    std::uint64_t e_mask[2] = {0x3FF0000000000000, 0x4000000000000000};
    std::vector<VmInstruction> program;
    BytecodeMachine machine;
};

TEST_F(BytecodeTest, CbranchAddendAndConditionMask) {
    struct Case {
        int cond;
        std::uint32_t imm32;
        std::uint64_t addend;
        std::uint32_t mask;
    };
    // The addend is the sign-extended immediate with bit cond + 8 set and bit cond + 7 cleared;
    // the mask is 0xFF shifted left by cond + 8. For cond 3 and 0x12345678, setting bit 11 gives
    // 0x12345E78, clearing bit 10 gives 0x12345A78, and the mask is 0x7F800.
    constexpr Case cases[] = {
        {0, 0, 0x100, 0xFF00},
        {15, 0, 0x800000, 0x7F800000},
        {0, 0xFFFFFFFF, 0xFFFFFFFFFFFFFF7F, 0xFF00},
        {15, 0xFFFFFFFF, 0xFFFFFFFFFFBFFFFF, 0x7F800000},
        {3, 0x12345678, 0x12345A78, 0x7F800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cond);
        // The condition sits in the top four bits of mod.
        compile({make(T::CBRANCH, 0, 0, c.cond << 4, c.imm32)});
        EXPECT_EQ(compiled(0).imm, c.addend);
        EXPECT_EQ(compiled(0).mem_mask, c.mask);
    }
}

TEST_F(BytecodeTest, CbranchTargetIsTheLastWriteOfItsRegister) {
    compile({
        make(T::IADD_RS, 1, 2),         // 0 writes r1
        make(T::INEG_R, 2, 0),          // 1 writes r2
        make(T::CBRANCH, 3, 0),         // 2 r3 never written: restart at 0
        make(T::CBRANCH, 1, 0),         // 3 r1 written by 0, but the branch at 2 counts as a write
        make(T::IXOR_R, 4, 5),          // 4 writes r4
        make(T::CBRANCH, 4, 0),         // 5 continues after 4
        make(T::IMUL_RCP, 6, 0, 0, 8),  // 6 a no-op is no write
        make(T::ISWAP_R, 7, 7),         // 7 a no-op is no write
        make(T::CBRANCH, 6, 0),         // 8 r6 last written by the branch at 5
    });
    // A target of -1 means execution resumes at instruction 0; otherwise it resumes at target + 1.
    EXPECT_EQ(compiled(2).target, -1);
    EXPECT_EQ(compiled(3).target, 2);
    EXPECT_EQ(compiled(5).target, 4);
    EXPECT_EQ(compiled(8).target, 5);
    // Every register ends with last write 8, the final CBRANCH, because a branch counts as a write
    // of all eight registers. That is also why the branches at 3 and 8 target earlier branches.
    for (int r = 0; r < 8; ++r) {
        EXPECT_EQ(machine.register_usage[static_cast<std::size_t>(r)], 8);
    }
}

TEST_F(BytecodeTest, TakenBranchOnUnwrittenRegisterRestartsAtZero) {
    regs.r[0] = 0xFF00;  // + 0x100 clears bits 8..15 once
    regs.r[2] = 1;
    compile({make(T::IADD_RS, 1, 2), make(T::CBRANCH, 0, 0)});
    run();
    // r1 grows by r2 = 1 on each pass. r0 + 0x100 = 0x10000 has bits 8 to 15 clear, so the branch
    // is taken once and reruns instruction 0. Then 0x10100 fails the mask and execution ends.
    EXPECT_EQ(regs.r[1], 2u);
    EXPECT_EQ(regs.r[0], 0x10100u);
}

TEST_F(BytecodeTest, TakenBranchContinuesAfterTheLastWrite) {
    regs.r[2] = 1;
    regs.r[3] = 0xFEFF;
    compile({make(T::IADD_RS, 1, 2), make(T::IADD_RS, 3, 2), make(T::IADD_RS, 4, 2), make(T::CBRANCH, 3, 0)});
    // r3 = 0xFEFF + 1 = 0xFF00, and the branch adds 0x100 to make 0x10000, so it is taken.
    // Execution goes back to instruction 2, the one after r3's last write, and r3 ends at 0x10100.
    run();
    EXPECT_EQ(regs.r[1], 1u);  // instruction 0 ran once
    EXPECT_EQ(regs.r[4], 2u);  // instruction 2 ran twice
    EXPECT_EQ(regs.r[3], 0x10100u);
}

TEST_F(BytecodeTest, CfroundRoundingModeByVersion) {
    struct Case {
        const char* name;
        std::uint64_t source;
        std::uint32_t imm32;
        bool v2;
        std::uint32_t mxcsr;
    };
    constexpr std::uint32_t before = 0xBFC0;  // rounding mode 1, so that "unchanged" shows
    // The source is rotated right by imm32 & 63, and its low two bits become MXCSR's rounding mode
    // in bits 13 and 14; 0x6000 rotated by 13 is 3, giving 0xFFC0. With FLAG_V2 the mode changes
    // only when bits 2 to 5 of the rotated value are zero. So 0b000111 changes nothing, while
    // 0b111111 rotated by 4 puts 0b11 at the bottom with bits 2 to 5 clear.
    constexpr Case cases[] = {
        {"imm 13 reads bits 13 and 14", 0x6000, 13, false, 0xFFC0},
        {"imm 0 reads bits 0 and 1", 0x6002, 0, false, 0xDFC0},
        {"imm taken modulo 64", 0x6000, 77, false, 0xFFC0},
        {"rotation wraps", 0xC000000000000000, 62, false, 0xFFC0},
        {"v2 000011 sets mode 3", 0b000011, 0, true, 0xFFC0},
        {"v2 000111 changes nothing", 0b000111, 0, true, before},
        {"v1 000111 sets mode 3", 0b000111, 0, false, 0xFFC0},
        {"v2 bit 5 set changes nothing", 0b100000, 0, true, before},
        {"v2 bit 6 is outside the gate", 0b1000000, 0, true, 0x9FC0},
        {"v2 gate looks at the rotated value", 0b111111, 4, true, 0xFFC0},
    };
    // MXCSR belongs to the thread, so it is restored right after each run, before a failed
    // expectation could leave a changed rounding mode to later tests.
    const std::uint32_t saved = _mm_getcsr();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        regs.r[3] = c.source;
        compile({make(T::CFROUND, 0, 3, 0, c.imm32)});
        // Starting from a known mode tells a skipped change apart from one that set the same mode.
        _mm_setcsr(before);
        run(c.v2 ? std::uint32_t{FLAG_V2} : 0u);
        const std::uint32_t after = _mm_getcsr();
        _mm_setcsr(saved);
        EXPECT_EQ(after, c.mxcsr);
    }
}

TEST_F(BytecodeTest, ImulRcpDoesNothingForZeroAndPowersOfTwo) {
    struct Case {
        std::uint32_t imm32;
        std::uint64_t before;
        std::uint64_t after;
        int branch_target;
    };
    // An imm32 of 0 or any power of two compiles to NOP, so the branch on r1 targets the IADD_RS
    // at 0. Other values compile to IMUL_R by a reciprocal, which becomes the branch's target; 3 x
    // 0xAAAAAAAAAAAAAAAA wraps to 0xFFFFFFFFFFFFFFFE.
    constexpr Case cases[] = {
        {0, 3, 3, 0},
        {1, 3, 3, 0},
        {2, 3, 3, 0},
        {4, 3, 3, 0},
        {0x80000000, 3, 3, 0},
        {3, 3, 0xFFFFFFFFFFFFFFFE, 1},  // reciprocal 0xAAAAAAAAAAAAAAAA
        {0xFFFFFFFF, 2, 0x100000000, 1},  // reciprocal 0x8000000080000000
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.imm32);
        regs.r[1] = c.before;
        compile({make(T::IADD_RS, 1, 7), make(T::IMUL_RCP, 1, 0, 0, c.imm32), make(T::CBRANCH, 1, 0, 0, 0x10000)});
        EXPECT_EQ(compiled(1).type, c.branch_target == 0 ? T::NOP : T::IMUL_R);
        EXPECT_EQ(compiled(2).target, c.branch_target);
        regs.r[7] = 0;
        regs.r[1] = c.before;
        int pc = 1;
        // Runs only entry 1 with pc 1, so r1 shows the IMUL_RCP result alone.
        BytecodeMachine::execute_bytecode(compiled(1), pc, scratchpad.data(), e_mask, 0);
        EXPECT_EQ(regs.r[1], c.after);
    }
}

TEST_F(BytecodeTest, IswapSameRegisterIsNoWrite) {
    regs.r[2] = 20;
    regs.r[3] = 30;
    compile({make(T::IADD_RS, 2, 4), make(T::ISWAP_R, 2, 2), make(T::CBRANCH, 2, 0)});
    // ISWAP_R of a register with itself compiles to NOP, which is no write, so the branch on r2
    // falls back to instruction 0.
    EXPECT_EQ(compiled(1).type, T::NOP);
    EXPECT_EQ(compiled(2).target, 0);

    compile({make(T::IADD_RS, 2, 4), make(T::ISWAP_R, 2, 3), make(T::CBRANCH, 3, 0)});
    // Swapping two different registers writes both, so the branch on r3 targets the swap at 1.
    EXPECT_EQ(compiled(2).target, 1);
    run();
    EXPECT_EQ(regs.r[2], 30u);
    EXPECT_EQ(regs.r[3], 20u + 0x100);  // the untaken branch added its addend
}

TEST_F(BytecodeTest, IntegerMemoryFormsWithSameRegisterReadL3AtTheImmediate) {
    struct Case {
        InstructionType type;
        std::uint64_t result;
    };
    constexpr std::uint64_t d = 7;
    constexpr std::uint64_t v = 0xFFFFFFFFFFFFFFFF;
    // With d = 7 and v = 2^64 - 1: 7 + v wraps to 6, and 7 - v to 8. The unsigned high half of 7 x
    // (2^64 - 1) is 6, and the signed high half of 7 x -1 is all ones.
    constexpr Case cases[] = {
        {T::IADD_M, 6},
        {T::ISUB_M, 8},
        {T::IMUL_M, 0xFFFFFFFFFFFFFFF9},
        {T::IMULH_M, 6},
        {T::ISMULH_M, 0xFFFFFFFFFFFFFFFF},
        {T::IXOR_M, 0xFFFFFFFFFFFFFFF8},
    };
    // 0xFFFF000C under the L3 mask lands here, at 0x1F0008.
    put64(0x1F0008, v);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(instruction_name(c.type)));
        regs.r[1] = d;
        // mod.mem 1 would select L1; the register's value plays no part.
        compile({make(c.type, 1, 9, 1, 0xFFFF000C)});
        EXPECT_EQ(compiled(0).mem_mask, SCRATCHPAD_L3_MASK);
        run();
        EXPECT_EQ(regs.r[1], c.result);
        // r1's last write is the lone instruction at 0.
        EXPECT_EQ(machine.register_usage[1], 0);
    }
}

TEST_F(BytecodeTest, IntegerMemoryAddressUsesLow32BitsAndTheLevelMask) {
    struct Case {
        int mod;
        std::uint64_t source;
        std::uint32_t imm32;
        std::uint64_t expected;
    };
    // Three distinct values, so each case shows which address was read.
    put64(0x3008, 1);
    put64(0x13008, 2);
    put64(0x0008, 3);
    // The address is the low 32 bits of the source plus imm32, under the mask mod selects. 0x10000
    // + 0x3008 = 0x13008, which the L1 mask cuts to 0x3008 and the L2 mask keeps; 0xFFFFFFF8 +
    // 0x10 wraps to 0x8.
    constexpr Case cases[] = {
        {1, 0x10000, 0x3008, 1},                 // L1
        {0, 0x10000, 0x3008, 2},                 // L2
        {2, 0xFFFFFFFFFFFFFFF8, 0x10, 3},        // the sum wraps at 2^32
        {0, 0x0000000500000000, 0x13008, 2},     // high half of the source plays no part
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mod);
        regs.r[1] = 0;
        regs.r[2] = c.source;
        compile({make(T::IADD_M, 1, 2, c.mod, c.imm32)});
        run();
        EXPECT_EQ(regs.r[1], c.expected);
    }
}

TEST_F(BytecodeTest, FloatingMemoryFormUsesTheSourceEvenWhenSame) {
    regs.r[1] = 0x100;
    regs.f[1] = _mm_set_pd(0.25, 0.5);
    put_ints(0x108, 3, -5);
    // Source r1 is also the destination's index, yet the address still comes from r1: 0x100 + 8 =
    // 0x108. Its two 32-bit ints 3 and -5 become doubles added to f1, so 0.5 + 3 = 3.5 and 0.25 -
    // 5 = -4.75.
    compile({make(T::FADD_M, 1, 1, 1, 8)});
    EXPECT_EQ(compiled(0).mem_mask, SCRATCHPAD_L1_MASK);
    run();
    EXPECT_EQ(lo(regs.f[1]), 3.5);
    EXPECT_EQ(hi(regs.f[1]), -4.75);
}

TEST_F(BytecodeTest, FdivMasksTheOperandWithEachHalfOfTheEMask) {
    regs.r[2] = 0x40;
    regs.e[3] = _mm_set_pd(65536.0, 3.0);
    // 3.0 masked with 0x3FF0... is 1.5; 1.0 masked with 0x4000... is 65536.0.
    put_ints(0x40, 3, 1);
    // dst 7 selects e3: the low half gives 3.0 / 1.5 = 2.0 and the high half 65536.0 / 65536.0 =
    // 1.0.
    compile({make(T::FDIV_M, 7, 2, 0, 0)});
    run();
    EXPECT_EQ(lo(regs.e[3]), 2.0);
    EXPECT_EQ(hi(regs.e[3]), 1.0);
}

TEST_F(BytecodeTest, IstoreMaskByCondition) {
    struct Case {
        int mod;
        std::uint32_t address;
    };
    // r4's low 32 bits plus 8 give 0x1F3010. The low bits of mod pick the L1 or L2 mask, unless
    // the condition in mod's top bits is 14 or more, which forces L3.
    constexpr Case cases[] = {
        {0xD1, 0x3010},    // cond 13, L1
        {0xD0, 0x33010},   // cond 13, L2
        {0xE1, 0x1F3010},  // cond 14, L3 whatever mod.mem says
        {0xF0, 0x1F3010},  // cond 15
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mod);
        std::fill(scratchpad.begin(), scratchpad.end(), 0);
        regs.r[4] = 0x00000001001F3008;  // destination: the base address
        regs.r[6] = 0x1122334455667788;  // source: the value stored
        compile({make(T::ISTORE, 4, 6, c.mod, 8)});
        run();
        EXPECT_EQ(get64(c.address), regs.r[6]);
    }
}

TEST_F(BytecodeTest, FswapExchangesHalvesOfFAndERegisters) {
    for (int dst : {0, 3, 4, 7, 12}) {
        SCOPED_TRACE(dst);
        for (int i = 0; i < 4; ++i) {
            regs.f[i] = _mm_set_pd(i + 0.5, i);
            regs.e[i] = _mm_set_pd(i + 10.5, i + 10);
        }
        compile({make(T::FSWAP_R, dst, 0)});
        run();
        // Only register dst & 7 has its halves swapped; 0 to 3 are f and 4 to 7 are e, so 12
        // reaches e0.
        const int target = dst & 7;
        for (int i = 0; i < 8; ++i) {
            const __m128d value = i < 4 ? regs.f[i] : regs.e[i - 4];
            // Low halves start at i for f and at 10 + (i - 4) = i + 6 for e.
            const double low = i < 4 ? i : i + 6;
            if (i == target) {
                EXPECT_EQ(lo(value), low + 0.5);
                EXPECT_EQ(hi(value), low);
            } else {
                EXPECT_EQ(lo(value), low);
                EXPECT_EQ(hi(value), low + 0.5);
            }
        }
    }
}

TEST_F(BytecodeTest, RegisterFormsWithTheImmediate) {
    struct Case {
        const char* name;
        VmInstruction instr;
        std::uint64_t d;
        std::uint64_t s;  // in r2 (the source when it is not the destination)
        std::uint64_t result;
    };
    // Immediates are sign-extended. mod 0x0C gives a shift of 3, so IADD_RS computes 100 + (1 <<
    // 3) = 108, and for r5 adds -1 as well, giving 107. 65 & 63 = 1, so 0x12 rotated right once is
    // 0x9.
    const Case cases[] = {
        {"IADD_RS adds the immediate for r5", make(T::IADD_RS, 5, 2, 0x0C, 0xFFFFFFFF), 100, 1, 107},
        {"IADD_RS ignores it otherwise", make(T::IADD_RS, 4, 2, 0x0C, 0xFFFFFFFF), 100, 1, 108},
        {"ISUB_R same subtracts the signed immediate", make(T::ISUB_R, 3, 3, 0, 0xFFFFFFFF), 10, 0, 11},
        {"IMUL_R same multiplies by it", make(T::IMUL_R, 3, 3, 0, 0xFFFFFFFE), 10, 0, 0xFFFFFFFFFFFFFFEC},
        {"IXOR_R same XORs it", make(T::IXOR_R, 3, 3, 0, 0x80000000), 1, 0, 0xFFFFFFFF80000001},
        {"IROR_R same rotates by imm & 63", make(T::IROR_R, 3, 3, 0, 64), 0x12, 0, 0x12},
        {"IROR_R same, 65", make(T::IROR_R, 3, 3, 0, 65), 0x12, 0, 0x9},
        {"IROL_R same, 64", make(T::IROL_R, 3, 3, 0, 64), 0x12, 0, 0x12},
        {"IROL_R register count & 63", make(T::IROL_R, 3, 2), 0x8000000000000001, 65, 0x3},
        {"INEG_R", make(T::INEG_R, 3, 2), 1, 0, 0xFFFFFFFFFFFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int dst = c.instr.dst & 7;
        regs.r[2] = c.s;
        regs.r[dst] = c.d;
        compile({c.instr});
        run();
        EXPECT_EQ(regs.r[dst], c.result);
    }
}

TEST_F(BytecodeTest, FloatingRegisterForms) {
    regs.a[1] = _mm_set_pd(4.0, 2.0);
    regs.f[2] = _mm_set_pd(1.0, 1.0);
    regs.e[0] = _mm_set_pd(9.0, 16.0);
    regs.e[1] = _mm_set_pd(3.0, 5.0);
    compile({
        make(T::FADD_R, 6, 5),   // f2 += a1
        make(T::FSUB_R, 2, 1),   // f2 -= a1
        make(T::FSUB_R, 2, 1),   // f2 -= a1
        make(T::FSQRT_R, 4, 0),  // e0 = sqrt(e0)
        make(T::FMUL_R, 5, 9),   // e1 *= a1
        make(T::FSCAL_R, 3, 0),  // f3 bits ^= 0x80F0...
    });
    // Set after compiling, and the run below still uses this value.
    regs.f[3] = _mm_set_pd(1.0, -2.0);
    // With a1 = (2.0, 4.0), f2 = 1 + a1 - 2 x a1 gives (-1, -3), the square roots of (16, 9) are
    // (4, 3), and (5, 3) x (2, 4) gives (10, 12).
    run();
    EXPECT_EQ(lo(regs.f[2]), -1.0);
    EXPECT_EQ(hi(regs.f[2]), -3.0);
    EXPECT_EQ(lo(regs.e[0]), 4.0);
    EXPECT_EQ(hi(regs.e[0]), 3.0);
    EXPECT_EQ(lo(regs.e[1]), 10.0);
    EXPECT_EQ(hi(regs.e[1]), 12.0);
    // FSCAL_R XORs each half with 0x80F0000000000000, flipping the sign bit and four exponent
    // bits; the check compares raw bits.
    EXPECT_EQ(bits_of(lo(regs.f[3])), bits_of(-2.0) ^ 0x80F0000000000000);
    EXPECT_EQ(bits_of(hi(regs.f[3])), bits_of(1.0) ^ 0x80F0000000000000);
}

}  // namespace
}  // namespace randomx
