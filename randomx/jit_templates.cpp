// The code templates, written as assembly with Xbyak. Every template is position
// independent: its jumps and RIP-relative loads stay inside it, except the soft-AES
// store's calls, which rely on the loop end and the round routines following it at
// the same distances in every code buffer.
//
// Register roles in the program routine: r8..r15 = r0..r7, xmm0..xmm3 = f0..f3,
// xmm4..xmm7 = e0..e3, xmm8..xmm11 = a0..a3, xmm12 a temporary, xmm13 the mantissa mask,
// xmm14 the E mask, xmm15 the FSCAL_R mask; rsi the scratchpad, rdi the memory pointer,
// rbp mx and ma (the low half is the line read next), rbx the iterations left (in a
// light program's item code: the item slot), rax and rdx spAddr0 and spAddr1 at the top
// of an iteration.
#include "randomx/jit_templates.h"

#include <stdexcept>

#include <xbyak/xbyak.h>

#include "randomx/common.h"
#include "randomx/instruction.h"

namespace randomx {
namespace {

using namespace Xbyak::util;
using Xbyak::Reg64;
using Xbyak::Xmm;

constexpr std::int32_t PROLOGUE_SIZE = 320;
constexpr std::int32_t EPILOGUE_SIZE = 192;
constexpr std::int32_t DATASET_INIT_MAX_SIZE = 128;

Reg64 int_register(int index) { return Reg64(8 + index); }

class TemplateAssembler : public Xbyak::CodeGenerator {
public:
    TemplateAssembler() : Xbyak::CodeGenerator(16384, Xbyak::DontSetProtectRWE) {
        assemble_program_prologue(false, out.program_prologue);
        assemble_program_prologue(true, out.program_prologue_light);
        assemble_loop_load();
        assemble_read_dataset(false, out.read_dataset_v1);
        assemble_read_dataset(true, out.read_dataset_v2);
        assemble_scratchpad_prefetch();
        assemble_loop_store_v1();
        assemble_loop_store_v2_hard_aes();
        assemble_soft_aes();
        assemble_dataset_init();
        assemble_program_epilogue();
        out.epilogue_offset = static_cast<std::int32_t>(JIT_CODE_SIZE) - out.program_epilogue.size;
    }

    JitTemplates out;

private:
    std::size_t start() const { return getSize(); }

    CodeTemplate finish(std::size_t begin) const {
        return CodeTemplate{getCode() + begin, static_cast<std::int32_t>(getSize() - begin)};
    }

    // Fills with int3 up to `offset` bytes from `begin`; the padding is never executed.
    void pad_to(std::size_t begin, std::int32_t offset) {
        if (getSize() - begin > static_cast<std::size_t>(offset)) {
            throw std::logic_error("code template larger than its slot");
        }
        while (getSize() - begin < static_cast<std::size_t>(offset)) {
            db(0xCC);
        }
    }

