/*
 * Shared machine work: it turns the generated program's entropy words into starting registers and
 * configuration, runs the AES passes that fill or hash the scratchpad and the program buffer, and
 * takes the Blake2b hash of the register file. init_registers reads program.entropy, so
 * generate_program_buffer must run before it. Machine objects always come from the 64-byte aligned
 * allocator through the class operator new and delete.
 */
#include "randomx/vm_base.h"

#include <xmmintrin.h>

#include <cstring>
#include <stdexcept>

#include "randomx/aes.h"
#include "randomx/blake2b.h"

namespace {

// a0..a3 halves: a small positive double from one entropy word.
std::uint64_t small_positive_float_bits(std::uint64_t entropy) {
    // The low 52 bits give the mantissa, and the top five bits plus the bias 1023 give an exponent
    // of 1023 to 1054, so values lie in [1, 2^32). For example, entropy >> 59 == 3 gives exponent
    // 1026, a value in [8, 16).
    constexpr std::uint64_t mantissa_mask = (std::uint64_t{1} << 52) - 1;
    std::uint64_t exponent = ((entropy >> 59) + 1023) & 0x7FF;
    return (entropy & mantissa_mask) | (exponent << 52);
}

// One E mask word: 22 low bits of entropy and a fixed-range exponent.
std::uint64_t e_mask_bits(std::uint64_t entropy) {
    constexpr std::uint64_t low22 = (std::uint64_t{1} << 22) - 1;
    // Only the low 22 mantissa bits vary; the top four entropy bits go to bits 56..59, below bits
    // 60 and 61, which the constant sets.
    return (entropy & low22) | 0x3000000000000000 | ((entropy >> 60) << 56);
}

// The hard-AES probe's target: its content is never read. Per thread, so that machines
// made on several threads do not race on it.
thread_local __m128i aes_probe_value;

}  // namespace

void randomx_vm::init_registers() {
    const std::uint64_t* e = program.entropy;
    // Even i fills lo and odd i fills hi of register i / 2, so e[6] and e[7] become a3.
    for (int i = 0; i < 8; ++i) {
        std::uint64_t bits = small_positive_float_bits(e[i]);
        double value;
        std::memcpy(&value, &bits, sizeof(value));
        randomx::fpu_reg_t& a = registers.a[i / 2];
        (i % 2 == 0 ? a.lo : a.hi) = value;
    }
    mem.ma = static_cast<std::uint32_t>(e[8]) & randomx::DATASET_ADDRESS_MASK;
    mem.mx = static_cast<std::uint32_t>(e[10]);
    // Bit k of e[12] picks register 2k or 2k + 1, so e[12] & 0xF == 0b0101 gives readReg0..3 = 1,
    // 2, 5, 6.
    config.readReg0 = 0 + static_cast<std::uint32_t>(e[12] & 1);
    config.readReg1 = 2 + static_cast<std::uint32_t>((e[12] >> 1) & 1);
    config.readReg2 = 4 + static_cast<std::uint32_t>((e[12] >> 2) & 1);
    config.readReg3 = 6 + static_cast<std::uint32_t>((e[12] >> 3) & 1);
    // The offset is a whole number of cache lines, fewer than DATASET_OFFSET_MODULUS of them.
    dataset_offset = (e[13] % randomx::DATASET_OFFSET_MODULUS) * randomx::CACHE_LINE_SIZE;
    config.eMask[0] = e_mask_bits(e[14]);
    config.eMask[1] = e_mask_bits(e[15]);
}

void randomx_vm::reset_rounding_mode() {
    _mm_setcsr(randomx::MXCSR_DEFAULT);
}

// Any requested alignment is ignored; the 64-byte alignment always given covers the alignas(64)
// fields.
void* randomx_vm::operator new(std::size_t size) {
    return randomx::AlignedAllocator<64>::alloc_memory(size);
}

void* randomx_vm::operator new(std::size_t size, std::align_val_t) {
    return randomx::AlignedAllocator<64>::alloc_memory(size);
}

void randomx_vm::operator delete(void* ptr) {
    randomx::AlignedAllocator<64>::free_memory(ptr, 0);
}

void randomx_vm::operator delete(void* ptr, std::align_val_t) {
    randomx::AlignedAllocator<64>::free_memory(ptr, 0);
}

namespace randomx {

template <class Allocator, bool softAes>
VmBase<Allocator, softAes>::~VmBase() {
    // The scratchpad is null when allocate_scratchpad never ran or threw before allocating, and
    // then nothing is freed.
    if (scratchpad != nullptr) {
        Allocator::free_memory(scratchpad, SCRATCHPAD_SIZE);
    }
}

template <class Allocator, bool softAes>
void VmBase<Allocator, softAes>::allocate_scratchpad() {
    if (cache_or_dataset == nullptr) {
        throw std::invalid_argument("Cache/Dataset not set");
    }
    if constexpr (!softAes) {
        aes_probe_value = hard_aes_round(AesRound::Encrypt, aes_probe_value, aes_probe_value);
    }
    scratchpad = static_cast<std::uint8_t*>(Allocator::alloc_memory(SCRATCHPAD_SIZE));
}

template <class Allocator, bool softAes>
void VmBase<Allocator, softAes>::final_result(void* output, std::size_t output_size) {
    // Blake2b covers a0..a3 too, so the scratchpad hash must be folded into them first.
    AesHash1R<softAes>(scratchpad, SCRATCHPAD_SIZE, &registers.a);
    blake2b_hash(output, output_size, &registers, sizeof(registers));
}

template <class Allocator, bool softAes>
void VmBase<Allocator, softAes>::hash_and_fill_scratchpad(void* output, std::size_t output_size,
                                                          void* fill_state) {
    aes_hash_and_fill_1r<softAes>(scratchpad, SCRATCHPAD_SIZE, &registers.a, fill_state);
    blake2b_hash(output, output_size, &registers, sizeof(registers));
}

template <class Allocator, bool softAes>
void VmBase<Allocator, softAes>::init_scratchpad(void* seed) {
    AesGenerator1R<softAes>(seed, SCRATCHPAD_SIZE, scratchpad);
}

template <class Allocator, bool softAes>
void VmBase<Allocator, softAes>::generate_program_buffer(const void* seed) {
    AesGenerator4R<softAes>(seed, sizeof(program), &program);
}

// These back the header's extern template declarations, so the members are compiled only here.
template class VmBase<AlignedAllocator<64>, false>;
template class VmBase<AlignedAllocator<64>, true>;
template class VmBase<LargePageAllocator, false>;
template class VmBase<LargePageAllocator, true>;

}  // namespace randomx
