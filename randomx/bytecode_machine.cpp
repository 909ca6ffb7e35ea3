/*
 * Turns VM instructions into bytecode with pointers straight into a NativeRegisterFile, then
 * interprets that bytecode. compile_program sets the register file and clears register_usage;
 * compile_instruction then fills each BytecodeInstruction in order, using register_usage to choose
 * CBRANCH targets. execute_program walks the bytecode with a program counter that CBRANCH may move
 * back. The scratchpad, E mask words and flags are supplied at run time, so one compiled program
 * can run against any scratchpad but only the register file it was compiled for.
 */
#include "randomx/bytecode_machine.h"

#include <cstring>

#include "randomx/engine.h"
#include "randomx/superscalar.h"

namespace randomx {

namespace {

// The source of the integer memory forms with src == dst: their address is the
// immediate alone.
constexpr std::uint64_t ZERO_WORD = 0;

// memcpy allows unaligned scratchpad offsets.
std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

void store64(std::uint8_t* p, std::uint64_t value) { std::memcpy(p, &value, sizeof value); }

// Two 32-bit signed integers, converted exactly to two doubles (low first).
__m128d load_float_operand(const std::uint8_t* p) {
    // Reads 8 bytes as two 32-bit integers; every int32 fits a double exactly.
    return _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// Keeps only the E_MANTISSA_MASK bits of each lane and ORs in that lane's mask word, e_mask[0] in
// the low lane.
__m128d mask_e_operand(__m128d value, const std::uint64_t* e_mask) {
    const __m128i mantissa = _mm_set1_epi64x(static_cast<long long>(E_MANTISSA_MASK));
    const __m128i mask = _mm_set_epi64x(static_cast<long long>(e_mask[1]), static_cast<long long>(e_mask[0]));
    return _mm_castsi128_pd(_mm_or_si128(_mm_and_si128(_mm_castpd_si128(value), mantissa), mask));
}

// Addresses are formed in 32-bit arithmetic, so the sum wraps modulo 2^32 before masking.
std::uint32_t low32(std::uint64_t x) { return static_cast<std::uint32_t>(x); }

std::uint64_t signed_high(std::uint64_t a, std::uint64_t b) {
    return static_cast<std::uint64_t>(mul_high_signed(static_cast<std::int64_t>(a), static_cast<std::int64_t>(b)));
}

}  // namespace

void BytecodeMachine::compile_program(const VmInstruction* program, int count, NativeRegisterFile& registers) {
    native_registers = &registers;
    // -1 means no writer yet, so a CBRANCH on such a register targets -1 and restarts at
    // instruction 0.
    register_usage.fill(-1);
    for (int i = 0; i < count; ++i) {
        // Instructions must be compiled in order, since register_usage reflects every earlier one.
        compile_instruction(program[i], i, bytecode[static_cast<std::size_t>(i)]);
    }
}

void BytecodeMachine::compile_instruction(const VmInstruction& instr, int index, BytecodeInstruction& out) {
    NativeRegisterFile& nreg = *native_registers;
    const int dst = instr.dst_register();
    const int src = instr.src_register();
    const bool same = dst == src;
    const InstructionType type = instruction_type(instr.opcode);

    // Fields a case does not set (target, mem_mask, the other union member) come out zero.
    out = BytecodeInstruction{};
    out.type = type;
    out.idst = &nreg.r[dst];
    out.isrc = &nreg.r[src];
    out.imm = instr.signed_imm();

    // The integer memory forms: with src == dst the address is the immediate in L3.
    auto integer_memory = [&] {
        if (same) {
            // Pointing at a constant zero makes the address the immediate alone, masked to L3.
            out.isrc = &ZERO_WORD;
            out.mem_mask = SCRATCHPAD_L3_MASK;
        } else {
            out.mem_mask = memory_mask(instr);
        }
        register_usage[static_cast<std::size_t>(dst)] = index;
    };
    // The register forms that take the immediate when src == dst.
    auto register_or_immediate = [&](std::uint64_t immediate) {
        out.imm = immediate;
        if (same) {
            // isrc points into this same BytecodeInstruction, so a compiled entry must be used
            // where it was written, not copied elsewhere.
            out.isrc = &out.imm;
        }
        register_usage[static_cast<std::size_t>(dst)] = index;
    };
    auto floating_memory = [&] {
        out.fdst = &nreg.f[dst & 3];
        out.isrc = &nreg.r[src];
        out.mem_mask = memory_mask(instr);
    };

    switch (type) {
    case InstructionType::IADD_RS:
        // target holds the shift count here, not a branch index.
        out.target = static_cast<std::int16_t>(instr.mod_shift());
        // Only r5 takes a displacement in this form.
        out.imm = dst == 5 ? instr.signed_imm() : 0;
        // Every instruction that writes an integer register records its index, so a later CBRANCH
        // on that register jumps back to just after it.
        register_usage[static_cast<std::size_t>(dst)] = index;
        break;
    case InstructionType::IADD_M:
    case InstructionType::ISUB_M:
    case InstructionType::IMUL_M:
    case InstructionType::IMULH_M:
    case InstructionType::ISMULH_M:
    case InstructionType::IXOR_M:
        integer_memory();
        break;
    case InstructionType::ISUB_R:
    case InstructionType::IMUL_R:
    case InstructionType::IXOR_R:
        register_or_immediate(instr.signed_imm());
        break;
    case InstructionType::IROR_R:
    case InstructionType::IROL_R:
        register_or_immediate(instr.unsigned_imm());
        break;
    case InstructionType::IMULH_R:
    case InstructionType::ISMULH_R:
    case InstructionType::INEG_R:
        register_usage[static_cast<std::size_t>(dst)] = index;
        break;
    case InstructionType::IMUL_RCP:
        // A zero or power-of-two divisor makes the instruction a NOP; otherwise it runs as IMUL_R
        // reading its precomputed reciprocal from its own imm.
        if (is_zero_or_power_of_two(instr.imm32)) {
            out.type = InstructionType::NOP;
        } else {
            out.type = InstructionType::IMUL_R;
            out.imm = reciprocal(instr.imm32);
            out.isrc = &out.imm;
            register_usage[static_cast<std::size_t>(dst)] = index;
        }
        break;
    case InstructionType::ISWAP_R:
        // Swapping a register with itself does nothing; otherwise both registers count as written
        // here.
        if (same) {
            out.type = InstructionType::NOP;
        } else {
            register_usage[static_cast<std::size_t>(dst)] = index;
            register_usage[static_cast<std::size_t>(src)] = index;
        }
        break;
    case InstructionType::FSWAP_R:
        // dst 0..3 names f0..f3, 4..7 names e0..e3.
        out.fdst = dst < 4 ? &nreg.f[dst] : &nreg.e[dst - 4];
        break;
    case InstructionType::FADD_R:
    case InstructionType::FSUB_R:
        // Masking with 3 maps the eight register numbers onto the four f and a registers.
        out.fdst = &nreg.f[dst & 3];
        out.fsrc = &nreg.a[src & 3];
        break;
    case InstructionType::FADD_M:
    case InstructionType::FSUB_M:
        floating_memory();
        break;
    case InstructionType::FSCAL_R:
        out.fdst = &nreg.f[dst & 3];
        break;
    case InstructionType::FMUL_R:
        out.fdst = &nreg.e[dst & 3];
        out.fsrc = &nreg.a[src & 3];
        break;
    case InstructionType::FDIV_M:
        // floating_memory aims at an f register; FDIV_M writes to the matching e register instead.
        floating_memory();
        out.fdst = &nreg.e[dst & 3];
        break;
    case InstructionType::FSQRT_R:
        out.fdst = &nreg.e[dst & 3];
        break;
    case InstructionType::CBRANCH: {
        // The condition tests CONDITION_MASK bits starting at `shift`, and the addend always
        // carries bit `shift`.
        const int shift = instr.mod_cond() + CONDITION_OFFSET;
        std::uint64_t addend = instr.signed_imm() | (std::uint64_t{1} << shift);
        // Bit `shift` changes the tested byte on every pass, so a backward jump always
        // ends; clearing the bit below it keeps carries from the immediate out of that byte.
        addend &= ~(std::uint64_t{1} << (shift - 1));
        out.imm = addend;
        out.mem_mask = CONDITION_MASK << shift;
        // The jump target is the last writer of dst, so the branch repeats everything after it, or
        // the whole program when none exists.
        out.target = static_cast<std::int16_t>(register_usage[static_cast<std::size_t>(dst)]);
        // Marking every register as written here keeps later branches from jumping back past this
        // one.
        register_usage.fill(index);
        break;
    }
    case InstructionType::CFROUND:
        // Only the low 6 bits are kept: a rotate count of 0..63.
        out.imm = instr.imm32 & 63;
        break;
    case InstructionType::ISTORE:
        // A mod_cond at or above STORE_L3_CONDITION stores anywhere in L3, whatever the register
        // form.
        out.mem_mask = instr.mod_cond() >= STORE_L3_CONDITION ? SCRATCHPAD_L3_MASK : memory_mask(instr);
        break;
    case InstructionType::NOP:
        break;
    }
}

void BytecodeMachine::execute_bytecode(const BytecodeInstruction& ibc, int& pc, std::uint8_t* scratchpad,
                                       const std::uint64_t* e_mask, std::uint32_t flags) {
    // Example: a source low word 0xFFFFFFF8 plus immediate 16 wraps to 8 before the mask is
    // applied.
    auto integer_operand = [&] { return load64(scratchpad + ((low32(*ibc.isrc) + low32(ibc.imm)) & ibc.mem_mask)); };
    auto float_operand = [&] {
        return load_float_operand(scratchpad + ((low32(*ibc.isrc) + low32(ibc.imm)) & ibc.mem_mask));
    };

    switch (ibc.type) {
    case InstructionType::IADD_RS:
        *ibc.idst += (*ibc.isrc << ibc.target) + ibc.imm;
        break;
    case InstructionType::IADD_M:
        *ibc.idst += integer_operand();
        break;
    case InstructionType::ISUB_R:
        *ibc.idst -= *ibc.isrc;
        break;
    case InstructionType::ISUB_M:
        *ibc.idst -= integer_operand();
        break;
    case InstructionType::IMUL_R:
        *ibc.idst *= *ibc.isrc;
        break;
    case InstructionType::IMUL_M:
        *ibc.idst *= integer_operand();
        break;
    case InstructionType::IMULH_R:
        *ibc.idst = mul_high_unsigned(*ibc.idst, *ibc.isrc);
        break;
    case InstructionType::IMULH_M:
        *ibc.idst = mul_high_unsigned(*ibc.idst, integer_operand());
        break;
    case InstructionType::ISMULH_R:
        *ibc.idst = signed_high(*ibc.idst, *ibc.isrc);
        break;
    case InstructionType::ISMULH_M:
        *ibc.idst = signed_high(*ibc.idst, integer_operand());
        break;
    case InstructionType::IMUL_RCP:  // compiled into IMUL_R or NOP
        break;
    case InstructionType::INEG_R:
        *ibc.idst = ~*ibc.idst + 1;
        break;
    case InstructionType::IXOR_R:
        *ibc.idst ^= *ibc.isrc;
        break;
    case InstructionType::IXOR_M:
        *ibc.idst ^= integer_operand();
        break;
    case InstructionType::IROR_R:
        *ibc.idst = rotate_right(*ibc.idst, *ibc.isrc & 63);
        break;
    case InstructionType::IROL_R:
        *ibc.idst = rotate_left(*ibc.idst, *ibc.isrc & 63);
        break;
    case InstructionType::ISWAP_R: {
        // isrc is const for the other kinds; here it names a register of the file.
        auto* source = const_cast<std::uint64_t*>(ibc.isrc);
        const std::uint64_t t = *source;
        *source = *ibc.idst;
        *ibc.idst = t;
        break;
    }
    case InstructionType::FSWAP_R:
        *ibc.fdst = _mm_shuffle_pd(*ibc.fdst, *ibc.fdst, 1);
        break;
    case InstructionType::FADD_R:
        *ibc.fdst = _mm_add_pd(*ibc.fdst, *ibc.fsrc);
        break;
    case InstructionType::FADD_M:
        *ibc.fdst = _mm_add_pd(*ibc.fdst, float_operand());
        break;
    case InstructionType::FSUB_R:
        *ibc.fdst = _mm_sub_pd(*ibc.fdst, *ibc.fsrc);
        break;
    case InstructionType::FSUB_M:
        *ibc.fdst = _mm_sub_pd(*ibc.fdst, float_operand());
        break;
    case InstructionType::FSCAL_R:
        *ibc.fdst = _mm_xor_pd(*ibc.fdst, _mm_castsi128_pd(_mm_set1_epi64x(static_cast<long long>(FSCAL_MASK))));
        break;
    case InstructionType::FMUL_R:
        *ibc.fdst = _mm_mul_pd(*ibc.fdst, *ibc.fsrc);
        break;
    case InstructionType::FDIV_M:
        *ibc.fdst = _mm_div_pd(*ibc.fdst, mask_e_operand(float_operand(), e_mask));
        break;
    case InstructionType::FSQRT_R:
        *ibc.fdst = _mm_sqrt_pd(*ibc.fdst);
        break;
    case InstructionType::CBRANCH:
        *ibc.idst += ibc.imm;
        if ((*ibc.idst & ibc.mem_mask) == 0) {
            // execute_program adds 1 after this, so execution resumes at target + 1, or at 0 for
            // -1.
            pc = ibc.target;
        }
        break;
    case InstructionType::CFROUND: {
        const std::uint64_t x = rotate_right(*ibc.isrc, static_cast<unsigned>(ibc.imm));
        // Without FLAG_V2 the mode is always loaded; with it, only when the gate bits of x are
        // zero.
        if ((flags & FLAG_V2) == 0 || (x & CFROUND_V2_GATE) == 0) {
            // Bits 0..1 of the rotated source set the rounding field; every other MXCSR bit
            // returns to MXCSR_DEFAULT.
            _mm_setcsr(MXCSR_DEFAULT | (static_cast<std::uint32_t>(x & 3) << MXCSR_ROUNDING_SHIFT));
        }
        break;
    }
    case InstructionType::ISTORE:
        // ISTORE takes its address from dst and its value from src, the reverse of the load forms.
        store64(scratchpad + ((low32(*ibc.idst) + low32(ibc.imm)) & ibc.mem_mask), *ibc.isrc);
        break;
    case InstructionType::NOP:
        break;
    }
}

void BytecodeMachine::execute_program(int count, std::uint8_t* scratchpad, const std::uint64_t* e_mask,
                                      std::uint32_t flags) const {
    // execute_bytecode may rewrite pc, and the increment here runs after any jump.
    for (int pc = 0; pc < count; ++pc) {
        execute_bytecode(bytecode[static_cast<std::size_t>(pc)], pc, scratchpad, e_mask, flags);
    }
}

}  // namespace randomx