    // Arguments: rdi register file, rsi memory registers (mx, ma, memory pointer),
    // rdx scratchpad, rcx iteration count. Light programs have no dataset to prefetch.
    void assemble_program_prologue(bool light, CodeTemplate& target) {
        const std::size_t begin = start();
        Xbyak::Label mantissa_mask, e_mask, scale_mask, body;
        sub(rsp, jit_frame::SIZE);
        mov(qword[rsp + jit_frame::SAVED + 0], rbx);
        mov(qword[rsp + jit_frame::SAVED + 8], rbp);
        mov(qword[rsp + jit_frame::SAVED + 16], r12);
        mov(qword[rsp + jit_frame::SAVED + 24], r13);
        mov(qword[rsp + jit_frame::SAVED + 32], r14);
        mov(qword[rsp + jit_frame::SAVED + 40], r15);
        mov(qword[rsp + jit_frame::REGISTER_FILE], rdi);
        for (int i = 0; i < 4; ++i) {
            movupd(Xmm(8 + i), ptr[rdi + offsetof(RegisterFile, a) + 16 * i]);
        }
        mov(rbx, rcx);
        mov(rbp, qword[rsi]);
        mov(rdi, qword[rsi + 8]);
        mov(rsi, rdx);
        if (light) {
            ror(rbp, 32);
        } else {
            // The first dataset lines: mx's and ma's.
            mov(eax, ebp);
            and_(eax, DATASET_ADDRESS_MASK);
            prefetchnta(ptr[rdi + rax]);
            ror(rbp, 32);
            mov(edx, ebp);
            and_(edx, DATASET_ADDRESS_MASK);
            prefetchnta(ptr[rdi + rdx]);
        }
        for (int i = 0; i < 8; ++i) {
            xor_(Xbyak::Reg32(8 + i), Xbyak::Reg32(8 + i));
        }
        movapd(xmm13, ptr[rip + mantissa_mask]);
        movapd(xmm14, ptr[rip + e_mask]);
        movapd(xmm15, ptr[rip + scale_mask]);
        // spAddr0 from mx (now the high half), spAddr1 from ma.
        mov(rax, rbp);
        shr(rax, 32);
        and_(eax, SCRATCHPAD_L3_LINE_MASK);
        mov(edx, ebp);
        and_(edx, SCRATCHPAD_L3_LINE_MASK);
        jmp(body, T_NEAR);

        pad_to(begin, PROLOGUE_SIZE - 64);
        L(mantissa_mask);
        out.mantissa_mask_slot = static_cast<std::int32_t>(getSize() - begin);
        dq(E_MANTISSA_MASK);
        dq(E_MANTISSA_MASK);
        L(e_mask);
        out.e_mask_slot = static_cast<std::int32_t>(getSize() - begin);
        dq(0);  // written by every program
        dq(0);
        L(scale_mask);
        out.scale_mask_slot = static_cast<std::int32_t>(getSize() - begin);
        dq(FSCAL_MASK);
        dq(FSCAL_MASK);
        pad_to(begin, PROLOGUE_SIZE);
        L(body);
        target = finish(begin);
    }

    void assemble_loop_load() {
        const std::size_t begin = start();
        lea(rcx, ptr[rsi + rax]);
        mov(qword[rsp + jit_frame::LINE0], rcx);
        for (int i = 0; i < 8; ++i) {
            xor_(int_register(i), qword[rcx + 8 * i]);
        }
        lea(rcx, ptr[rsi + rdx]);
        mov(qword[rsp + jit_frame::LINE1], rcx);
        for (int i = 0; i < 8; ++i) {
            cvtdq2pd(Xmm(i), qword[rcx + 8 * i]);
        }
        for (int i = 4; i < 8; ++i) {
            andps(Xmm(i), xmm13);
            orps(Xmm(i), xmm14);
        }
        out.loop_load = finish(begin);
    }

    // rax holds the 32-bit dataset mix. Version 1 mixes it into mx (the line read next
    // iteration), version 2 into ma (the line just read, read again two iterations on).
    void assemble_read_dataset(bool v2, CodeTemplate& target) {
        const std::size_t begin = start();
        mov(ecx, ebp);
        and_(ecx, DATASET_ADDRESS_MASK);
        xor_(r8, qword[rdi + rcx]);
        if (v2) {
            xor_(rbp, rax);
            mov(eax, ebp);
            and_(eax, DATASET_ADDRESS_MASK);
            ror(rbp, 32);
        } else {
            ror(rbp, 32);
            xor_(rbp, rax);
            mov(eax, ebp);
            and_(eax, DATASET_ADDRESS_MASK);
        }
        prefetchnta(ptr[rdi + rax]);
        for (int i = 1; i < 8; ++i) {
            xor_(int_register(i), qword[rdi + rcx + 8 * i]);
        }
        target = finish(begin);
    }

    // rax holds spMix; leaves spAddr0 in rax and spAddr1 in rdx for the next iteration.
    void assemble_scratchpad_prefetch() {
        const std::size_t begin = start();
        mov(rdx, rax);
        and_(eax, SCRATCHPAD_L3_LINE_MASK);
        prefetcht0(ptr[rsi + rax]);
        ror(rdx, 32);
        and_(edx, SCRATCHPAD_L3_LINE_MASK);
        prefetcht0(ptr[rsi + rdx]);
        out.scratchpad_prefetch = finish(begin);
    }

