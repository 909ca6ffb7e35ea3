/*
 * Tests instruction decoding. Each of the 256 opcode bytes maps to one type through contiguous
 * ranges, and first_opcode gives each range's start, or -1 for NOP. It also checks the fields
 * VmInstruction derives from its bits and the program length per version.
 */
#include "randomx/instruction.h"

#include <gtest/gtest.h>

namespace randomx {
namespace {

// An inclusive opcode range [first, last] and the type every opcode in it decodes to.
struct OpcodeRange {
    InstructionType type;
    int first;
    int last;
};

// The opcode ranges as the instruction frequencies lay them out.
constexpr OpcodeRange OPCODE_RANGES[] = {
    {InstructionType::IADD_RS, 0, 15},    {InstructionType::IADD_M, 16, 22},   {InstructionType::ISUB_R, 23, 38},
    {InstructionType::ISUB_M, 39, 45},    {InstructionType::IMUL_R, 46, 61},   {InstructionType::IMUL_M, 62, 65},
    {InstructionType::IMULH_R, 66, 69},   {InstructionType::IMULH_M, 70, 70},  {InstructionType::ISMULH_R, 71, 74},
    {InstructionType::ISMULH_M, 75, 75},  {InstructionType::IMUL_RCP, 76, 83}, {InstructionType::INEG_R, 84, 85},
    {InstructionType::IXOR_R, 86, 100},   {InstructionType::IXOR_M, 101, 105}, {InstructionType::IROR_R, 106, 113},
    {InstructionType::IROL_R, 114, 115},  {InstructionType::ISWAP_R, 116, 119}, {InstructionType::FSWAP_R, 120, 123},
    {InstructionType::FADD_R, 124, 139},  {InstructionType::FADD_M, 140, 144}, {InstructionType::FSUB_R, 145, 160},
    {InstructionType::FSUB_M, 161, 165},  {InstructionType::FSCAL_R, 166, 171}, {InstructionType::FMUL_R, 172, 203},
    {InstructionType::FDIV_M, 204, 207},  {InstructionType::FSQRT_R, 208, 213}, {InstructionType::CBRANCH, 214, 238},
    {InstructionType::CFROUND, 239, 239}, {InstructionType::ISTORE, 240, 255},
};

// Each range must decode in full and the ranges must cover 256 opcodes. An overlap would fail a
// type check, and a gap would break the count.
TEST(OpcodeTable, EveryOpcodeSelectsTheInstructionOfItsRange) {
    int covered = 0;
    for (const auto& range : OPCODE_RANGES) {
        SCOPED_TRACE(std::string(instruction_name(range.type)));
        EXPECT_EQ(first_opcode(range.type), range.first);
        for (int opcode = range.first; opcode <= range.last; ++opcode) {
            EXPECT_EQ(instruction_type(static_cast<std::uint8_t>(opcode)), range.type) << "opcode " << opcode;
            ++covered;
        }
    }
    EXPECT_EQ(covered, 256);
    EXPECT_EQ(first_opcode(InstructionType::NOP), -1);
}

TEST(VmInstruction, DerivedFieldsComeFromTheirBits) {
    // Worked bits: dst 0xFD & 7 = 5 and src 0x0A & 7 = 2. For mod 0xB6 = 10110110, the low two
    // bits give mod_mem 2, the next two give mod_shift 1 and the top four give mod_cond 11. The
    // imm32 sign-extends to 64 bits. mod_mem 2 selects the L1 mask, while 0xFC (mod_mem 0) selects
    // the L2 mask.
    const VmInstruction instr{.opcode = 0, .dst = 0xFD, .src = 0x0A, .mod = 0xB6, .imm32 = 0x80000001};
    EXPECT_EQ(instr.dst_register(), 5);
    EXPECT_EQ(instr.src_register(), 2);
    EXPECT_EQ(instr.mod_mem(), 2);
    EXPECT_EQ(instr.mod_shift(), 1);
    EXPECT_EQ(instr.mod_cond(), 11);
    EXPECT_EQ(instr.signed_imm(), 0xFFFFFFFF80000001);
    EXPECT_EQ(instr.unsigned_imm(), 0x80000001u);
    EXPECT_EQ(memory_mask(instr), SCRATCHPAD_L1_MASK);
    EXPECT_EQ(memory_mask(VmInstruction{.opcode = 0, .dst = 0, .src = 0, .mod = 0xFC, .imm32 = 0}), SCRATCHPAD_L2_MASK);
}

// A program has 256 instructions in version 1 and 384 in version 2.
TEST(VmInstruction, ProgramSizeByVersion) {
    EXPECT_EQ(program_size(false), 256);
    EXPECT_EQ(program_size(true), 384);
}

}  // namespace
}  // namespace randomx
