// Bytecode form of a program: every instruction decoded once per program into
// operand pointers, an immediate, a mask and a branch target, so that running it is a
// single dispatch per executed instruction.
#pragma once

#include <array>
#include <cstdint>
#include <emmintrin.h>

#include "randomx/instruction.h"

namespace randomx {

// The registers while a program runs: r0..r7, f0..f3, e0..e3, a0..a3, in the order
// (and the 256-byte layout) of the machine's register file.
struct NativeRegisterFile {
    std::uint64_t r[8];
    __m128d f[4];
    __m128d e[4];
    __m128d a[4];
};
static_assert(sizeof(NativeRegisterFile) == 256);

struct BytecodeInstruction {
    union {
        std::uint64_t* idst;
        __m128d* fdst;
    };
    // An integer register, this instruction's own `imm` (register forms that use the
    // immediate), a constant zero (integer memory forms with src == dst) or an a register.
    union {
        const std::uint64_t* isrc;
        const __m128d* fsrc;
    };
    // Signed or unsigned immediate, a reciprocal, or CBRANCH's addend.
    std::uint64_t imm;
    InstructionType type;
    // CBRANCH: index of the instruction after which execution continues (-1: restart
    // at 0). IADD_RS: the shift.
    std::int16_t target;
    // Scratchpad mask of the memory forms and ISTORE; CBRANCH's condition mask.
    std::uint32_t mem_mask;
};
static_assert(sizeof(BytecodeInstruction) == 32);

class BytecodeMachine {
public:
    static constexpr int MAX_PROGRAM_SIZE = PROGRAM_SIZE_V2;

    // Compiles instructions 0..count-1 with operands in `registers`; resets
    // register_usage first.
    void compile_program(const VmInstruction* program, int count, NativeRegisterFile& registers);

    // Translates the instruction at position `index`, reading and updating
    // register_usage. The operands point into the register file given to
    // compile_program (or set with set_native_registers).
    void compile_instruction(const VmInstruction& instr, int index, BytecodeInstruction& out);

    // Performs one instruction. CBRANCH may set `pc` (the caller adds 1 afterwards);
    // CFROUND may load MXCSR. `e_mask` is the program's two E mask words; `flags` is
    // the machine's flag word (version 2 gates CFROUND).
    static void execute_bytecode(const BytecodeInstruction& ibc, int& pc, std::uint8_t* scratchpad,
                                 const std::uint64_t* e_mask, std::uint32_t flags);

    // One pass over the compiled program (instructions 0..count-1).
    void execute_program(int count, std::uint8_t* scratchpad, const std::uint64_t* e_mask,
                         std::uint32_t flags) const;

    void set_native_registers(NativeRegisterFile& registers) { native_registers = &registers; }

    // Per integer register, the index of the last instruction that wrote it (-1: none).
    std::array<std::int32_t, 8> register_usage{};
    NativeRegisterFile* native_registers = nullptr;
    std::array<BytecodeInstruction, MAX_PROGRAM_SIZE> bytecode{};
};

}  // namespace randomx
