// Program generation is one straight pass: template copies, one table dispatch per
// instruction and a few instructions assembled at the current position. Nothing is
// allocated while a program is generated (but the assembler's record of a version 2
// CFROUND's skip label), and no region needs a bound check of its own: the largest
// program with the largest tail ends far below the superscalar region, and eight
// programs of the largest size far below the epilogue.
//
// A light program's code, for a reader of the generated code:
//   0     the light prologue (no dataset prefetches), constants at 256, 272, 288;
//   320   the first items: the item ma names (version 2: and the one mx names) start
//         in their frame slots and take their first steps;
//   loop  loop_load, the program's instructions, the dataset mix, then the item tail:
//         r0..r7 go to the spill area, the mix goes into mx (version 1) or ma
//         (version 2), the item that register now names starts in the free slot, the
//         schedule's eight steps run (TAIL_V1, TAIL_V2 below), r0..r7 come back XORed
//         with the item this iteration reads, and the slot roles move on by one;
//         then the usual epilogue and loop end.
// Every step is a call into the superscalar region (see generate_superscalar_hash).
#include "randomx/jit_compiler.h"

#include <bit>
#include <cstring>
#include <span>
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

constexpr std::uint64_t ITEM_START_CONSTANTS[8] = {
    SUPERSCALAR_MUL0, SUPERSCALAR_ADD1, SUPERSCALAR_ADD2, SUPERSCALAR_ADD3,
    SUPERSCALAR_ADD4, SUPERSCALAR_ADD5, SUPERSCALAR_ADD6, SUPERSCALAR_ADD7,
};

// One superscalar step of the item whose slot has the given role (jit_frame::ITEM_ROLES).
struct ItemStep {
    int role;
    int step;
};

// Light-mode schedules. In version 1 the item an iteration reads was started by the
// iteration before; in version 2 by the one two before. Each tail runs eight steps of
// the items in flight, alternating between them so that each item's next cache line is
// on its way while the others compute, and completes the item this iteration reads.
//
// Version 1, roles 0 (read now) and 1 (started now): steps 4..7 of the one, 0..3 of the
// other. Before the loop, the first item (ma's) takes steps 0..3.
constexpr ItemStep TAIL_V1[] = {{0, 4}, {1, 0}, {0, 5}, {1, 1}, {0, 6}, {1, 2}, {0, 7}, {1, 3}};
constexpr ItemStep FIRST_ITEMS_V1[] = {{0, 0}, {0, 1}, {0, 2}, {0, 3}};
// Version 2, roles 0 (read now), 1 (read next) and 2 (started now): steps 5..7, 2..4
// and 0..1. Before the loop, the first two items (ma's, then mx's) take steps 0..4 and
// 0..1.
constexpr ItemStep TAIL_V2[] = {{0, 5}, {1, 2}, {2, 0}, {0, 6}, {1, 3}, {2, 1}, {0, 7}, {1, 4}};
constexpr ItemStep FIRST_ITEMS_V2[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {0, 3}, {0, 4}};

// True when the schedules take every item through its steps in order, before the loop
// and over a few iterations, and each tail completes the item its iteration reads.
template <std::size_t FIRST, std::size_t TAIL>
constexpr bool schedules_hold(const ItemStep (&first)[FIRST], const ItemStep (&tail)[TAIL], int roles) {
    int done[3] = {0, 0, 0};  // steps taken by the item in each role
    for (const ItemStep& item_step : first) {
        if (item_step.role >= roles - 1 || item_step.step != done[item_step.role]++) return false;
    }
    for (int iteration = 0; iteration < 4; ++iteration) {
        for (const ItemStep& item_step : tail) {
            if (item_step.step != done[item_step.role]++) return false;
        }
        if (done[0] != static_cast<int>(CACHE_ACCESSES)) return false;
        for (int role = 0; role + 1 < roles; ++role) done[role] = done[role + 1];
        done[roles - 1] = 0;
    }
    return true;
}
static_assert(schedules_hold(FIRST_ITEMS_V1, TAIL_V1, 2));
static_assert(schedules_hold(FIRST_ITEMS_V2, TAIL_V2, 3));

std::int32_t role_slot(int role) { return jit_frame::ITEM_ROLES + 8 * role; }

}  // namespace

std::uint64_t reciprocal_fast(std::uint32_t divisor) {
    const int log2 = 31 - std::countl_zero(divisor);
    const unsigned __int128 dividend = static_cast<unsigned __int128>(1) << (64 + log2);
    return static_cast<std::uint64_t>(dividend / divisor);
}

