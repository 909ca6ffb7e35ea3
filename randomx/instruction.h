// The machine's program instructions: the 8-byte format, its derived fields and the
// table that maps an opcode byte to one of the 29 instructions by frequency.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "randomx/common.h"

namespace randomx {

// Instruction kinds in the order the bytecode uses them. The first 29 have opcodes;
// NOP is what an IMUL_RCP or ISWAP_R that does nothing compiles into.
enum class InstructionType : std::uint16_t {
    IADD_RS,
    IADD_M,
    ISUB_R,
    ISUB_M,
    IMUL_R,
    IMUL_M,
    IMULH_R,
    IMULH_M,
    ISMULH_R,
    ISMULH_M,
    IMUL_RCP,
    INEG_R,
    IXOR_R,
    IXOR_M,
    IROR_R,
    IROL_R,
    ISWAP_R,
    FSWAP_R,
    FADD_R,
    FADD_M,
    FSUB_R,
    FSUB_M,
    FSCAL_R,
    FMUL_R,
    FDIV_M,
    FSQRT_R,
    CBRANCH,
    CFROUND,
    ISTORE,
    NOP,
};

inline constexpr int INSTRUCTION_TYPE_COUNT = 30;

// One program instruction as it sits in the program buffer (little-endian).
struct VmInstruction {
    std::uint8_t opcode;
    std::uint8_t dst;
    std::uint8_t src;
    std::uint8_t mod;
    std::uint32_t imm32;

    constexpr int dst_register() const { return dst & 7; }
    constexpr int src_register() const { return src & 7; }
    // Zero selects the L2 mask, anything else the L1 mask.
    constexpr int mod_mem() const { return mod & 3; }
    constexpr int mod_shift() const { return (mod >> 2) & 3; }
    constexpr int mod_cond() const { return mod >> 4; }
    constexpr std::uint64_t signed_imm() const {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(imm32)));
    }
    constexpr std::uint64_t unsigned_imm() const { return imm32; }
};
static_assert(sizeof(VmInstruction) == 8);

// Instructions a program runs: the buffer always holds 384, version 1 runs 256.
constexpr int program_size(bool v2) { return static_cast<int>(v2 ? PROGRAM_SIZE_V2 : PROGRAM_SIZE_V1); }

// L1 for a non-zero mod.mem, else L2.
constexpr std::uint32_t memory_mask(const VmInstruction& instr) {
    return instr.mod_mem() != 0 ? SCRATCHPAD_L1_MASK : SCRATCHPAD_L2_MASK;
}

// ISTORE may write anywhere in L3 when mod.cond is 14 or 15.
inline constexpr int STORE_L3_CONDITION = 14;

// CBRANCH: the tested byte starts at bit mod.cond + CONDITION_OFFSET.
inline constexpr int CONDITION_OFFSET = 8;
inline constexpr std::uint32_t CONDITION_MASK = 0xFF;

// FSCAL_R flips the sign and four exponent bits of each half.
inline constexpr std::uint64_t FSCAL_MASK = 0x80F0000000000000;
// E-masked operands keep the low 56 bits before the E mask is ORed in.
inline constexpr std::uint64_t E_MANTISSA_MASK = 0x00FFFFFFFFFFFFFF;

// The rounding-mode field of MXCSR sits at bits 13 and 14.
inline constexpr int MXCSR_ROUNDING_SHIFT = 13;
// Version 2 changes the rounding mode only when these bits of the rotated source are clear.
inline constexpr std::uint64_t CFROUND_V2_GATE = 0x3C;

struct InstructionFrequency {
    InstructionType type;
    int frequency;
};

// How many of the 256 opcode bytes select each instruction, in opcode order.
inline constexpr std::array<InstructionFrequency, 29> INSTRUCTION_FREQUENCIES{{
    {InstructionType::IADD_RS, 16},  {InstructionType::IADD_M, 7},   {InstructionType::ISUB_R, 16},
    {InstructionType::ISUB_M, 7},    {InstructionType::IMUL_R, 16},  {InstructionType::IMUL_M, 4},
    {InstructionType::IMULH_R, 4},   {InstructionType::IMULH_M, 1},  {InstructionType::ISMULH_R, 4},
    {InstructionType::ISMULH_M, 1},  {InstructionType::IMUL_RCP, 8}, {InstructionType::INEG_R, 2},
    {InstructionType::IXOR_R, 15},   {InstructionType::IXOR_M, 5},   {InstructionType::IROR_R, 8},
    {InstructionType::IROL_R, 2},    {InstructionType::ISWAP_R, 4},  {InstructionType::FSWAP_R, 4},
    {InstructionType::FADD_R, 16},   {InstructionType::FADD_M, 5},   {InstructionType::FSUB_R, 16},
    {InstructionType::FSUB_M, 5},    {InstructionType::FSCAL_R, 6},  {InstructionType::FMUL_R, 32},
    {InstructionType::FDIV_M, 4},    {InstructionType::FSQRT_R, 6},  {InstructionType::CBRANCH, 25},
    {InstructionType::CFROUND, 1},   {InstructionType::ISTORE, 16},
}};

constexpr std::array<InstructionType, 256> make_opcode_table() {
    std::array<InstructionType, 256> table{};
    int opcode = 0;
    for (const auto& entry : INSTRUCTION_FREQUENCIES) {
        for (int i = 0; i < entry.frequency; ++i) {
            table[opcode++] = entry.type;
        }
    }
    // A frequency table that does not sum to 256 makes this non-constant.
    if (opcode != 256) {
        throw "instruction frequencies must sum to 256";
    }
    return table;
}

// Opcode byte -> instruction; the one table every interpreter and code generator uses.
inline constexpr std::array<InstructionType, 256> OPCODE_TABLE = make_opcode_table();

constexpr InstructionType instruction_type(std::uint8_t opcode) { return OPCODE_TABLE[opcode]; }

// The first opcode byte that selects an instruction (NOP has none: returns -1).
constexpr int first_opcode(InstructionType type) {
    int opcode = 0;
    for (const auto& entry : INSTRUCTION_FREQUENCIES) {
        if (entry.type == type) {
            return opcode;
        }
        opcode += entry.frequency;
    }
    return -1;
}

// "IADD_RS", "NOP", ...
std::string_view instruction_name(InstructionType type);

// IMUL_RCP does nothing for these divisors.
constexpr bool is_zero_or_power_of_two(std::uint32_t x) { return (x & (x - 1)) == 0; }

}  // namespace randomx
