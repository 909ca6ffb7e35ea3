// The superscalar hash: short random programs over eight 64-bit registers, generated
// against a model of an x86 core, that turn cache lines into dataset items.
#pragma once

#include <cstddef>
#include <cstdint>

#include "randomx/common.h"

namespace randomx {

class Blake2Generator;

// Instruction kinds; the numbers are the opcode bytes of SuperscalarInstruction.
enum class SuperscalarType : int {
    NOP = -1,  // no instruction: before generation starts and after an abort
    ISUB_R = 0,
    IXOR_R = 1,
    IADD_RS = 2,
    IMUL_R = 3,
    IROR_C = 4,
    IADD_C7 = 5,
    IXOR_C7 = 6,
    IADD_C8 = 7,
    IXOR_C8 = 8,
    IADD_C9 = 9,
    IXOR_C9 = 10,
    IMULH_R = 11,
    ISMULH_R = 12,
    IMUL_RCP = 13,
};
inline constexpr int SUPERSCALAR_TYPE_COUNT = 14;

// 8 bytes, the layout of the machine's program instructions.
struct SuperscalarInstruction {
    std::uint8_t opcode;  // a SuperscalarType
    std::uint8_t dst;
    std::uint8_t src;     // equals dst for the kinds without a source register
    std::uint8_t mod;
    std::uint32_t imm32;  // IMUL_RCP: the divisor as generated, the reciprocal index after init_cache

    SuperscalarType type() const { return static_cast<SuperscalarType>(opcode); }
};
static_assert(sizeof(SuperscalarInstruction) == 8);

struct SuperscalarProgram {
    SuperscalarInstruction instructions[SUPERSCALAR_MAX_SIZE];
    std::uint32_t size;
    int address_register;
};


void generate_superscalar(SuperscalarProgram& program, Blake2Generator& generator);

// Runs the program on r. With a table, IMUL_RCP's imm32 indexes it; without one, the
// reciprocal of imm32 is computed (programs as generated, before init_cache's rewrite).
void execute_superscalar(int_reg_t (&r)[8], const SuperscalarProgram& program,
                         const std::uint64_t* reciprocals);

// The shared 64-bit operations of superscalar and machine programs.
std::uint64_t mul_high_unsigned(std::uint64_t a, std::uint64_t b);
std::int64_t mul_high_signed(std::int64_t a, std::int64_t b);
std::uint64_t rotate_right(std::uint64_t x, unsigned count);
std::uint64_t rotate_left(std::uint64_t x, unsigned count);
// floor(2^(64 + floor(log2 d)) / d) for a divisor that is neither 0 nor a power of two.
std::uint64_t reciprocal(std::uint32_t divisor);

// Facts of the generator's model, exposed for tests and tools.
const char* superscalar_type_name(SuperscalarType type);
// The index (0..5) of the decoder buffer named as in "4,8,4", or -1.
int decoder_buffer_index(const char* name);

// A trace of the decode cycles of one generation: the decoder buffer chosen (0..5) and
// the kinds started in its slots. Used by tests of the generator's model.
struct SuperscalarTrace {
    static constexpr int MAX_CYCLES = SUPERSCALAR_LATENCY;
    int cycles = 0;
    int buffer[MAX_CYCLES];
    int started[MAX_CYCLES][4];  // the kind started in each slot, -1 when none started there
    int throw_aways = 0;         // instructions given up for want of a register
    // Per program instruction: its destination was chosen right after a throw-away (which
    // allows chained multiplication).
    bool after_throw_away[SUPERSCALAR_MAX_SIZE];
};
void generate_superscalar(SuperscalarProgram& program, Blake2Generator& generator,
                          SuperscalarTrace* trace);

}  // namespace randomx