    void store_integer_registers() {
        mov(rcx, qword[rsp + jit_frame::LINE1]);
        for (int i = 0; i < 8; ++i) {
            mov(qword[rcx + 8 * i], int_register(i));
        }
    }

    void store_float_registers() {
        mov(rcx, qword[rsp + jit_frame::LINE0]);
        for (int i = 0; i < 4; ++i) {
            movapd(xword[rcx + 16 * i], Xmm(i));
        }
    }

    void assemble_loop_store_v1() {
        const std::size_t begin = start();
        store_integer_registers();
        for (int i = 0; i < 4; ++i) {
            xorpd(Xmm(i), Xmm(4 + i));
        }
        store_float_registers();
        out.loop_store_v1 = finish(begin);
    }

    void assemble_loop_store_v2_hard_aes() {
        const std::size_t begin = start();
        store_integer_registers();
        for (int k = 4; k < 8; ++k) {
            aesenc(xmm0, Xmm(k));
            aesdec(xmm1, Xmm(k));
            aesenc(xmm2, Xmm(k));
            aesdec(xmm3, Xmm(k));
        }
        store_float_registers();
        out.loop_store_v2_hard_aes = finish(begin);
    }

    // The version 2 store with table AES, then a stand-in for the loop end (the 14 bytes
    // the code generator emits there), then the two round routines and their slots.
    void assemble_soft_aes() {
        Xbyak::Label encrypt, decrypt, encrypt_tables, decrypt_tables;
        const Reg64 saved[7] = {rax, rcx, rdx, rbp, rsi, rdi, rbx};

        const std::size_t store_begin = start();
        store_integer_registers();
        for (int i = 0; i < 8; ++i) {
            movapd(xword[rsp + jit_frame::FLOATS + 16 * i], Xmm(i));
        }
        for (int i = 0; i < 7; ++i) {
            mov(qword[rsp + jit_frame::SPILL + 8 * i], saved[i]);
        }
        for (int k = 0; k < 4; ++k) {
            for (int f = 0; f < 4; ++f) {
                lea(rdi, ptr[rsp + jit_frame::FLOATS + 16 * f]);
                lea(rsi, ptr[rsp + jit_frame::FLOATS + 64 + 16 * k]);
                call(f % 2 == 0 ? encrypt : decrypt);
            }
        }
        for (int i = 0; i < 7; ++i) {
            mov(saved[i], qword[rsp + jit_frame::SPILL + 8 * i]);
        }
        for (int i = 0; i < 4; ++i) {
            movapd(Xmm(i), xword[rsp + jit_frame::FLOATS + 16 * i]);
        }
        store_float_registers();
        out.loop_store_v2_soft_aes = finish(store_begin);

        const std::size_t loop_end_begin = start();
        db(0x83), db(0xEB), db(0x01);        // sub ebx, 1
        db(0x0F), db(0x85), dd(0);           // jnz rel32
        db(0xE9), dd(0);                     // jmp rel32
        out.loop_end_size = static_cast<std::int32_t>(getSize() - loop_end_begin);

        const std::size_t routines_begin = start();
        L(encrypt);
        assemble_soft_aes_round(false, encrypt_tables);
        L(decrypt);
        assemble_soft_aes_round(true, decrypt_tables);
        out.soft_aes_table_slots = static_cast<std::int32_t>(getSize() - routines_begin);
        L(encrypt_tables);
        dq(0);
        L(decrypt_tables);
        dq(0);
        out.soft_aes_routines = finish(routines_begin);
    }

