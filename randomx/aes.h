// The AES functions of the machines: the scratchpad generator (AesGenerator1R), the
// program-buffer generator (AesGenerator4R), the scratchpad hash (AesHash1R) and the
// hash-and-refill pass, each in a hardware (AES-NI) and a table form with identical
// results. A lane is 16 bytes in the byte order of the x86 AES instructions; a state
// or block is four lanes. Sizes are whole multiples of 64 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include <emmintrin.h>

namespace randomx {

// Four tables of 256 words, one per state row, laid out one after the other (4 KiB)
// so that generated code can index them from one base address.
struct alignas(64) SoftAesTables {
    std::uint32_t table[4][256];
};
extern const SoftAesTables soft_aes_encryption_tables;
extern const SoftAesTables soft_aes_decryption_tables;

// The published round keys and initial state, in memory order (lane k at 16k).
extern const std::uint8_t AES_GENERATOR_1R_KEYS[64];   // key0..key3
extern const std::uint8_t AES_GENERATOR_4R_KEYS[128];  // key0..key7
extern const std::uint8_t AES_HASH_1R_STATE[64];       // state0..state3
extern const std::uint8_t AES_HASH_1R_XKEYS[32];       // xkey0, xkey1

enum class AesRound { Encrypt, Decrypt };

// One AESENC or AESDEC round computed from the tables.
__m128i soft_aes_round(AesRound round, __m128i state, __m128i key);
// The same round on the processor's instructions: only with AES-NI.
__m128i hard_aes_round(AesRound round, __m128i state, __m128i key);

// Hardware forms (only with AES-NI) and table forms.
void aes_hash_1r_hard(const void* input, std::size_t input_size, void* hash);
void aes_hash_1r_soft(const void* input, std::size_t input_size, void* hash);
void aes_generator_1r_hard(void* state, std::size_t output_size, void* output);
void aes_generator_1r_soft(void* state, std::size_t output_size, void* output);
void aes_generator_4r_hard(const void* state, std::size_t output_size, void* output);
void aes_generator_4r_soft(const void* state, std::size_t output_size, void* output);
void aes_hash_and_fill_1r_hard(void* scratchpad, std::size_t size, void* hash, void* fill_state);
void aes_hash_and_fill_1r_soft(void* scratchpad, std::size_t size, void* hash, void* fill_state);

// The machines pick the form at compile time.

// Hashes the input into 64 bytes.
template <bool SoftAes>
inline void AesHash1R(const void* input, std::size_t input_size, void* hash) {
    if constexpr (SoftAes) aes_hash_1r_soft(input, input_size, hash);
    else aes_hash_1r_hard(input, input_size, hash);
}

// Fills the output from the 64-byte state and writes the advanced state back.
template <bool SoftAes>
inline void AesGenerator1R(void* state, std::size_t output_size, void* output) {
    if constexpr (SoftAes) aes_generator_1r_soft(state, output_size, output);
    else aes_generator_1r_hard(state, output_size, output);
}

// Fills the output from the 64-byte state; the state is left unchanged.
template <bool SoftAes>
inline void AesGenerator4R(const void* state, std::size_t output_size, void* output) {
    if constexpr (SoftAes) aes_generator_4r_soft(state, output_size, output);
    else aes_generator_4r_hard(state, output_size, output);
}

// Hashes the scratchpad's old content into `hash` and refills it from `fill_state`
// (advanced and written back) in one pass.
template <bool SoftAes>
inline void aes_hash_and_fill_1r(void* scratchpad, std::size_t size, void* hash, void* fill_state) {
    if constexpr (SoftAes) aes_hash_and_fill_1r_soft(scratchpad, size, hash, fill_state);
    else aes_hash_and_fill_1r_hard(scratchpad, size, hash, fill_state);
}

}  // namespace randomx
