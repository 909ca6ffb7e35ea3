// The AES-NI forms. Every function here runs only on a processor with AES-NI; the
// target attribute keeps the rest of the binary runnable anywhere.
#include <wmmintrin.h>

#include "randomx/aes.h"

// The target attribute lets this function use AES-NI instructions while the compiler keeps the
// rest of the binary free of them.
#define QB_AES_TARGET __attribute__((target("aes")))
// Helpers carry the same target and are forced inline, so they fold into the AES-targeted callers
// below rather than being called as ordinary functions.
#define QB_AES_INLINE __attribute__((target("aes"), always_inline)) inline

namespace randomx {
namespace {

// Unaligned load: input, output and state buffers need not be 16-byte aligned.
QB_AES_INLINE __m128i load(const void* p) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

QB_AES_INLINE void store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// Four 128-bit lanes make one 64-byte block, the unit that every loop here steps by.
struct Lanes {
    __m128i l0, l1, l2, l3;
};

QB_AES_INLINE Lanes load_lanes(const void* p) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    return {load(b), load(b + 16), load(b + 32), load(b + 48)};
}

QB_AES_INLINE void store_lanes(void* p, const Lanes& s) {
    auto* b = static_cast<std::uint8_t*>(p);
    store(b, s.l0);
    store(b + 16, s.l1);
    store(b + 32, s.l2);
    store(b + 48, s.l3);
}

// Each input block serves as round keys: lanes 0 and 2 take an encryption round and lanes 1 and 3
// a decryption round, each absorbing its own 16 bytes.
QB_AES_INLINE void hash_absorb(Lanes& h, const Lanes& in) {
    h.l0 = _mm_aesenc_si128(h.l0, in.l0);
    h.l1 = _mm_aesdec_si128(h.l1, in.l1);
    h.l2 = _mm_aesenc_si128(h.l2, in.l2);
    h.l3 = _mm_aesdec_si128(h.l3, in.l3);
}

// Two extra rounds with the 32 bytes at AES_HASH_1R_XKEYS; all four lanes share each key, still
// alternating encrypt and decrypt.
QB_AES_INLINE void hash_finish(Lanes& h) {
    const __m128i x0 = load(AES_HASH_1R_XKEYS);
    const __m128i x1 = load(AES_HASH_1R_XKEYS + 16);
    h.l0 = _mm_aesenc_si128(h.l0, x0);
    h.l1 = _mm_aesdec_si128(h.l1, x0);
    h.l2 = _mm_aesenc_si128(h.l2, x0);
    h.l3 = _mm_aesdec_si128(h.l3, x0);
    h.l0 = _mm_aesenc_si128(h.l0, x1);
    h.l1 = _mm_aesdec_si128(h.l1, x1);
    h.l2 = _mm_aesenc_si128(h.l2, x1);
    h.l3 = _mm_aesdec_si128(h.l3, x1);
}

// Opposite pattern to the hash: lanes 0 and 2 decrypt, 1 and 3 encrypt, and the fixed keys are the
// round keys.
QB_AES_INLINE void generator_1r_step(Lanes& g, const Lanes& k) {
    g.l0 = _mm_aesdec_si128(g.l0, k.l0);
    g.l1 = _mm_aesenc_si128(g.l1, k.l1);
    g.l2 = _mm_aesdec_si128(g.l2, k.l2);
    g.l3 = _mm_aesenc_si128(g.l3, k.l3);
}

}  // namespace

QB_AES_TARGET __m128i hard_aes_round(AesRound round, __m128i state, __m128i key) {
    return round == AesRound::Encrypt ? _mm_aesenc_si128(state, key) : _mm_aesdec_si128(state, key);
}

QB_AES_TARGET void aes_hash_1r_hard(const void* input, std::size_t input_size, void* hash) {
    Lanes h = load_lanes(AES_HASH_1R_STATE);
    const auto* in = static_cast<const std::uint8_t*>(input);
    // Each iteration absorbs one whole 64-byte block, so 128 bytes give two absorbs; a size of 0
    // leaves only the finishing rounds on the initial state.
    for (std::size_t offset = 0; offset < input_size; offset += 64) {
        hash_absorb(h, load_lanes(in + offset));
    }
    hash_finish(h);
    store_lanes(hash, h);
}