// Writes straight into the owner's buffer at the current position: the per-instruction
// emitters, the program routine around them and the superscalar hash routine, in Xbyak's
// mnemonics. The templates are copied in byte for byte.
class JitCompiler::Assembler : public Xbyak::CodeGenerator {
public:
    explicit Assembler(JitCompiler& owner)
        : Xbyak::CodeGenerator(JIT_CODE_SIZE, owner.code),
          code(owner.code),
          flags(owner.flags),
          instruction_offsets(owner.instruction_offsets),
          register_usage(owner.register_usage) {}

    void generate_program(const ProgramBuffer& program, const ProgramConfiguration& config);
    void generate_program_light(const ProgramBuffer& program, const ProgramConfiguration& config,
                                std::uint64_t dataset_offset);
    void generate_superscalar_hash(const SuperscalarProgram (&programs)[CACHE_ACCESSES],
                                   const std::vector<std::uint64_t>& reciprocals);
    void generate_dataset_init_code();
    std::int32_t code_pos() const { return static_cast<std::int32_t>(getSize()); }

private:
    using Emitter = void (Assembler::*)(const VmInstruction& instr, int index);
    static const std::array<Emitter, 256> opcode_table;

    // The buffer address of a code offset, for jumps and calls to fixed places.
    const std::uint8_t* at(std::int32_t offset) const { return code + offset; }

    void generate_prologue(const ProgramConfiguration& config, bool light);
    void generate_program_body(const ProgramBuffer& program);
    void generate_first_items(std::uint64_t dataset_offset);
    void generate_item_tail(std::uint64_t dataset_offset);
    // eax = the item number of the dataset line at `line` (a register's low 32 bits).
    void emit_item_number(const Reg32& line, std::uint64_t dataset_offset);
    void emit_item_steps(std::span<const ItemStep> schedule);
    void emit_superscalar_step(const SuperscalarProgram& program, bool last,
                               const std::vector<std::uint64_t>& reciprocals);
    void generate_epilogue(const ProgramConfiguration& config);
    void copy_template(const CodeTemplate& code_template);
    void emit_instruction(const VmInstruction& instr, int index);
    void emit_dataset_mix(const ProgramConfiguration& config);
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

    std::uint8_t* const code;
    // Where the loop of the current program starts (the target of its jnz).
    std::int32_t loop_head = 0;
    // Which prologue sits at offset 0: the constructor copies the full-dataset one.
    bool light_prologue = false;
    // The routines of the superscalar region that light programs call; set by
    // generate_superscalar_hash, which a light machine runs before its first program.
    std::int32_t item_start = SUPERSCALAR_HASH_OFFSET;
    std::array<std::int32_t, CACHE_ACCESSES> superscalar_steps{};
    const std::uint32_t& flags;
    std::vector<std::int32_t>& instruction_offsets;
    std::array<std::int32_t, 8>& register_usage;
};

JitCompiler::CodeBuffer::CodeBuffer() : memory(static_cast<std::uint8_t*>(alloc_memory_pages(JIT_CODE_SIZE))) {
    if (memory == nullptr) {
        throw std::runtime_error("allocMemoryPages");
    }
}

JitCompiler::CodeBuffer::~CodeBuffer() { free_memory_pages(memory, JIT_CODE_SIZE); }

JitCompiler::JitCompiler() : code(buffer.memory), assembler(std::make_unique<Assembler>(*this)) {
    const JitTemplates& templates = jit_templates();
    std::memcpy(code, templates.program_prologue.bytes, templates.program_prologue.size);
    std::memcpy(code + templates.epilogue_offset, templates.program_epilogue.bytes,
                templates.program_epilogue.size);
    instruction_offsets.reserve(PROGRAM_SIZE_MAX);
    register_usage.fill(-1);
}

JitCompiler::~JitCompiler() = default;

namespace {

// A refused change would leave code that cannot run, or a buffer that cannot be written:
// the machine or cache being made fails instead, and its entry point returns null.
void protect(bool accepted, const char* what) {
    if (!accepted) {
        throw std::runtime_error(what);
    }
}

}  // namespace

void JitCompiler::enable_all() { protect(set_pages_rwx(code, JIT_CODE_SIZE), "setPagesRWX"); }
void JitCompiler::enable_writing() { protect(set_pages_rw(code, JIT_CODE_SIZE), "setPagesRW"); }
void JitCompiler::enable_execution() { protect(set_pages_rx(code, JIT_CODE_SIZE), "setPagesRX"); }

