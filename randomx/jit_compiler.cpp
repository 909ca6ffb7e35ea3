// Program generation is one straight pass: template copies, one table dispatch per
// instruction and a few bytes written at the current position. Nothing is allocated
// while a program is generated, and no region needs a bound check of its own: the
// largest program with the largest tail ends far below the superscalar routine, and
// eight programs of the largest size far below the epilogue.
#include "randomx/jit_compiler.h"

#include <bit>
#include <cstring>
#include <stdexcept>

#include <xbyak/xbyak.h>

#include "randomx/aes.h"
#include "randomx/allocator.h"

namespace randomx {
namespace {

using namespace Xbyak::util;
using Xbyak::Reg32;
using Xbyak::Reg64;
using Xbyak::Xmm;

Reg64 int_register(int index) { return Reg64(8 + index); }
Reg32 int_register32(int index) { return Reg32(8 + index); }
Xmm f_register(int index) { return Xmm(index & 3); }
Xmm e_register(int index) { return Xmm(4 + (index & 3)); }
Xmm a_register(int index) { return Xmm(8 + (index & 3)); }
const Xmm& memory_operand = xmm12;
const Xmm& mantissa_mask = xmm13;
const Xmm& e_mask = xmm14;
const Xmm& scale_mask = xmm15;

std::int32_t signed_imm32(const VmInstruction& instr) { return static_cast<std::int32_t>(instr.imm32); }
bool same_registers(const VmInstruction& instr) { return instr.src == instr.dst; }

}  // namespace

std::uint64_t reciprocal_fast(std::uint32_t divisor) {
    const int log2 = 31 - std::countl_zero(divisor);
    const unsigned __int128 dividend = static_cast<unsigned __int128>(1) << (64 + log2);
    return static_cast<std::uint64_t>(dividend / divisor);
}

JitCompiler::CodeBuffer::CodeBuffer() : memory(static_cast<std::uint8_t*>(alloc_memory_pages(JIT_CODE_SIZE))) {
    if (memory == nullptr) {
        throw std::runtime_error("allocMemoryPages");
    }
}

JitCompiler::CodeBuffer::~CodeBuffer() { free_memory_pages(memory, JIT_CODE_SIZE); }

JitCompiler::JitCompiler()
    : code(buffer.memory), assembler(std::make_unique<Xbyak::CodeGenerator>(JIT_CODE_SIZE, buffer.memory)) {
    const JitTemplates& templates = jit_templates();
    std::memcpy(code, templates.program_prologue.bytes, templates.program_prologue.size);
    std::memcpy(code + templates.epilogue_offset, templates.program_epilogue.bytes,
                templates.program_epilogue.size);
    instruction_offsets.reserve(PROGRAM_SIZE_MAX);
    register_usage.fill(-1);
}

JitCompiler::~JitCompiler() = default;

void JitCompiler::enable_all() { set_pages_rwx(code, JIT_CODE_SIZE); }
void JitCompiler::enable_writing() { set_pages_rw(code, JIT_CODE_SIZE); }
void JitCompiler::enable_execution() { set_pages_rx(code, JIT_CODE_SIZE); }

std::int32_t JitCompiler::code_pos() const { return static_cast<std::int32_t>(assembler->getSize()); }

void JitCompiler::copy_template(const CodeTemplate& code_template) {
    const std::size_t pos = assembler->getSize();
    std::memcpy(code + pos, code_template.bytes, code_template.size);
    assembler->setSize(pos + code_template.size);
}

void JitCompiler::emit_rel32_to(std::int32_t target) {
    assembler->dd(static_cast<std::uint32_t>(target - (code_pos() + 4)));
}

void JitCompiler::generate_program(const ProgramBuffer& program, const ProgramConfiguration& config) {
    generate_prologue(config);
    generate_program_body(program);
    emit_dataset_mix(config);
    const JitTemplates& templates = jit_templates();
    copy_template((flags & FLAG_V2) ? templates.read_dataset_v2 : templates.read_dataset_v1);
    generate_epilogue(config);
}

void JitCompiler::generate_program_light(const ProgramBuffer& program, const ProgramConfiguration& config,
                                         std::uint64_t dataset_offset) {
    generate_prologue(config);
    generate_program_body(program);
    emit_dataset_mix(config);
    const JitTemplates& templates = jit_templates();
    copy_template((flags & FLAG_V2) ? templates.light_item_begin_v2 : templates.light_item_begin_v1);
    assembler->add(ebx, static_cast<std::uint32_t>(dataset_offset / CACHE_LINE_SIZE));
    assembler->db(0xE8);  // call rel32
    emit_rel32_to(SUPERSCALAR_HASH_OFFSET);
    copy_template(templates.light_item_end);
    generate_epilogue(config);
}

void JitCompiler::generate_prologue(const ProgramConfiguration& config) {
    const JitTemplates& templates = jit_templates();
    instruction_offsets.clear();
    register_usage.fill(-1);
    std::memcpy(code + templates.e_mask_slot, config.eMask, sizeof(config.eMask));
    assembler->setSize(templates.program_prologue.size);
    copy_template(templates.loop_load);
}

void JitCompiler::generate_program_body(const ProgramBuffer& program) {
    const int count = program_size((flags & FLAG_V2) != 0);
    for (int i = 0; i < count; ++i) {
        VmInstruction instr;
        std::memcpy(&instr, program.instructions + i * INSTRUCTION_SIZE, sizeof(instr));
        instr.dst &= 7;
        instr.src &= 7;
        emit_instruction(instr, i);
    }
}

// eax = the 32-bit dataset mix, upper half of rax zero.
void JitCompiler::emit_dataset_mix(const ProgramConfiguration& config) {
    assembler->mov(eax, int_register32(config.readReg2));
    assembler->xor_(eax, int_register32(config.readReg3));
}

void JitCompiler::generate_epilogue(const ProgramConfiguration& config) {
    const JitTemplates& templates = jit_templates();
    // rax = spMix of the next iteration.
    assembler->mov(rax, int_register(config.readReg0));
    assembler->xor_(rax, int_register(config.readReg1));
    copy_template(templates.scratchpad_prefetch);
    const bool v2 = (flags & FLAG_V2) != 0;
    const bool hard_aes = (flags & FLAG_HARD_AES) != 0;
    if (!v2) {
        copy_template(templates.loop_store_v1);
    } else if (hard_aes) {
        copy_template(templates.loop_store_v2_hard_aes);
    } else {
        copy_template(templates.loop_store_v2_soft_aes);
    }
    const std::int32_t loop_end_begin = code_pos();
    assembler->sub(ebx, 1);
    assembler->db(0x0F);  // jnz rel32
    assembler->db(0x85);
    emit_rel32_to(templates.program_prologue.size);
    assembler->db(0xE9);  // jmp rel32
    emit_rel32_to(templates.epilogue_offset);
    if (v2 && !hard_aes) {
        if (code_pos() - loop_end_begin != templates.loop_end_size) {
            throw std::logic_error("loop end does not match the soft AES template layout");
        }
        const std::int32_t routines = code_pos();
        copy_template(templates.soft_aes_routines);
        const std::uint64_t tables[2] = {
            reinterpret_cast<std::uint64_t>(&soft_aes_encryption_tables),
            reinterpret_cast<std::uint64_t>(&soft_aes_decryption_tables),
        };
        std::memcpy(code + routines + templates.soft_aes_table_slots, tables, sizeof(tables));
    }
}

void JitCompiler::emit_instruction(const VmInstruction& instr, int index) {
    instruction_offsets.push_back(code_pos());
    (this->*opcode_table[instr.opcode])(instr, index);
}

void JitCompiler::emit_address(const VmInstruction& instr, bool into_ecx) {
    const Reg32 target = into_ecx ? ecx : eax;
    assembler->lea(target, ptr[int_register(instr.src) + signed_imm32(instr)]);
    assembler->and_(target, memory_mask(instr));
}

void JitCompiler::h_IADD_RS(const VmInstruction& instr, int index) {
    const Reg64 dst = int_register(instr.dst);
    const int scale = 1 << instr.mod_shift();
    // r13 as a base needs a displacement anyway; only destination r5 adds the immediate.
    const std::int32_t displacement = instr.dst == 5 ? signed_imm32(instr) : 0;
    assembler->lea(dst, ptr[dst + int_register(instr.src) * scale + displacement]);
    register_usage[instr.dst] = index;
}

#define QB_INTEGER_MEMORY_EMITTER(name, operation)                                          \
    void JitCompiler::name(const VmInstruction& instr, int index) {                         \
        const Reg64 dst = int_register(instr.dst);                                          \
        if (same_registers(instr)) {                                                        \
            assembler->operation(dst, qword[rsi + (instr.imm32 & SCRATCHPAD_L3_MASK)]);     \
        } else {                                                                            \
            emit_address(instr, false);                                                     \
            assembler->operation(dst, qword[rsi + rax]);                                    \
        }                                                                                   \
        register_usage[instr.dst] = index;                                                  \
    }

QB_INTEGER_MEMORY_EMITTER(h_IADD_M, add)
QB_INTEGER_MEMORY_EMITTER(h_ISUB_M, sub)
QB_INTEGER_MEMORY_EMITTER(h_IXOR_M, xor_)
QB_INTEGER_MEMORY_EMITTER(h_IMUL_M, imul)
#undef QB_INTEGER_MEMORY_EMITTER

void JitCompiler::h_ISUB_R(const VmInstruction& instr, int index) {
    const Reg64 dst = int_register(instr.dst);
    if (same_registers(instr)) {
        assembler->sub(dst, instr.imm32);
    } else {
        assembler->sub(dst, int_register(instr.src));
    }
    register_usage[instr.dst] = index;
}

void JitCompiler::h_IXOR_R(const VmInstruction& instr, int index) {
    const Reg64 dst = int_register(instr.dst);
    if (same_registers(instr)) {
        assembler->xor_(dst, instr.imm32);
    } else {
        assembler->xor_(dst, int_register(instr.src));
    }
    register_usage[instr.dst] = index;
}

void JitCompiler::h_IMUL_R(const VmInstruction& instr, int index) {
    const Reg64 dst = int_register(instr.dst);
    if (same_registers(instr)) {
        assembler->imul(dst, dst, signed_imm32(instr));
    } else {
        assembler->imul(dst, int_register(instr.src));
    }
    register_usage[instr.dst] = index;
}

void JitCompiler::h_IMULH_R(const VmInstruction& instr, int index) {
    const Reg64 dst = int_register(instr.dst);
    assembler->mov(rax, dst);
    assembler->mul(int_register(instr.src));
    assembler->mov(dst, rdx);
    register_usage[instr.dst] = index;
}

void JitCompiler::h_ISMULH_R(const VmInstruction& instr, int index) {
    const Reg64 dst = int_register(instr.dst);
    assembler->mov(rax, dst);
    assembler->imul(int_register(instr.src));
    assembler->mov(dst, rdx);
    register_usage[instr.dst] = index;
}

#define QB_HIGH_MULTIPLY_MEMORY_EMITTER(name, operation)                                    \
    void JitCompiler::name(const VmInstruction& instr, int index) {                         \
        const Reg64 dst = int_register(instr.dst);                                          \
        if (same_registers(instr)) {                                                        \
            assembler->mov(rax, dst);                                                       \
            assembler->operation(qword[rsi + (instr.imm32 & SCRATCHPAD_L3_MASK)]);          \
        } else {                                                                            \
            emit_address(instr, true);                                                      \
            assembler->mov(rax, dst);                                                       \
            assembler->operation(qword[rsi + rcx]);                                         \
        }                                                                                   \
        assembler->mov(dst, rdx);                                                           \
        register_usage[instr.dst] = index;                                                  \
    }

QB_HIGH_MULTIPLY_MEMORY_EMITTER(h_IMULH_M, mul)
QB_HIGH_MULTIPLY_MEMORY_EMITTER(h_ISMULH_M, imul)
#undef QB_HIGH_MULTIPLY_MEMORY_EMITTER

void JitCompiler::h_IMUL_RCP(const VmInstruction& instr, int index) {
    if (is_zero_or_power_of_two(instr.imm32)) {
        return;
    }
    assembler->mov(rax, reciprocal_fast(instr.imm32));
    assembler->imul(int_register(instr.dst), rax);
    register_usage[instr.dst] = index;
}

void JitCompiler::h_INEG_R(const VmInstruction& instr, int index) {
    assembler->neg(int_register(instr.dst));
    register_usage[instr.dst] = index;
}

void JitCompiler::h_IROR_R(const VmInstruction& instr, int index) {
    const Reg64 dst = int_register(instr.dst);
    if (same_registers(instr)) {
        assembler->ror(dst, static_cast<int>(instr.imm32 & 63));
    } else {
        assembler->mov(ecx, int_register32(instr.src));
        assembler->ror(dst, cl);
    }
    register_usage[instr.dst] = index;
}

void JitCompiler::h_IROL_R(const VmInstruction& instr, int index) {
    const Reg64 dst = int_register(instr.dst);
    if (same_registers(instr)) {
        assembler->rol(dst, static_cast<int>(instr.imm32 & 63));
    } else {
        assembler->mov(ecx, int_register32(instr.src));
        assembler->rol(dst, cl);
    }
    register_usage[instr.dst] = index;
}

void JitCompiler::h_ISWAP_R(const VmInstruction& instr, int index) {
    if (same_registers(instr)) {
        return;
    }
    assembler->xchg(int_register(instr.dst), int_register(instr.src));
    register_usage[instr.dst] = index;
    register_usage[instr.src] = index;
}

// dst 0..3 swaps the halves of f0..f3, 4..7 those of e0..e3.
void JitCompiler::h_FSWAP_R(const VmInstruction& instr, int) {
    const Xmm reg(instr.dst);
    assembler->shufpd(reg, reg, 1);
}

void JitCompiler::h_FADD_R(const VmInstruction& instr, int) {
    assembler->addpd(f_register(instr.dst), a_register(instr.src));
}

void JitCompiler::h_FADD_M(const VmInstruction& instr, int) {
    emit_address(instr, false);
    assembler->cvtdq2pd(memory_operand, qword[rsi + rax]);
    assembler->addpd(f_register(instr.dst), memory_operand);
}

void JitCompiler::h_FSUB_R(const VmInstruction& instr, int) {
    assembler->subpd(f_register(instr.dst), a_register(instr.src));
}

void JitCompiler::h_FSUB_M(const VmInstruction& instr, int) {
    emit_address(instr, false);
    assembler->cvtdq2pd(memory_operand, qword[rsi + rax]);
    assembler->subpd(f_register(instr.dst), memory_operand);
}

void JitCompiler::h_FSCAL_R(const VmInstruction& instr, int) {
    assembler->xorps(f_register(instr.dst), scale_mask);
}

void JitCompiler::h_FMUL_R(const VmInstruction& instr, int) {
    assembler->mulpd(e_register(instr.dst), a_register(instr.src));
}

void JitCompiler::h_FDIV_M(const VmInstruction& instr, int) {
    emit_address(instr, false);
    assembler->cvtdq2pd(memory_operand, qword[rsi + rax]);
    assembler->andps(memory_operand, mantissa_mask);
    assembler->orps(memory_operand, e_mask);
    assembler->divpd(e_register(instr.dst), memory_operand);
}

void JitCompiler::h_FSQRT_R(const VmInstruction& instr, int) {
    const Xmm reg = e_register(instr.dst);
    assembler->sqrtpd(reg, reg);
}

void JitCompiler::h_CBRANCH(const VmInstruction& instr, int index) {
    const Reg64 dst = int_register(instr.dst);
    const int shift = instr.mod_cond() + CONDITION_OFFSET;
    std::uint32_t addend = instr.imm32 | (1u << shift);
    addend &= ~(1u << (shift - 1));
    const std::uint32_t condition_mask = CONDITION_MASK << shift;
    // Continue after the last instruction that wrote the register (at 0 when none did).
    const std::int32_t target = instruction_offsets[register_usage[instr.dst] + 1];
    assembler->add(dst, addend);
    assembler->test(dst, condition_mask);
    assembler->db(0x0F);  // jz rel32
    assembler->db(0x84);
    emit_rel32_to(target);
    register_usage.fill(index);
}

// rax = S rotated right by imm32 & 63 and then left by 13: bits 13 and 14 are the new
// rounding mode, bits 15..18 the bits that gate it in version 2.
void JitCompiler::h_CFROUND(const VmInstruction& instr, int) {
    assembler->mov(rax, int_register(instr.src));
    const int rotation = (MXCSR_ROUNDING_SHIFT - static_cast<int>(instr.imm32 & 63)) & 63;
    if (rotation != 0) {
        assembler->rol(rax, rotation);
    }
    std::int32_t skip_from = -1;
    if (flags & FLAG_V2) {
        assembler->test(eax, static_cast<std::uint32_t>(CFROUND_V2_GATE << MXCSR_ROUNDING_SHIFT));
        assembler->db(0x75);  // jnz rel8, patched below
        assembler->db(0);
        skip_from = code_pos();
    }
    assembler->and_(eax, 3u << MXCSR_ROUNDING_SHIFT);
    assembler->or_(eax, MXCSR_DEFAULT);
    assembler->mov(dword[rsp + jit_frame::MXCSR], eax);
    assembler->ldmxcsr(dword[rsp + jit_frame::MXCSR]);
    if (skip_from >= 0) {
        code[skip_from - 1] = static_cast<std::uint8_t>(code_pos() - skip_from);
    }
}

void JitCompiler::h_ISTORE(const VmInstruction& instr, int) {
    const std::uint32_t mask =
        instr.mod_cond() >= STORE_L3_CONDITION ? SCRATCHPAD_L3_MASK : memory_mask(instr);
    assembler->lea(eax, ptr[int_register(instr.dst) + signed_imm32(instr)]);
    assembler->and_(eax, mask);
    assembler->mov(qword[rsi + rax], int_register(instr.src));
}

const std::array<JitCompiler::Emitter, 256> JitCompiler::opcode_table = [] {
    std::array<Emitter, 256> table{};
    for (int opcode = 0; opcode < 256; ++opcode) {
        Emitter emitter = nullptr;
        switch (OPCODE_TABLE[opcode]) {
            case InstructionType::IADD_RS: emitter = &JitCompiler::h_IADD_RS; break;
            case InstructionType::IADD_M: emitter = &JitCompiler::h_IADD_M; break;
            case InstructionType::ISUB_R: emitter = &JitCompiler::h_ISUB_R; break;
            case InstructionType::ISUB_M: emitter = &JitCompiler::h_ISUB_M; break;
            case InstructionType::IMUL_R: emitter = &JitCompiler::h_IMUL_R; break;
            case InstructionType::IMUL_M: emitter = &JitCompiler::h_IMUL_M; break;
            case InstructionType::IMULH_R: emitter = &JitCompiler::h_IMULH_R; break;
            case InstructionType::IMULH_M: emitter = &JitCompiler::h_IMULH_M; break;
            case InstructionType::ISMULH_R: emitter = &JitCompiler::h_ISMULH_R; break;
            case InstructionType::ISMULH_M: emitter = &JitCompiler::h_ISMULH_M; break;
            case InstructionType::IMUL_RCP: emitter = &JitCompiler::h_IMUL_RCP; break;
            case InstructionType::INEG_R: emitter = &JitCompiler::h_INEG_R; break;
            case InstructionType::IXOR_R: emitter = &JitCompiler::h_IXOR_R; break;
            case InstructionType::IXOR_M: emitter = &JitCompiler::h_IXOR_M; break;
            case InstructionType::IROR_R: emitter = &JitCompiler::h_IROR_R; break;
            case InstructionType::IROL_R: emitter = &JitCompiler::h_IROL_R; break;
            case InstructionType::ISWAP_R: emitter = &JitCompiler::h_ISWAP_R; break;
            case InstructionType::FSWAP_R: emitter = &JitCompiler::h_FSWAP_R; break;
            case InstructionType::FADD_R: emitter = &JitCompiler::h_FADD_R; break;
            case InstructionType::FADD_M: emitter = &JitCompiler::h_FADD_M; break;
            case InstructionType::FSUB_R: emitter = &JitCompiler::h_FSUB_R; break;
            case InstructionType::FSUB_M: emitter = &JitCompiler::h_FSUB_M; break;
            case InstructionType::FSCAL_R: emitter = &JitCompiler::h_FSCAL_R; break;
            case InstructionType::FMUL_R: emitter = &JitCompiler::h_FMUL_R; break;
            case InstructionType::FDIV_M: emitter = &JitCompiler::h_FDIV_M; break;
            case InstructionType::FSQRT_R: emitter = &JitCompiler::h_FSQRT_R; break;
            case InstructionType::CBRANCH: emitter = &JitCompiler::h_CBRANCH; break;
            case InstructionType::CFROUND: emitter = &JitCompiler::h_CFROUND; break;
            case InstructionType::ISTORE: emitter = &JitCompiler::h_ISTORE; break;
            case InstructionType::NOP: break;
        }
        if (emitter == nullptr) {
            throw std::logic_error("opcode without an emitter");
        }
        table[opcode] = emitter;
    }
    return table;
}();

void JitCompiler::generate_superscalar_hash(const SuperscalarProgram (&programs)[CACHE_ACCESSES],
                                           const std::vector<std::uint64_t>& reciprocals) {
    const JitTemplates& templates = jit_templates();
    assembler->setSize(SUPERSCALAR_HASH_OFFSET);
    copy_template(templates.superscalar_entry);
    for (std::uint32_t j = 0; j < CACHE_ACCESSES; ++j) {
        const SuperscalarProgram& program = programs[j];
        for (std::uint32_t i = 0; i < program.size; ++i) {
            emit_superscalar_instruction(program.instructions[i], reciprocals);
        }
        copy_template(templates.cache_line_load);
        if (j + 1 < CACHE_ACCESSES) {
            assembler->mov(rbx, int_register(program.address_register));
            copy_template(templates.cache_line_prefetch);
        }
    }
    assembler->ret();
}

void JitCompiler::emit_superscalar_instruction(const SuperscalarInstruction& instr,
                                              const std::vector<std::uint64_t>& reciprocals) {
    const Reg64 dst = int_register(instr.dst & 7);
    const Reg64 src = int_register(instr.src & 7);
    switch (instr.type()) {
        case SuperscalarType::ISUB_R: assembler->sub(dst, src); break;
        case SuperscalarType::IXOR_R: assembler->xor_(dst, src); break;
        case SuperscalarType::IADD_RS: assembler->lea(dst, ptr[dst + src * (1 << ((instr.mod >> 2) & 3))]); break;
        case SuperscalarType::IMUL_R: assembler->imul(dst, src); break;
        case SuperscalarType::IROR_C: assembler->ror(dst, static_cast<int>(instr.imm32 & 63)); break;
        case SuperscalarType::IADD_C7:
        case SuperscalarType::IADD_C8:
        case SuperscalarType::IADD_C9: assembler->add(dst, instr.imm32); break;
        case SuperscalarType::IXOR_C7:
        case SuperscalarType::IXOR_C8:
        case SuperscalarType::IXOR_C9: assembler->xor_(dst, instr.imm32); break;
        case SuperscalarType::IMULH_R:
            assembler->mov(rax, dst);
            assembler->mul(src);
            assembler->mov(dst, rdx);
            break;
        case SuperscalarType::ISMULH_R:
            assembler->mov(rax, dst);
            assembler->imul(src);
            assembler->mov(dst, rdx);
            break;
        case SuperscalarType::IMUL_RCP:
            assembler->mov(rax, reciprocals[instr.imm32]);
            assembler->imul(dst, rax);
            break;
        case SuperscalarType::NOP: break;
    }
}

void JitCompiler::generate_dataset_init_code() {
    const CodeTemplate& dataset_init = jit_templates().dataset_init;
    std::memcpy(code, dataset_init.bytes, dataset_init.size);
}

}  // namespace randomx
