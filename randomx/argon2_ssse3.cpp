// The SSSE3 segment fill: the block is 64 vectors of two words; the previous block
// stays in a local state for the whole segment, so it is never read back from memory.
#include <tmmintrin.h>

#include "randomx/argon2.h"

#define QB_SSSE3_INLINE __attribute__((target("ssse3"), always_inline)) inline

namespace randomx {
namespace {

constexpr int VECTORS = static_cast<int>(ARGON2_BLOCK_SIZE / 16);

QB_SSSE3_INLINE __m128i blamka(__m128i x, __m128i y) {
    const __m128i product = _mm_mul_epu32(x, y);
    return _mm_add_epi64(_mm_add_epi64(x, y), _mm_add_epi64(product, product));
}

QB_SSSE3_INLINE __m128i rotr32(__m128i x) { return _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }

QB_SSSE3_INLINE __m128i rotr24(__m128i x) {
    const __m128i bytes = _mm_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
    return _mm_shuffle_epi8(x, bytes);
}

QB_SSSE3_INLINE __m128i rotr16(__m128i x) {
    const __m128i bytes = _mm_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
    return _mm_shuffle_epi8(x, bytes);
}

QB_SSSE3_INLINE __m128i rotr63(__m128i x) {
    return _mm_xor_si128(_mm_srli_epi64(x, 63), _mm_add_epi64(x, x));
}

// G on two columns of the 4 x 4 word matrix at once.
QB_SSSE3_INLINE void g_half(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    a = blamka(a, b);
    d = rotr32(_mm_xor_si128(d, a));
    c = blamka(c, d);
    b = rotr24(_mm_xor_si128(b, c));
    a = blamka(a, b);
    d = rotr16(_mm_xor_si128(d, a));
    c = blamka(c, d);
    b = rotr63(_mm_xor_si128(b, c));
}

// The permutation P over sixteen words held as eight vectors (a0 = words 0-1, ...).
QB_SSSE3_INLINE void permute(__m128i& a0, __m128i& a1, __m128i& b0, __m128i& b1,
                             __m128i& c0, __m128i& c1, __m128i& d0, __m128i& d1) {
    g_half(a0, b0, c0, d0);
    g_half(a1, b1, c1, d1);
    // Rotate row b by one word, c by two, d by three, so that the diagonals line up.
    __m128i t0 = _mm_alignr_epi8(b1, b0, 8);
    __m128i t1 = _mm_alignr_epi8(b0, b1, 8);
    b0 = t0;
    b1 = t1;
    t0 = c0;
    c0 = c1;
    c1 = t0;
    t0 = _mm_alignr_epi8(d0, d1, 8);
    t1 = _mm_alignr_epi8(d1, d0, 8);
    d0 = t0;
    d1 = t1;
    g_half(a0, b0, c0, d0);
    g_half(a1, b1, c1, d1);
    t0 = _mm_alignr_epi8(b0, b1, 8);
    t1 = _mm_alignr_epi8(b1, b0, 8);
    b0 = t0;
    b1 = t1;
    t0 = c0;
    c0 = c1;
    c1 = t0;
    t0 = _mm_alignr_epi8(d1, d0, 8);
    t1 = _mm_alignr_epi8(d0, d1, 8);
    d0 = t0;
    d1 = t1;
}

// The block after the current one references a block named by the first word of
// the current one's result; start loading it. Null at the segment's end.
QB_SSSE3_INLINE const Argon2Block* prefetch_next(const Argon2Fill* fill, const Argon2Position& next,
                                                 __m128i state0, __m128i r0) {
    if (next.index >= fill->segment_length) return nullptr;
    const __m128i x = _mm_xor_si128(state0, r0);
    const auto j = static_cast<std::uint64_t>(_mm_cvtsi128_si64(x));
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
QB_SSSE3_INLINE const Argon2Block* compress(__m128i* state, const Argon2Block& reference,
                                            Argon2Block& next, const Argon2Fill* fill,
                                            const Argon2Position& next_position) {
    const auto* ref = reinterpret_cast<const __m128i*>(reference.v);
    auto* out = reinterpret_cast<__m128i*>(next.v);
    __m128i r[VECTORS];
    for (int i = 0; i < VECTORS; ++i) {
        state[i] = _mm_xor_si128(state[i], _mm_loadu_si128(ref + i));
        r[i] = WithXor ? _mm_xor_si128(state[i], _mm_loadu_si128(out + i)) : state[i];
    }
    for (int row = 0; row < 8; ++row) {
        __m128i* s = state + 8 * row;
        permute(s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
    }
    // The first column finishes the new block's first word, which names the next
    // reference block: fetching it now overlaps its memory latency with the other
    // columns.
    permute(state[0], state[8], state[16], state[24], state[32], state[40], state[48], state[56]);
    const Argon2Block* next_reference = prefetch_next(fill, next_position, state[0], r[0]);
    for (int col = 1; col < 8; ++col) {
        __m128i* s = state + col;
        permute(s[0], s[8], s[16], s[24], s[32], s[40], s[48], s[56]);
    }
    for (int i = 0; i < VECTORS; ++i) {
        state[i] = _mm_xor_si128(state[i], r[i]);
        _mm_storeu_si128(out + i, state[i]);
    }
    return next_reference;
}

}  // namespace

__attribute__((target("ssse3"))) void argon2_fill_segment_ssse3(const Argon2Fill* fill,
                                                                 Argon2Position position) {
    const bool first_slice = position.pass == 0 && position.slice == 0;
    const std::uint32_t first_index = first_slice ? 2 : 0;
    const std::uint32_t lane_start = position.lane * fill->lane_length;
    std::uint32_t current = lane_start + position.slice * fill->segment_length + first_index;
    const std::uint32_t previous =
        (current == lane_start) ? lane_start + fill->lane_length - 1 : current - 1;
    const bool with_xor = position.pass != 0 && fill->version != ARGON2_VERSION_10;

    __m128i state[VECTORS];
    const auto* start = reinterpret_cast<const __m128i*>(fill->memory[previous].v);
    for (int i = 0; i < VECTORS; ++i) state[i] = _mm_loadu_si128(start + i);

    const Argon2Block* reference = &argon2_reference_block(
        fill, position_at(position, first_index), static_cast<std::uint64_t>(_mm_cvtsi128_si64(state[0])));
    for (position.index = first_index; position.index < fill->segment_length;
         ++position.index, ++current) {
        const Argon2Position next = position_at(position, position.index + 1);
        Argon2Block& block = fill->memory[current];
        reference = with_xor ? compress<true>(state, *reference, block, fill, next)
                             : compress<false>(state, *reference, block, fill, next);
    }
}

}  // namespace randomx