std::int32_t JitCompiler::code_pos() const { return assembler->code_pos(); }

void JitCompiler::generate_program(const ProgramBuffer& program, const ProgramConfiguration& config) {
    assembler->generate_program(program, config);
}

void JitCompiler::generate_program_light(const ProgramBuffer& program, const ProgramConfiguration& config,
                                         std::uint64_t dataset_offset) {
    assembler->generate_program_light(program, config, dataset_offset);
}

void JitCompiler::generate_superscalar_hash(const SuperscalarProgram (&programs)[CACHE_ACCESSES],
                                            const std::vector<std::uint64_t>& reciprocals) {
    assembler->generate_superscalar_hash(programs, reciprocals);
}

void JitCompiler::generate_dataset_init_code() { assembler->generate_dataset_init_code(); }

void JitCompiler::Assembler::copy_template(const CodeTemplate& code_template) {
    const std::size_t pos = getSize();
    std::memcpy(code + pos, code_template.bytes, code_template.size);
    setSize(pos + code_template.size);
}

void JitCompiler::Assembler::generate_program(const ProgramBuffer& program, const ProgramConfiguration& config) {
    generate_prologue(config, false);
    loop_head = code_pos();
    copy_template(jit_templates().loop_load);
    generate_program_body(program);
    emit_dataset_mix(config);
    const JitTemplates& templates = jit_templates();
    copy_template((flags & FLAG_V2) ? templates.read_dataset_v2 : templates.read_dataset_v1);
    generate_epilogue(config);
}

// The light program: the first items start before the loop (offset 320); the loop
// head follows them; the tail after the program computes the items in flight.
void JitCompiler::Assembler::generate_program_light(const ProgramBuffer& program, const ProgramConfiguration& config,
                                                    std::uint64_t dataset_offset) {
    generate_prologue(config, true);
    generate_first_items(dataset_offset);
    loop_head = code_pos();
    copy_template(jit_templates().loop_load);
    generate_program_body(program);
    emit_dataset_mix(config);
    generate_item_tail(dataset_offset);
    generate_epilogue(config);
}

void JitCompiler::Assembler::generate_prologue(const ProgramConfiguration& config, bool light) {
    const JitTemplates& templates = jit_templates();
    instruction_offsets.clear();
    register_usage.fill(-1);
    if (light != light_prologue) {
        const CodeTemplate& prologue = light ? templates.program_prologue_light : templates.program_prologue;
        std::memcpy(code, prologue.bytes, prologue.size);
        light_prologue = light;
    }
    std::memcpy(code + templates.e_mask_slot, config.eMask, sizeof(config.eMask));
    setSize(templates.program_prologue.size);
}

void JitCompiler::Assembler::emit_item_number(const Reg32& line, std::uint64_t dataset_offset) {
    if (line != eax) {
        mov(eax, line);
    }
    shr(eax, 6);
    and_(eax, DATASET_ADDRESS_MASK >> 6);
    add(eax, static_cast<std::uint32_t>(dataset_offset / CACHE_LINE_SIZE));
}

// rbx keeps the slot while one item takes several steps in a row.
void JitCompiler::Assembler::emit_item_steps(std::span<const ItemStep> schedule) {
    int role_in_rbx = -1;
    for (const ItemStep& item_step : schedule) {
        if (item_step.role != role_in_rbx) {
            mov(rbx, qword[rsp + role_slot(item_step.role)]);
            role_in_rbx = item_step.role;
        }
        call(at(superscalar_steps[item_step.step]));
    }
}

// Before the loop: rax, rdx (spAddr0, spAddr1) and rbx (the iteration count) are kept
// aside while the first items start; r8..r15 are zero again afterwards. The low half of
// rbp is ma, the high half mx.
void JitCompiler::Assembler::generate_first_items(std::uint64_t dataset_offset) {
    const bool v2 = (flags & FLAG_V2) != 0;
    const int roles = v2 ? 3 : 2;
    mov(qword[rsp + jit_frame::SPILL + 0], rax);
    mov(qword[rsp + jit_frame::SPILL + 8], rdx);
    mov(qword[rsp + jit_frame::SPILL + 16], rbx);
    for (int role = 0; role < roles; ++role) {
        lea(rax, ptr[rsp + jit_frame::ITEMS + jit_frame::ITEM_SIZE * role]);
        mov(qword[rsp + role_slot(role)], rax);
    }
    emit_item_number(ebp, dataset_offset);
    lea(rbx, ptr[rsp + jit_frame::ITEMS]);
    call(at(item_start));
    if (v2) {
        mov(rax, rbp);
        shr(rax, 32);
        emit_item_number(eax, dataset_offset);
        lea(rbx, ptr[rsp + jit_frame::ITEMS + jit_frame::ITEM_SIZE]);
        call(at(item_start));
        emit_item_steps(FIRST_ITEMS_V2);
    } else {
        emit_item_steps(FIRST_ITEMS_V1);
    }
    for (int i = 0; i < 8; ++i) {
        xor_(int_register32(i), int_register32(i));
    }
    mov(rax, qword[rsp + jit_frame::SPILL + 0]);
    mov(rdx, qword[rsp + jit_frame::SPILL + 8]);
    mov(rbx, qword[rsp + jit_frame::SPILL + 16]);
}

