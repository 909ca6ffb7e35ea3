/*
 * Interpreted machines run programs without generated code. execute hands the instructions once to
 * compile_program together with a NativeRegisterFile. It then runs 2048 iterations, and each one
 * mixes two scratchpad lines into the registers, runs the program, XORs one dataset item into r,
 * and writes the registers back to the scratchpad. The full machine reads items straight from the
 * dataset. InterpretedLightVm's dataset_read builds each item from the cache with
 * init_dataset_item instead. Version 2 moves the address mix to ma and replaces the f ^ e step
 * with AES rounds.
 */
#include "randomx/interpreted_vm.h"

#include <cstring>
#include <utility>
#include <xmmintrin.h>

#include "randomx/aes.h"
#include "randomx/dataset.h"

namespace randomx {

namespace {

// memcpy allows unaligned addresses; the value is in host byte order.
std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

void store64(std::uint8_t* p, std::uint64_t value) { std::memcpy(p, &value, sizeof value); }

__m128d load_float_operand(const std::uint8_t* p) {
    // The 8 bytes are two signed 32-bit integers, each converted to a double, with the low one
    // first.
    return _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// The low 56 bits of each converted double are kept, and the top byte is taken from the
// configuration's E mask.
__m128d load_e_operand(const std::uint8_t* p, __m128i e_mask) {
    const __m128i mantissa = _mm_set1_epi64x(static_cast<long long>(E_MANTISSA_MASK));
    const __m128i bits = _mm_castpd_si128(load_float_operand(p));
    return _mm_castsi128_pd(_mm_or_si128(_mm_and_si128(bits, mantissa), e_mask));
}

// softAes chooses the software or the hardware round at compile time.
template <bool softAes>
__m128d aes_round(AesRound round, __m128d state, __m128d key) {
    const __m128i s = _mm_castpd_si128(state);
    const __m128i k = _mm_castpd_si128(key);
    if constexpr (softAes) {
        return _mm_castsi128_pd(soft_aes_round(round, s, k));
    } else {
        return _mm_castsi128_pd(hard_aes_round(round, s, k));
    }
}

}  // namespace

template <class Allocator, bool softAes>
void InterpretedVm<Allocator, softAes>::set_dataset(randomx_dataset* dataset) {
    this->cache_or_dataset = dataset;
    // mem.memory is the dataset start; execute adds dataset_offset to every address.
    this->mem.memory = dataset->memory;
}

template <class Allocator, bool softAes>
void InterpretedVm<Allocator, softAes>::run_program(void* seed) {
    this->generate_program_buffer(seed);
    this->init_registers();
    execute();
}

template <class Allocator, bool softAes>
void InterpretedVm<Allocator, softAes>::dataset_read(std::uint64_t address, std::uint64_t (&r)[8]) {
    const std::uint8_t* item = this->mem.memory + address;
    for (int i = 0; i < 8; ++i) {
        r[i] ^= load64(item + 8 * i);
    }
}

template <class Allocator, bool softAes>
void InterpretedVm<Allocator, softAes>::dataset_prefetch(std::uint64_t address) {
    _mm_prefetch(reinterpret_cast<const char*>(this->mem.memory + address), _MM_HINT_NTA);
}

template <class Allocator, bool softAes>
void InterpretedVm<Allocator, softAes>::execute() {
    const bool v2 = this->is_v2();
    // Version 2 runs 384 instructions and version 1 runs 256.
    const int size = program_size(v2);
    std::uint8_t* const scratchpad = this->scratchpad;
    const ProgramConfiguration& config = this->config;
    const __m128i e_mask = _mm_set_epi64x(static_cast<long long>(config.eMask[1]), static_cast<long long>(config.eMask[0]));

    NativeRegisterFile nreg;
    // r starts at zero and a comes from the register file; f and e need no setup because every
    // iteration loads them from the scratchpad.
    std::memset(nreg.r, 0, sizeof nreg.r);
    std::memcpy(nreg.a, this->registers.a, sizeof nreg.a);
    compile_program(reinterpret_cast<const VmInstruction*>(this->program.instructions), size, nreg);

    std::uint32_t sp_addr0 = this->mem.mx;
    // Only the first iteration starts from mx and ma; later ones start from zero.
    std::uint32_t sp_addr1 = this->mem.ma;

    for (std::uint32_t iteration = 0; iteration < PROGRAM_ITERATIONS; ++iteration) {
        const std::uint64_t sp_mix = nreg.r[config.readReg0] ^ nreg.r[config.readReg1];
        // The mask keeps a 64-byte-aligned offset inside 2 MiB, so mx = 0 with a low mix word of
        // 0x12345678 gives 0x145640.
        sp_addr0 = (sp_addr0 ^ static_cast<std::uint32_t>(sp_mix)) & SCRATCHPAD_L3_LINE_MASK;
        sp_addr1 = (sp_addr1 ^ static_cast<std::uint32_t>(sp_mix >> 32)) & SCRATCHPAD_L3_LINE_MASK;

        for (int i = 0; i < 8; ++i) {
            nreg.r[i] ^= load64(scratchpad + sp_addr0 + 8 * i);
        }
        for (int i = 0; i < 4; ++i) {
            // The line at sp_addr1 provides f from its first 32 bytes and e from its last 32.
            nreg.f[i] = load_float_operand(scratchpad + sp_addr1 + 8 * i);
            nreg.e[i] = load_e_operand(scratchpad + sp_addr1 + 32 + 8 * i, e_mask);
        }

        execute_program(size, scratchpad, config.eMask, this->flags);

        // The address comes from ma before this iteration's mix; the mask gives a 64-byte-aligned
        // offset below 2 GiB.
        const std::uint64_t read = this->dataset_offset + (this->mem.ma & DATASET_ADDRESS_MASK);
        const auto mix = static_cast<std::uint32_t>(nreg.r[config.readReg2] ^ nreg.r[config.readReg3]);
        std::uint64_t prefetch;
        if (v2) {
            // Mixing into the register just read puts the read two iterations behind.
            this->mem.ma ^= mix;
            prefetch = this->dataset_offset + (this->mem.ma & DATASET_ADDRESS_MASK);
        } else {
            // In version 1 the mix goes into mx, which becomes ma after the swap, so the item
            // prefetched here is read in the next iteration.
            this->mem.mx ^= mix;
            prefetch = this->dataset_offset + (this->mem.mx & DATASET_ADDRESS_MASK);
        }
        // The prefetch is issued before the current read so both memory accesses overlap.
        dataset_prefetch(prefetch);
        dataset_read(read, nreg.r);
        // The swap alternates the roles of mx and ma each iteration.
        std::swap(this->mem.mx, this->mem.ma);

        for (int i = 0; i < 8; ++i) {
            // r goes back to the line that f and e came from, and f goes to the line that r came
            // from.
            store64(scratchpad + sp_addr1 + 8 * i, nreg.r[i]);
        }
        if (v2) {
            for (int k = 0; k < 4; ++k) {
                // In version 2, f0 to f3 each take four rounds keyed by e0, e1, e2 and e3 in turn,
                // encrypting f0 and f2 and decrypting f1 and f3.
                nreg.f[0] = aes_round<softAes>(AesRound::Encrypt, nreg.f[0], nreg.e[k]);
                nreg.f[1] = aes_round<softAes>(AesRound::Decrypt, nreg.f[1], nreg.e[k]);
                nreg.f[2] = aes_round<softAes>(AesRound::Encrypt, nreg.f[2], nreg.e[k]);
                nreg.f[3] = aes_round<softAes>(AesRound::Decrypt, nreg.f[3], nreg.e[k]);
            }
        } else {
            for (int i = 0; i < 4; ++i) {
                nreg.f[i] = _mm_xor_pd(nreg.f[i], nreg.e[i]);
            }
        }
        for (int i = 0; i < 4; ++i) {
            _mm_storeu_pd(reinterpret_cast<double*>(scratchpad + sp_addr0 + 16 * i), nreg.f[i]);
        }

        // Cleared so that every later iteration's addresses are the register mix alone.
        sp_addr0 = 0;
        sp_addr1 = 0;
    }

    // Only r, f and e are copied back; a keeps its starting values.
    std::memcpy(this->registers.r, nreg.r, sizeof nreg.r);
    std::memcpy(this->registers.f, nreg.f, sizeof nreg.f);
    std::memcpy(this->registers.e, nreg.e, sizeof nreg.e);
}

template <class Allocator, bool softAes>
void InterpretedLightVm<Allocator, softAes>::set_cache(randomx_cache* cache) {
    this->cache_or_dataset = cache;
    this->mem.memory = cache->memory;
}

template <class Allocator, bool softAes>
void InterpretedLightVm<Allocator, softAes>::dataset_read(std::uint64_t address, std::uint64_t (&r)[8]) {
    alignas(64) std::uint8_t item[CACHE_LINE_SIZE];
    // The byte address divided by 64 is the item number, so 0x140 gives item 5, computed again on
    // every read.
    init_dataset_item(this->cache(), item, address / CACHE_LINE_SIZE);
    for (int i = 0; i < 8; ++i) {
        r[i] ^= load64(item + 8 * i);
    }
}

// One instantiation for each allocator and AES mode.
template class InterpretedVm<AlignedAllocator<64>, false>;
template class InterpretedVm<AlignedAllocator<64>, true>;
template class InterpretedVm<LargePageAllocator, false>;
template class InterpretedVm<LargePageAllocator, true>;
template class InterpretedLightVm<AlignedAllocator<64>, false>;
template class InterpretedLightVm<AlignedAllocator<64>, true>;
template class InterpretedLightVm<LargePageAllocator, false>;
template class InterpretedLightVm<LargePageAllocator, true>;

}  // namespace randomx