QB_AES_TARGET void aes_generator_1r_hard(void* state, std::size_t output_size, void* output) {
    const Lanes keys = load_lanes(AES_GENERATOR_1R_KEYS);
    Lanes g = load_lanes(state);
    auto* out = static_cast<std::uint8_t*>(output);
    for (std::size_t offset = 0; offset < output_size; offset += 64) {
        generator_1r_step(g, keys);
        store_lanes(out + offset, g);
    }
    // The advanced state is written back, so the next call continues the same stream.
    store_lanes(state, g);
}

// The state is only read, never written back; each 64-byte output takes four rounds per lane,
// lanes 0 and 1 with k0 to k3 and lanes 2 and 3 with k4 to k7.
QB_AES_TARGET void aes_generator_4r_hard(const void* state, std::size_t output_size, void* output) {
    const __m128i k0 = load(AES_GENERATOR_4R_KEYS), k1 = load(AES_GENERATOR_4R_KEYS + 16),
                  k2 = load(AES_GENERATOR_4R_KEYS + 32), k3 = load(AES_GENERATOR_4R_KEYS + 48),
                  k4 = load(AES_GENERATOR_4R_KEYS + 64), k5 = load(AES_GENERATOR_4R_KEYS + 80),
                  k6 = load(AES_GENERATOR_4R_KEYS + 96), k7 = load(AES_GENERATOR_4R_KEYS + 112);
    Lanes g = load_lanes(state);
    auto* out = static_cast<std::uint8_t*>(output);
    for (std::size_t offset = 0; offset < output_size; offset += 64) {
        g.l0 = _mm_aesdec_si128(g.l0, k0);
        g.l1 = _mm_aesenc_si128(g.l1, k0);
        g.l2 = _mm_aesdec_si128(g.l2, k4);
        g.l3 = _mm_aesenc_si128(g.l3, k4);
        g.l0 = _mm_aesdec_si128(g.l0, k1);
        g.l1 = _mm_aesenc_si128(g.l1, k1);
        g.l2 = _mm_aesdec_si128(g.l2, k5);
        g.l3 = _mm_aesenc_si128(g.l3, k5);
        g.l0 = _mm_aesdec_si128(g.l0, k2);
        g.l1 = _mm_aesenc_si128(g.l1, k2);
        g.l2 = _mm_aesdec_si128(g.l2, k6);
        g.l3 = _mm_aesenc_si128(g.l3, k6);
        g.l0 = _mm_aesdec_si128(g.l0, k3);
        g.l1 = _mm_aesenc_si128(g.l1, k3);
        g.l2 = _mm_aesdec_si128(g.l2, k7);
        g.l3 = _mm_aesenc_si128(g.l3, k7);
        store_lanes(out + offset, g);
    }
}

// Hashes and refills the scratchpad in a single pass; each block is absorbed before being
// overwritten, so the hash covers the old contents.
QB_AES_TARGET void aes_hash_and_fill_1r_hard(void* scratchpad, std::size_t size, void* hash,
                                             void* fill_state) {
    const Lanes keys = load_lanes(AES_GENERATOR_1R_KEYS);
    Lanes h = load_lanes(AES_HASH_1R_STATE);
    Lanes g = load_lanes(fill_state);
    auto* pad = static_cast<std::uint8_t*>(scratchpad);
    constexpr std::size_t prefetch_distance = 4096;
    // For example, size 2097152 gives 2093056, leaving the last 4096 bytes (64 blocks) for the
    // second loop; a size of 4096 or less skips the first loop.
    const std::size_t first_stretch = size > prefetch_distance ? size - prefetch_distance : 0;
    std::size_t offset = 0;
    for (; offset < first_stretch; offset += 64) {
        // Because offset stays below size - 4096, the prefetched address stays inside the
        // scratchpad.
        _mm_prefetch(reinterpret_cast<const char*>(pad + offset + prefetch_distance), _MM_HINT_T0);
        hash_absorb(h, load_lanes(pad + offset));
        generator_1r_step(g, keys);
        store_lanes(pad + offset, g);
    }
    // The last stretch prefetches the scratchpad's start for the next pass.
    for (const std::uint8_t* ahead = pad; offset < size; offset += 64, ahead += 64) {
        // ahead walks from the scratchpad's first byte, one cache line per block.
        _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
        hash_absorb(h, load_lanes(pad + offset));
        generator_1r_step(g, keys);
        store_lanes(pad + offset, g);
    }
    store_lanes(fill_state, g);
    hash_finish(h);
    store_lanes(hash, h);
}

}  // namespace randomx