// After the program, eax holding the dataset mix: mix it in as the version says, start
// the item whose line it names in the free slot, run the schedule, and XOR the item
// this iteration reads into r0..r7. Then the roles move on.
void JitCompiler::Assembler::generate_item_tail(std::uint64_t dataset_offset) {
    const bool v2 = (flags & FLAG_V2) != 0;
    const int roles = v2 ? 3 : 2;
    for (int i = 0; i < 8; ++i) {
        mov(qword[rsp + jit_frame::SPILL + 8 * i], int_register(i));
    }
    mov(qword[rsp + jit_frame::SPILL + 64], rbx);
    if (v2) {
        // Into ma, the register just read: its line is read two iterations on.
        xor_(rbp, rax);
        emit_item_number(ebp, dataset_offset);
        ror(rbp, 32);
    } else {
        // Into mx, whose line the next iteration reads.
        ror(rbp, 32);
        xor_(rbp, rax);
        emit_item_number(ebp, dataset_offset);
    }
    mov(rbx, qword[rsp + role_slot(roles - 1)]);
    call(at(item_start));
    if (v2) {
        emit_item_steps(TAIL_V2);
    } else {
        emit_item_steps(TAIL_V1);
    }
    mov(rbx, qword[rsp + role_slot(0)]);
    for (int i = 0; i < 8; ++i) {
        mov(int_register(i), qword[rsp + jit_frame::SPILL + 8 * i]);
        xor_(int_register(i), qword[rbx + 8 * i]);
    }
    // Role r takes the slot of role r + 1; the slot just read (in rbx) becomes the free one.
    for (int role = 0; role + 1 < roles; ++role) {
        mov(rax, qword[rsp + role_slot(role + 1)]);
        mov(qword[rsp + role_slot(role)], rax);
    }
    mov(qword[rsp + role_slot(roles - 1)], rbx);
    mov(rbx, qword[rsp + jit_frame::SPILL + 64]);
}