    // One AES round on the 16 bytes at rdi with the round key at rsi, from four 1 KiB
    // tables (one per state row). State byte 4c + r goes through table r into output
    // column c - r (encryption, ShiftRows) or c + r (decryption, InvShiftRows).
    // Changes eax, ebx, ecx, edx, ebp and rsi.
    void assemble_soft_aes_round(bool decryption, const Xbyak::Label& tables) {
        const Xbyak::Reg32 words[4] = {eax, ebx, ecx, edx};
        for (int j = 0; j < 4; ++j) {
            mov(words[j], dword[rsi + 4 * j]);
        }
        mov(rsi, qword[rip + tables]);
        for (int i = 0; i < 16; ++i) {
            const int column = i / 4;
            const int row = i % 4;
            const int word = decryption ? (column + row) % 4 : (column - row + 4) % 4;
            movzx(ebp, byte[rdi + i]);
            xor_(words[word], dword[rsi + rbp * 4 + 1024 * row]);
        }
        for (int j = 0; j < 4; ++j) {
            mov(dword[rdi + 4 * j], words[j]);
        }
        ret();
    }

    // Arguments: rdi the cache record (its first field is the cache memory), rsi the
    // output, edx the first item, ecx the end item (exclusive). Expects to sit at offset
    // 0 of a buffer whose superscalar hash routine is at SUPERSCALAR_HASH_OFFSET.
    void assemble_dataset_init() {
        const std::size_t begin = start();
        Xbyak::Label next_item, done;
        push(rbx);
        push(rbp);
        push(r12);
        push(r13);
        push(r14);
        push(r15);
        mov(rdi, qword[rdi]);
        mov(ebp, edx);
        mov(ecx, ecx);
        push(rcx);
        cmp(rbp, qword[rsp]);
        jae(done, T_NEAR);
        L(next_item);
        prefetchw(ptr[rsi]);
        mov(rbx, rbp);
        db(0xE8);  // call rel32 to the superscalar hash routine
        dd(static_cast<std::uint32_t>(SUPERSCALAR_HASH_OFFSET - static_cast<std::int32_t>(getSize() - begin + 4)));
        for (int i = 0; i < 8; ++i) {
            mov(qword[rsi + 8 * i], int_register(i));
        }
        add(rbp, 1);
        add(rsi, 64);
        cmp(rbp, qword[rsp]);
        jb(next_item, T_NEAR);
        L(done);
        pop(rcx);
        pop(r15);
        pop(r14);
        pop(r13);
        pop(r12);
        pop(rbp);
        pop(rbx);
        ret();
        if (getSize() - begin > static_cast<std::size_t>(DATASET_INIT_MAX_SIZE)) {
            throw std::logic_error("dataset init template too large");
        }
        out.dataset_init = finish(begin);
    }

    void assemble_program_epilogue() {
        const std::size_t begin = start();
        mov(rcx, qword[rsp + jit_frame::REGISTER_FILE]);
        for (int i = 0; i < 8; ++i) {
            mov(qword[rcx + offsetof(RegisterFile, r) + 8 * i], int_register(i));
        }
        for (int i = 0; i < 4; ++i) {
            movupd(xword[rcx + offsetof(RegisterFile, f) + 16 * i], Xmm(i));
        }
        for (int i = 0; i < 4; ++i) {
            movupd(xword[rcx + offsetof(RegisterFile, e) + 16 * i], Xmm(4 + i));
        }
        mov(rbx, qword[rsp + jit_frame::SAVED + 0]);
        mov(rbp, qword[rsp + jit_frame::SAVED + 8]);
        mov(r12, qword[rsp + jit_frame::SAVED + 16]);
        mov(r13, qword[rsp + jit_frame::SAVED + 24]);
        mov(r14, qword[rsp + jit_frame::SAVED + 32]);
        mov(r15, qword[rsp + jit_frame::SAVED + 40]);
        add(rsp, jit_frame::SIZE);
        ret();
        pad_to(begin, EPILOGUE_SIZE);
        out.program_epilogue = finish(begin);
    }
};

const TemplateAssembler& assembled_templates() {
    static const TemplateAssembler assembler;
    return assembler;
}

}  // namespace

void init_jit_template_sizes() { (void)assembled_templates(); }

const JitTemplates& jit_templates() { return assembled_templates().out; }

}  // namespace randomx
