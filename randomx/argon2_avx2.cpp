// The AVX2 segment fill: the block is 32 vectors of four words; the previous block
// stays in a local state for the whole segment, so it is never read back from memory.
#include <immintrin.h>

#include "randomx/argon2.h"

#define QB_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace randomx {
namespace {

constexpr int VECTORS = static_cast<int>(ARGON2_BLOCK_SIZE / 32);

QB_AVX2_INLINE __m256i blamka(__m256i x, __m256i y) {
    const __m256i product = _mm256_mul_epu32(x, y);
    return _mm256_add_epi64(_mm256_add_epi64(x, y), _mm256_add_epi64(product, product));
}

QB_AVX2_INLINE __m256i rotr32(__m256i x) {
    return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1));
}

QB_AVX2_INLINE __m256i rotr24(__m256i x) {
    const __m256i bytes = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10,
                                           3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
    return _mm256_shuffle_epi8(x, bytes);
}

QB_AVX2_INLINE __m256i rotr16(__m256i x) {
    const __m256i bytes = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9,
                                           2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
    return _mm256_shuffle_epi8(x, bytes);
}

QB_AVX2_INLINE __m256i rotr63(__m256i x) {
    return _mm256_xor_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x));
}

QB_AVX2_INLINE void g_half(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
    a = blamka(a, b);
    d = rotr32(_mm256_xor_si256(d, a));
    c = blamka(c, d);
    b = rotr24(_mm256_xor_si256(b, c));
    a = blamka(a, b);
    d = rotr16(_mm256_xor_si256(d, a));
    c = blamka(c, d);
    b = rotr63(_mm256_xor_si256(b, c));
}

// P over one row of sixteen consecutive words held as four vectors (a = words 0-3, ...):
// columns first, then the diagonals lined up by rotating b, c, d by 1, 2, 3 words.
QB_AVX2_INLINE void permute_row(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
    g_half(a, b, c, d);
    b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
    c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
    g_half(a, b, c, d);
    b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
    c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
}

// P over two columns at once: each 128-bit half of the eight vectors holds the two
// words that one row gives one column, so the in-lane byte alignment does the
// rotations for both columns.
QB_AVX2_INLINE void permute_column_pair(__m256i& a0, __m256i& a1, __m256i& b0, __m256i& b1,
                                        __m256i& c0, __m256i& c1, __m256i& d0, __m256i& d1) {
    g_half(a0, b0, c0, d0);
    g_half(a1, b1, c1, d1);
    __m256i t0 = _mm256_alignr_epi8(b1, b0, 8);
    __m256i t1 = _mm256_alignr_epi8(b0, b1, 8);
    b0 = t0;
    b1 = t1;
    t0 = c0;
    c0 = c1;
    c1 = t0;
    t0 = _mm256_alignr_epi8(d0, d1, 8);
    t1 = _mm256_alignr_epi8(d1, d0, 8);
    d0 = t0;
    d1 = t1;
    g_half(a0, b0, c0, d0);
    g_half(a1, b1, c1, d1);
    t0 = _mm256_alignr_epi8(b0, b1, 8);
    t1 = _mm256_alignr_epi8(b1, b0, 8);
    b0 = t0;
    b1 = t1;
    t0 = c0;
    c0 = c1;
    c1 = t0;
    t0 = _mm256_alignr_epi8(d1, d0, 8);
    t1 = _mm256_alignr_epi8(d0, d1, 8);
    d0 = t0;
    d1 = t1;
}

// The block after the current one references a block named by the first word of
// the current one's result; start loading it. Null at the segment's end.
QB_AVX2_INLINE const Argon2Block* prefetch_next(const Argon2Fill* fill, const Argon2Position& next,
                                                __m256i state0, __m256i r0) {
    if (next.index >= fill->segment_length) return nullptr;
    const __m256i x = _mm256_xor_si256(state0, r0);
    const auto j = static_cast<std::uint64_t>(_mm256_extract_epi64(x, 0));
    const Argon2Block* reference = &argon2_reference_block(fill, next, j);
    const auto* bytes = reinterpret_cast<const char*>(reference);
    for (std::size_t line = 0; line < ARGON2_BLOCK_SIZE; line += 64) {
        _mm_prefetch(bytes + line, _MM_HINT_T0);
    }
    return reference;
}

// state = G(state, reference), written to `next` (XORed into it with WithXor).
// Returns the next block's reference block.
template <bool WithXor>
QB_AVX2_INLINE const Argon2Block* compress(__m256i* state, const Argon2Block& reference,
                                           Argon2Block& next, const Argon2Fill* fill,
                                           const Argon2Position& next_position) {
    const auto* ref = reinterpret_cast<const __m256i*>(reference.v);
    auto* out = reinterpret_cast<__m256i*>(next.v);
    __m256i r[VECTORS];
    for (int i = 0; i < VECTORS; ++i) {
        state[i] = _mm256_xor_si256(state[i], _mm256_loadu_si256(ref + i));
        r[i] = WithXor ? _mm256_xor_si256(state[i], _mm256_loadu_si256(out + i)) : state[i];
    }
    for (int row = 0; row < 8; ++row) {
        __m256i* s = state + 4 * row;
        permute_row(s[0], s[1], s[2], s[3]);
    }
    // Vector 4i + k holds words 4k..4k+3 of row i: columns 2k and 2k+1. The first
    // pair finishes the new block's first word, which names the next reference
    // block: fetching it now overlaps its memory latency with the other columns.
    permute_column_pair(state[0], state[4], state[8], state[12], state[16], state[20], state[24],
                        state[28]);
    const Argon2Block* next_reference = prefetch_next(fill, next_position, state[0], r[0]);
    for (int k = 1; k < 4; ++k) {
        __m256i* s = state + k;
        permute_column_pair(s[0], s[4], s[8], s[12], s[16], s[20], s[24], s[28]);
    }
    for (int i = 0; i < VECTORS; ++i) {
        state[i] = _mm256_xor_si256(state[i], r[i]);
        _mm256_storeu_si256(out + i, state[i]);
    }
    return next_reference;
}

}  // namespace

__attribute__((target("avx2"))) void argon2_fill_segment_avx2(const Argon2Fill* fill,
                                                               Argon2Position position) {
    const bool first_slice = position.pass == 0 && position.slice == 0;
    const std::uint32_t first_index = first_slice ? 2 : 0;
    const std::uint32_t lane_start = position.lane * fill->lane_length;
    std::uint32_t current = lane_start + position.slice * fill->segment_length + first_index;
    const std::uint32_t previous =
        (current == lane_start) ? lane_start + fill->lane_length - 1 : current - 1;
    const bool with_xor = position.pass != 0 && fill->version != ARGON2_VERSION_10;

    __m256i state[VECTORS];
    const auto* start = reinterpret_cast<const __m256i*>(fill->memory[previous].v);
    for (int i = 0; i < VECTORS; ++i) state[i] = _mm256_loadu_si256(start + i);

    const Argon2Block* reference = &argon2_reference_block(
        fill, position_at(position, first_index),
        static_cast<std::uint64_t>(_mm256_extract_epi64(state[0], 0)));
    for (position.index = first_index; position.index < fill->segment_length;
         ++position.index, ++current) {
        const Argon2Position next = position_at(position, position.index + 1);
        Argon2Block& block = fill->memory[current];
        reference = with_xor ? compress<true>(state, *reference, block, fill, next)
                             : compress<false>(state, *reference, block, fill, next);
    }
    _mm256_zeroupper();
}

}  // namespace randomx