void JitCompiler::Assembler::generate_program_body(const ProgramBuffer& program) {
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
void JitCompiler::Assembler::emit_dataset_mix(const ProgramConfiguration& config) {
    mov(eax, int_register32(config.readReg2));
    xor_(eax, int_register32(config.readReg3));
}

void JitCompiler::Assembler::generate_epilogue(const ProgramConfiguration& config) {
    const JitTemplates& templates = jit_templates();
    // rax = spMix of the next iteration.
    mov(rax, int_register(config.readReg0));
    xor_(rax, int_register(config.readReg1));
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
    sub(ebx, 1);
    jnz(at(loop_head));
    jmp(at(templates.epilogue_offset), T_NEAR);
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

void JitCompiler::Assembler::emit_instruction(const VmInstruction& instr, int index) {
    instruction_offsets.push_back(code_pos());
    (this->*opcode_table[instr.opcode])(instr, index);
}

void JitCompiler::Assembler::emit_address(const VmInstruction& instr, bool into_ecx) {
    const Reg32 target = into_ecx ? ecx : eax;
    lea(target, ptr[int_register(instr.src) + signed_imm32(instr)]);
    and_(target, memory_mask(instr));
}

void JitCompiler::Assembler::h_IADD_RS(const VmInstruction& instr, int index) {
    const Reg64 dst = int_register(instr.dst);
    const int scale = 1 << instr.mod_shift();
    // r13 as a base needs a displacement anyway; only destination r5 adds the immediate.
    const std::int32_t displacement = instr.dst == 5 ? signed_imm32(instr) : 0;
    lea(dst, ptr[dst + int_register(instr.src) * scale + displacement]);
    register_usage[instr.dst] = index;
}

#define QB_INTEGER_MEMORY_EMITTER(name, operation)                                          \
    void JitCompiler::Assembler::name(const VmInstruction& instr, int index) {                         \
        const Reg64 dst = int_register(instr.dst);                                          \
        if (same_registers(instr)) {                                                        \
            operation(dst, qword[rsi + (instr.imm32 & SCRATCHPAD_L3_MASK)]);     \
        } else {                                                                            \
            emit_address(instr, false);                                                     \
            operation(dst, qword[rsi + rax]);                                    \
        }                                                                                   \
        register_usage[instr.dst] = index;                                                  \
    }

QB_INTEGER_MEMORY_EMITTER(h_IADD_M, add)
QB_INTEGER_MEMORY_EMITTER(h_ISUB_M, sub)
QB_INTEGER_MEMORY_EMITTER(h_IXOR_M, xor_)
QB_INTEGER_MEMORY_EMITTER(h_IMUL_M, imul)
#undef QB_INTEGER_MEMORY_EMITTER

void JitCompiler::Assembler::h_ISUB_R(const VmInstruction& instr, int index) {
    const Reg64 dst = int_register(instr.dst);
    if (same_registers(instr)) {
        sub(dst, instr.imm32);
    } else {
        sub(dst, int_register(instr.src));
    }
    register_usage[instr.dst] = index;
}

void JitCompiler::Assembler::h_IXOR_R(const VmInstruction& instr, int index) {
    const Reg64 dst = int_register(instr.dst);
    if (same_registers(instr)) {
        xor_(dst, instr.imm32);
    } else {
        xor_(dst, int_register(instr.src));
    }
    register_usage[instr.dst] = index;
}

void JitCompiler::Assembler::h_IMUL_R(const VmInstruction& instr, int index) {
    const Reg64 dst = int_register(instr.dst);
    if (same_registers(instr)) {
        imul(dst, dst, signed_imm32(instr));
    } else {
        imul(dst, int_register(instr.src));
    }
    register_usage[instr.dst] = index;
}

void JitCompiler::Assembler::h_IMULH_R(const VmInstruction& instr, int index) {
    const Reg64 dst = int_register(instr.dst);
    mov(rax, dst);
    mul(int_register(instr.src));
    mov(dst, rdx);
    register_usage[instr.dst] = index;
}

void JitCompiler::Assembler::h_ISMULH_R(const VmInstruction& instr, int index) {
    const Reg64 dst = int_register(instr.dst);
    mov(rax, dst);
    imul(int_register(instr.src));
    mov(dst, rdx);
    register_usage[instr.dst] = index;
}

#define QB_HIGH_MULTIPLY_MEMORY_EMITTER(name, operation)                                    \
    void JitCompiler::Assembler::name(const VmInstruction& instr, int index) {                         \
        const Reg64 dst = int_register(instr.dst);                                          \
        if (same_registers(instr)) {                                                        \
            mov(rax, dst);                                                       \
            operation(qword[rsi + (instr.imm32 & SCRATCHPAD_L3_MASK)]);          \
        } else {                                                                            \
            emit_address(instr, true);                                                      \
            mov(rax, dst);                                                       \
            operation(qword[rsi + rcx]);                                         \
        }                                                                                   \
        mov(dst, rdx);                                                           \
        register_usage[instr.dst] = index;                                                  \
    }

QB_HIGH_MULTIPLY_MEMORY_EMITTER(h_IMULH_M, mul)
QB_HIGH_MULTIPLY_MEMORY_EMITTER(h_ISMULH_M, imul)
#undef QB_HIGH_MULTIPLY_MEMORY_EMITTER

void JitCompiler::Assembler::h_IMUL_RCP(const VmInstruction& instr, int index) {
    if (is_zero_or_power_of_two(instr.imm32)) {
        return;
    }
    mov(rax, reciprocal_fast(instr.imm32));
    imul(int_register(instr.dst), rax);
    register_usage[instr.dst] = index;
}

void JitCompiler::Assembler::h_INEG_R(const VmInstruction& instr, int index) {
    neg(int_register(instr.dst));
    register_usage[instr.dst] = index;
}

void JitCompiler::Assembler::h_IROR_R(const VmInstruction& instr, int index) {
    const Reg64 dst = int_register(instr.dst);
    if (same_registers(instr)) {
        ror(dst, static_cast<int>(instr.imm32 & 63));
    } else {
        mov(ecx, int_register32(instr.src));
        ror(dst, cl);
    }
    register_usage[instr.dst] = index;
}

void JitCompiler::Assembler::h_IROL_R(const VmInstruction& instr, int index) {
    const Reg64 dst = int_register(instr.dst);
    if (same_registers(instr)) {
        rol(dst, static_cast<int>(instr.imm32 & 63));
    } else {
        mov(ecx, int_register32(instr.src));
        rol(dst, cl);
    }
    register_usage[instr.dst] = index;
}

void JitCompiler::Assembler::h_ISWAP_R(const VmInstruction& instr, int index) {
    if (same_registers(instr)) {
        return;
    }
    xchg(int_register(instr.dst), int_register(instr.src));
    register_usage[instr.dst] = index;
    register_usage[instr.src] = index;
}

// dst 0..3 swaps the halves of f0..f3, 4..7 those of e0..e3.
void JitCompiler::Assembler::h_FSWAP_R(const VmInstruction& instr, int) {
    const Xmm reg(instr.dst);
    shufpd(reg, reg, 1);
}

void JitCompiler::Assembler::h_FADD_R(const VmInstruction& instr, int) {
    addpd(f_register(instr.dst), a_register(instr.src));
}

void JitCompiler::Assembler::h_FADD_M(const VmInstruction& instr, int) {
    emit_address(instr, false);
    cvtdq2pd(memory_operand, qword[rsi + rax]);
    addpd(f_register(instr.dst), memory_operand);
}

void JitCompiler::Assembler::h_FSUB_R(const VmInstruction& instr, int) {
    subpd(f_register(instr.dst), a_register(instr.src));
}

void JitCompiler::Assembler::h_FSUB_M(const VmInstruction& instr, int) {
    emit_address(instr, false);
    cvtdq2pd(memory_operand, qword[rsi + rax]);
    subpd(f_register(instr.dst), memory_operand);
}

void JitCompiler::Assembler::h_FSCAL_R(const VmInstruction& instr, int) {
    xorps(f_register(instr.dst), scale_mask);
}

void JitCompiler::Assembler::h_FMUL_R(const VmInstruction& instr, int) {
    mulpd(e_register(instr.dst), a_register(instr.src));
}

void JitCompiler::Assembler::h_FDIV_M(const VmInstruction& instr, int) {
    emit_address(instr, false);
    cvtdq2pd(memory_operand, qword[rsi + rax]);
    andps(memory_operand, mantissa_mask);
    orps(memory_operand, e_mask);
    divpd(e_register(instr.dst), memory_operand);
}

void JitCompiler::Assembler::h_FSQRT_R(const VmInstruction& instr, int) {
    const Xmm reg = e_register(instr.dst);
    sqrtpd(reg, reg);
}

void JitCompiler::Assembler::h_CBRANCH(const VmInstruction& instr, int index) {
    const Reg64 dst = int_register(instr.dst);
    const int shift = instr.mod_cond() + CONDITION_OFFSET;
    std::uint32_t addend = instr.imm32 | (1u << shift);
    addend &= ~(1u << (shift - 1));
    const std::uint32_t condition_mask = CONDITION_MASK << shift;
    // Continue after the last instruction that wrote the register (at 0 when none did).
    const std::int32_t target = instruction_offsets[register_usage[instr.dst] + 1];
    add(dst, addend);
    test(dst, condition_mask);
    jz(at(target));
    register_usage.fill(index);
}

// rax = S rotated right by imm32 & 63 and then left by 13: bits 13 and 14 are the new
// rounding mode, bits 15..18 the bits that gate it in version 2.
void JitCompiler::Assembler::h_CFROUND(const VmInstruction& instr, int) {
    mov(rax, int_register(instr.src));
    const int rotation = (MXCSR_ROUNDING_SHIFT - static_cast<int>(instr.imm32 & 63)) & 63;
    if (rotation != 0) {
        rol(rax, rotation);
    }
    const bool gated = (flags & FLAG_V2) != 0;
    Xbyak::Label skip;
    if (gated) {
        test(eax, static_cast<std::uint32_t>(CFROUND_V2_GATE << MXCSR_ROUNDING_SHIFT));
        jnz(skip, T_SHORT);
    }
    and_(eax, 3u << MXCSR_ROUNDING_SHIFT);
    or_(eax, MXCSR_DEFAULT);
    mov(dword[rsp + jit_frame::MXCSR], eax);
    ldmxcsr(dword[rsp + jit_frame::MXCSR]);
    if (gated) {
        L(skip);
    }
}

void JitCompiler::Assembler::h_ISTORE(const VmInstruction& instr, int) {
    const std::uint32_t mask =
        instr.mod_cond() >= STORE_L3_CONDITION ? SCRATCHPAD_L3_MASK : memory_mask(instr);
    lea(eax, ptr[int_register(instr.dst) + signed_imm32(instr)]);
    and_(eax, mask);
    mov(qword[rsi + rax], int_register(instr.src));
}

const std::array<JitCompiler::Assembler::Emitter, 256> JitCompiler::Assembler::opcode_table = [] {
    std::array<Emitter, 256> table{};
    for (int opcode = 0; opcode < 256; ++opcode) {
        Emitter emitter = nullptr;
        switch (OPCODE_TABLE[opcode]) {
            case InstructionType::IADD_RS: emitter = &Assembler::h_IADD_RS; break;
            case InstructionType::IADD_M: emitter = &Assembler::h_IADD_M; break;
            case InstructionType::ISUB_R: emitter = &Assembler::h_ISUB_R; break;
            case InstructionType::ISUB_M: emitter = &Assembler::h_ISUB_M; break;
            case InstructionType::IMUL_R: emitter = &Assembler::h_IMUL_R; break;
            case InstructionType::IMUL_M: emitter = &Assembler::h_IMUL_M; break;
            case InstructionType::IMULH_R: emitter = &Assembler::h_IMULH_R; break;
            case InstructionType::IMULH_M: emitter = &Assembler::h_IMULH_M; break;
            case InstructionType::ISMULH_R: emitter = &Assembler::h_ISMULH_R; break;
            case InstructionType::ISMULH_M: emitter = &Assembler::h_ISMULH_M; break;
            case InstructionType::IMUL_RCP: emitter = &Assembler::h_IMUL_RCP; break;
            case InstructionType::INEG_R: emitter = &Assembler::h_INEG_R; break;
            case InstructionType::IXOR_R: emitter = &Assembler::h_IXOR_R; break;
            case InstructionType::IXOR_M: emitter = &Assembler::h_IXOR_M; break;
            case InstructionType::IROR_R: emitter = &Assembler::h_IROR_R; break;
            case InstructionType::IROL_R: emitter = &Assembler::h_IROL_R; break;
            case InstructionType::ISWAP_R: emitter = &Assembler::h_ISWAP_R; break;
            case InstructionType::FSWAP_R: emitter = &Assembler::h_FSWAP_R; break;
            case InstructionType::FADD_R: emitter = &Assembler::h_FADD_R; break;
            case InstructionType::FADD_M: emitter = &Assembler::h_FADD_M; break;
            case InstructionType::FSUB_R: emitter = &Assembler::h_FSUB_R; break;
            case InstructionType::FSUB_M: emitter = &Assembler::h_FSUB_M; break;
            case InstructionType::FSCAL_R: emitter = &Assembler::h_FSCAL_R; break;
            case InstructionType::FMUL_R: emitter = &Assembler::h_FMUL_R; break;
            case InstructionType::FDIV_M: emitter = &Assembler::h_FDIV_M; break;
            case InstructionType::FSQRT_R: emitter = &Assembler::h_FSQRT_R; break;
            case InstructionType::CBRANCH: emitter = &Assembler::h_CBRANCH; break;
            case InstructionType::CFROUND: emitter = &Assembler::h_CFROUND; break;
            case InstructionType::ISTORE: emitter = &Assembler::h_ISTORE; break;
            case InstructionType::NOP: break;
        }
        if (emitter == nullptr) {
            throw std::logic_error("opcode without an emitter");
        }
        table[opcode] = emitter;
    }
    return table;
}();

// The superscalar region, from SUPERSCALAR_HASH_OFFSET:
// - the superscalar hash routine: the item number in rbx, the cache memory in rdi; the
//   item in r8..r15; changes rax, rdx and rbx. It starts the item in a slot on its
//   stack and runs its eight steps in order.
// - item start: the item number in rax (upper half zero), the slot in rbx, the cache
//   memory in rdi. Writes the item's first registers and first cache line address into
//   the slot, and prefetches that line. Changes rax and rdx. Its constants follow it.
// - eight steps, one per cache program k: the slot in rbx, the cache memory in rdi.
//   Load the slot's registers, run program k, XOR in the line whose address the slot
//   holds, and (but for the last program) form the next line's address from the
//   program's address register, prefetch it and keep it in the slot; store the
//   registers back. Change rax, rdx and r8..r15.
void JitCompiler::Assembler::generate_superscalar_hash(const SuperscalarProgram (&programs)[CACHE_ACCESSES],
                                                       const std::vector<std::uint64_t>& reciprocals) {
    constexpr std::int32_t SLOT_FRAME = jit_frame::ITEM_SIZE + 8;
    setSize(SUPERSCALAR_HASH_OFFSET);
    Xbyak::Label start, constants;
    Xbyak::Label steps[CACHE_ACCESSES];
    sub(rsp, SLOT_FRAME);
    mov(rax, rbx);
    mov(rbx, rsp);
    call(start);
    for (Xbyak::Label& step : steps) {
        call(step);
    }
    for (int i = 0; i < 8; ++i) {
        mov(int_register(i), qword[rsp + 8 * i]);
    }
    add(rsp, SLOT_FRAME);
    ret();

    L(start);
    item_start = code_pos();
    lea(rdx, ptr[rax + 1]);
    imul(rdx, qword[rip + constants]);
    and_(eax, CACHE_LINE_COUNT - 1);
    shl(rax, 6);
    add(rax, rdi);
    prefetchnta(ptr[rax]);
    mov(qword[rbx + jit_frame::ITEM_LINE], rax);
    mov(qword[rbx], rdx);
    for (int i = 1; i < 8; ++i) {
        mov(rax, qword[rip + constants + 8 * i]);
        xor_(rax, rdx);
        mov(qword[rbx + 8 * i], rax);
    }
    ret();
    L(constants);
    for (std::uint64_t constant : ITEM_START_CONSTANTS) {
        dq(constant);
    }

    for (std::uint32_t k = 0; k < CACHE_ACCESSES; ++k) {
        L(steps[k]);
        superscalar_steps[k] = code_pos();
        emit_superscalar_step(programs[k], k + 1 == CACHE_ACCESSES, reciprocals);
    }
}

void JitCompiler::Assembler::emit_superscalar_step(const SuperscalarProgram& program, bool last,
                                                   const std::vector<std::uint64_t>& reciprocals) {
    for (int i = 0; i < 8; ++i) {
        mov(int_register(i), qword[rbx + 8 * i]);
    }
    for (std::uint32_t i = 0; i < program.size; ++i) {
        emit_superscalar_instruction(program.instructions[i], reciprocals);
    }
    mov(rax, qword[rbx + jit_frame::ITEM_LINE]);
    for (int i = 0; i < 8; ++i) {
        xor_(int_register(i), qword[rax + 8 * i]);
    }
    if (!last) {
        mov(rax, int_register(program.address_register));
        and_(eax, CACHE_LINE_COUNT - 1);
        shl(rax, 6);
        add(rax, rdi);
        prefetchnta(ptr[rax]);
        mov(qword[rbx + jit_frame::ITEM_LINE], rax);
    }
    for (int i = 0; i < 8; ++i) {
        mov(qword[rbx + 8 * i], int_register(i));
    }
    ret();
}

void JitCompiler::Assembler::emit_superscalar_instruction(const SuperscalarInstruction& instr,
                                              const std::vector<std::uint64_t>& reciprocals) {
    const Reg64 dst = int_register(instr.dst & 7);
    const Reg64 src = int_register(instr.src & 7);
    switch (instr.type()) {
        case SuperscalarType::ISUB_R: sub(dst, src); break;
        case SuperscalarType::IXOR_R: xor_(dst, src); break;
        case SuperscalarType::IADD_RS: lea(dst, ptr[dst + src * (1 << ((instr.mod >> 2) & 3))]); break;
        case SuperscalarType::IMUL_R: imul(dst, src); break;
        case SuperscalarType::IROR_C: ror(dst, static_cast<int>(instr.imm32 & 63)); break;
        case SuperscalarType::IADD_C7:
        case SuperscalarType::IADD_C8:
        case SuperscalarType::IADD_C9: add(dst, instr.imm32); break;
        case SuperscalarType::IXOR_C7:
        case SuperscalarType::IXOR_C8:
        case SuperscalarType::IXOR_C9: xor_(dst, instr.imm32); break;
        case SuperscalarType::IMULH_R:
            mov(rax, dst);
            mul(src);
            mov(dst, rdx);
            break;
        case SuperscalarType::ISMULH_R:
            mov(rax, dst);
            imul(src);
            mov(dst, rdx);
            break;
        case SuperscalarType::IMUL_RCP:
            mov(rax, reciprocals[instr.imm32]);
            imul(dst, rax);
            break;
        case SuperscalarType::NOP: break;
    }
}

void JitCompiler::Assembler::generate_dataset_init_code() {
    const CodeTemplate& dataset_init = jit_templates().dataset_init;
    std::memcpy(code, dataset_init.bytes, dataset_init.size);
}

}  // namespace randomx
