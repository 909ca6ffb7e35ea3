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
#include "randomx/engine.h"
#include "randomx/superscalar.h"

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

    // Protection of the whole buffer: read-write-execute, read-write, read-execute. Each
    // throws std::runtime_error when the system refuses the change (a W^X policy).
    void enable_all();
    void enable_writing();
    void enable_execution();

    // The program routine, reading dataset items from memory (full dataset).
    void generate_program(const ProgramBuffer& program, const ProgramConfiguration& config);
    // The program routine of a light machine: it computes the dataset items with the
    // superscalar steps, which must have been generated into this buffer, several items
    // in flight at once.
    void generate_program_light(const ProgramBuffer& program, const ProgramConfiguration& config,
                                std::uint64_t dataset_offset);
    // The superscalar region at SUPERSCALAR_HASH_OFFSET: the superscalar hash routine
    // (item number in rbx, cache memory in rdi, the item returned in r8..r15), and the
    // item start and eight resumable steps that it and light programs call.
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
    // The assembler that writes all generated code into the buffer.
    class Assembler;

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
    std::unique_ptr<Assembler> assembler;
};

}  // namespace randomx
