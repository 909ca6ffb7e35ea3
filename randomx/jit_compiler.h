// The x86-64 code generator: turns RandomX programs (with their 2048-iteration loop),
// a cache's superscalar programs and the dataset-init loop into machine code in one
// 81920-byte buffer of its own. Code follows the System V calling convention.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "randomx/common.h"
#include "randomx/instruction.h"
#include "randomx/jit_templates.h"
#include "randomx/randomx.h"
#include "randomx/superscalar.h"

namespace Xbyak {
class CodeGenerator;
}

namespace randomx {

// The program routine at the start of the buffer: runs `iterations` iterations of the
// generated program, then writes r, f and e back (mx and ma are not written back).
using ProgramRoutine = void (*)(RegisterFile* registers, MemoryRegisters* memory, std::uint8_t* scratchpad,
                                std::uint64_t iterations);

// floor(2^(64 + floor(log2 d)) / d) for a d that is neither 0 nor a power of two.
std::uint64_t reciprocal_fast(std::uint32_t divisor);

class JitCompiler {
public:
    // Maps the buffer read-write; throws std::runtime_error("allocMemoryPages") when it
    // cannot. The owner sets `flags` afterwards.
    JitCompiler();
    ~JitCompiler();
    JitCompiler(const JitCompiler&) = delete;
    JitCompiler& operator=(const JitCompiler&) = delete;

    // Protection of the whole buffer: read-write-execute, read-write, read-execute.
    void enable_all();
    void enable_writing();
    void enable_execution();

    // The program routine, reading dataset items from memory (full dataset).
    void generate_program(const ProgramBuffer& program, const ProgramConfiguration& config);
    // The program routine, computing each item with the superscalar hash routine, which
    // must have been generated into this buffer.
    void generate_program_light(const ProgramBuffer& program, const ProgramConfiguration& config,
                                std::uint64_t dataset_offset);
    // The superscalar hash routine at SUPERSCALAR_HASH_OFFSET: item number in rbx, cache
    // memory in rdi, the item returned in r8..r15.
    void generate_superscalar_hash(const SuperscalarProgram (&programs)[CACHE_ACCESSES],
                                   const std::vector<std::uint64_t>& reciprocals);
    // The dataset-init routine at offset 0 (over the program prologue: caches only).
    void generate_dataset_init_code();

    ProgramRoutine program_routine() const { return reinterpret_cast<ProgramRoutine>(code); }
    randomx_dataset_init_fn dataset_init_routine() const {
        return reinterpret_cast<randomx_dataset_init_fn>(code);
    }
    const std::uint8_t* code_buffer() const { return code; }
    // The next write position; after a generation, where the generated code ends.
    std::int32_t code_pos() const;
    // Where each instruction of the last program begins (CBRANCH targets).
    const std::vector<std::int32_t>& offsets() const { return instruction_offsets; }

    // Copy of the machine's flag word: FLAG_V2 and FLAG_HARD_AES choose the templates.
    std::uint32_t flags = 0;

private:
    using Emitter = void (JitCompiler::*)(const VmInstruction& instr, int index);
    static const std::array<Emitter, 256> opcode_table;

    void generate_prologue(const ProgramConfiguration& config);
    void generate_program_body(const ProgramBuffer& program);
    void generate_epilogue(const ProgramConfiguration& config);
    void copy_template(const CodeTemplate& code_template);
    void emit_instruction(const VmInstruction& instr, int index);
    void emit_dataset_mix(const ProgramConfiguration& config);
    // A 32-bit displacement, after its opcode bytes, that reaches `target` in the buffer.
    void emit_rel32_to(std::int32_t target);
    void emit_superscalar_instruction(const SuperscalarInstruction& instr,
                                      const std::vector<std::uint64_t>& reciprocals);
    // Scratchpad address of a memory operand into eax (or ecx): S + imm32 masked.
    void emit_address(const VmInstruction& instr, bool into_ecx);

    void h_IADD_RS(const VmInstruction& instr, int index);
    void h_IADD_M(const VmInstruction& instr, int index);
    void h_ISUB_R(const VmInstruction& instr, int index);
    void h_ISUB_M(const VmInstruction& instr, int index);
    void h_IMUL_R(const VmInstruction& instr, int index);
    void h_IMUL_M(const VmInstruction& instr, int index);
    void h_IMULH_R(const VmInstruction& instr, int index);
    void h_IMULH_M(const VmInstruction& instr, int index);
    void h_ISMULH_R(const VmInstruction& instr, int index);
    void h_ISMULH_M(const VmInstruction& instr, int index);
    void h_IMUL_RCP(const VmInstruction& instr, int index);
    void h_INEG_R(const VmInstruction& instr, int index);
    void h_IXOR_R(const VmInstruction& instr, int index);
    void h_IXOR_M(const VmInstruction& instr, int index);
    void h_IROR_R(const VmInstruction& instr, int index);
    void h_IROL_R(const VmInstruction& instr, int index);
    void h_ISWAP_R(const VmInstruction& instr, int index);
    void h_FSWAP_R(const VmInstruction& instr, int index);
    void h_FADD_R(const VmInstruction& instr, int index);
    void h_FADD_M(const VmInstruction& instr, int index);
    void h_FSUB_R(const VmInstruction& instr, int index);
    void h_FSUB_M(const VmInstruction& instr, int index);
    void h_FSCAL_R(const VmInstruction& instr, int index);
    void h_FMUL_R(const VmInstruction& instr, int index);
    void h_FDIV_M(const VmInstruction& instr, int index);
    void h_FSQRT_R(const VmInstruction& instr, int index);
    void h_CBRANCH(const VmInstruction& instr, int index);
    void h_CFROUND(const VmInstruction& instr, int index);
    void h_ISTORE(const VmInstruction& instr, int index);

    // Owns the mapping, so that a failure later in the constructor still unmaps it.
    struct CodeBuffer {
        std::uint8_t* memory;
        CodeBuffer();
        ~CodeBuffer();
        CodeBuffer(const CodeBuffer&) = delete;
        CodeBuffer& operator=(const CodeBuffer&) = delete;
    };

    std::vector<std::int32_t> instruction_offsets;
    std::array<std::int32_t, 8> register_usage{};
    CodeBuffer buffer;
    std::uint8_t* code;
    // Writes at the current position (code_pos) straight into the buffer.
    std::unique_ptr<Xbyak::CodeGenerator> assembler;
};

}  // namespace randomx
