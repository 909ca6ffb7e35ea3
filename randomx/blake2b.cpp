/*
 * Blake2b over a shared Blake2bState: begin_with_key_length builds the starting chaining value
 * from the parameter word, blake2b_add buffers input and compresses only blocks known not to be
 * last, and blake2b_end pads, flags and compresses the final block before copying out the digest.
 * The calls must go begin, any number of adds, then one end; the f[0] flag rejects adds or a
 * second end after that, and also after a failed begin. blake2b_hash chains these for one-shot and
 * keyed use, and blake2b_long builds longer outputs by hashing 64-byte digests repeatedly.
 */
#include "randomx/blake2b.h"

#include <cstring>

namespace randomx {
namespace {

constexpr std::uint64_t IV[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

constexpr std::uint8_t SIGMA[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

// memcpy reads eight bytes from any alignment without breaking aliasing rules.
std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);  // the engine runs on little-endian x86-64 only
    return v;
}

// Called only with 16, 24, 32 and 63, so the left shift count stays between 1 and 63.
std::uint64_t rotr64(std::uint64_t x, unsigned n) { return (x >> n) | (x << (64 - n)); }

// Updates four state words with two message words through add, xor and rotate steps.
void mix(std::uint64_t v[16], int a, int b, int c, int d, std::uint64_t x, std::uint64_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = rotr64(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = rotr64(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr64(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr64(v[b] ^ v[c], 63);
}

// Works on a 16-word copy: the chaining value plus IV, over 12 rounds, each mixing the four
// columns and then the four diagonals with message words picked by that round's SIGMA row; both
// halves are then folded back into h.
void compress(Blake2bState* s, const std::uint8_t* block) {
    std::uint64_t m[16];
    std::uint64_t v[16];
    for (int i = 0; i < 16; ++i) m[i] = load64(block + 8 * i);
    for (int i = 0; i < 8; ++i) {
        v[i] = s->h[i];
        v[i + 8] = IV[i];
    }
    // Folding the byte count and the final flag into v makes the same block compress differently
    // at another position or as the last block.
    v[12] ^= s->t[0];
    v[13] ^= s->t[1];
    v[14] ^= s->f[0];
    v[15] ^= s->f[1];
    for (const auto& sigma : SIGMA) {
        mix(v, 0, 4, 8, 12, m[sigma[0]], m[sigma[1]]);
        mix(v, 1, 5, 9, 13, m[sigma[2]], m[sigma[3]]);
        mix(v, 2, 6, 10, 14, m[sigma[4]], m[sigma[5]]);
        mix(v, 3, 7, 11, 15, m[sigma[6]], m[sigma[7]]);
        mix(v, 0, 5, 10, 15, m[sigma[8]], m[sigma[9]]);
        mix(v, 1, 6, 11, 12, m[sigma[10]], m[sigma[11]]);
        mix(v, 2, 7, 8, 13, m[sigma[12]], m[sigma[13]]);
        mix(v, 3, 4, 9, 14, m[sigma[14]], m[sigma[15]]);
    }
    for (int i = 0; i < 8; ++i) s->h[i] ^= v[i] ^ v[i + 8];
}

// 128-bit add: the low word wrapped exactly when the result is smaller than the addend. Example:
// t[0] = 2^64 - 64 plus 128 gives 64 < 128, so t[1] gains 1.
void add_to_counter(Blake2bState* s, std::uint64_t bytes) {
    s->t[0] += bytes;
    s->t[1] += (s->t[0] < bytes) ? 1 : 0;
}

// Setting f[0] both marks the final block for compress and makes later add and end calls fail.
void mark_finished(Blake2bState* s) { s->f[0] = ~0ULL; }

bool is_finished(const Blake2bState* s) { return s->f[0] != 0; }

// The parameter block: digest length, key length, fanout 1, depth 1, all else zero.
int begin_with_key_length(Blake2bState* state, std::size_t outlen, std::size_t keylen) {
    if (state == nullptr) return -1;
    // The state is zeroed before validation, so a rejected start still leaves a zero buffer and
    // counter with f[0] set.
    std::memset(state, 0, sizeof(*state));
    if (outlen == 0 || outlen > BLAKE2B_OUT_BYTES || keylen > BLAKE2B_KEY_BYTES) {
        mark_finished(state);
        return -1;
    }
    // Byte 0 holds the digest length, byte 1 the key length, bytes 2 and 3 fanout and depth.
    // Example: outlen 64, keylen 0 gives 0x01010040.
    const std::uint64_t param0 = static_cast<std::uint64_t>(outlen) |
                                 (static_cast<std::uint64_t>(keylen) << 8) | (1ULL << 16) |
                                 (1ULL << 24);
    for (int i = 0; i < 8; ++i) state->h[i] = IV[i];
    state->h[0] ^= param0;
    state->outlen = static_cast<std::uint32_t>(outlen);
    return 0;
}

}  // namespace

int blake2b_begin(Blake2bState* state, std::size_t outlen) {
    return begin_with_key_length(state, outlen, 0);
}

int blake2b_add(Blake2bState* state, const void* in, std::size_t inlen) {
    // This return comes before any checks, so a zero-length add succeeds even on a null or
    // finished state.
    if (inlen == 0) return 0;
    if (state == nullptr || in == nullptr || is_finished(state)) return -1;
    auto* bytes = static_cast<const std::uint8_t*>(in);

    // Only input that would overflow the buffer causes compression; exactly 128 buffered bytes
    // stay put. Example: buflen 100, inlen 300: 28 bytes top up and compress, two blocks come
    // straight from input, and 16 bytes stay buffered.
    if (state->buflen + inlen > BLAKE2B_BLOCK_BYTES) {
        // Top up and compress the buffer, then whole blocks straight from the input,
        // always keeping at least one byte back for blake2b_end.
        const std::size_t fill = BLAKE2B_BLOCK_BYTES - state->buflen;
        std::memcpy(state->buf + state->buflen, bytes, fill);
        add_to_counter(state, BLAKE2B_BLOCK_BYTES);
        compress(state, state->buf);
        state->buflen = 0;
        bytes += fill;
        inlen -= fill;
        // Strict comparison keeps a final whole block uncompressed so end can flag it.
        while (inlen > BLAKE2B_BLOCK_BYTES) {
            add_to_counter(state, BLAKE2B_BLOCK_BYTES);
            compress(state, bytes);
            bytes += BLAKE2B_BLOCK_BYTES;
            inlen -= BLAKE2B_BLOCK_BYTES;
        }
    }
    std::memcpy(state->buf + state->buflen, bytes, inlen);
    state->buflen += static_cast<std::uint32_t>(inlen);
    return 0;
}

int blake2b_end(Blake2bState* state, void* out, std::size_t outlen) {
    if (state == nullptr || out == nullptr || outlen < state->outlen || is_finished(state)) {
        return -1;
    }
    // The counter covers real bytes only, not the zero padding added next.
    add_to_counter(state, state->buflen);
    mark_finished(state);
    std::memset(state->buf + state->buflen, 0, BLAKE2B_BLOCK_BYTES - state->buflen);
    compress(state, state->buf);

    std::uint8_t result[BLAKE2B_OUT_BYTES];
    std::memcpy(result, state->h, sizeof(result));  // little-endian words
    // Copies state->outlen bytes, the length fixed at begin, even when the caller's buffer is
    // larger.
    std::memcpy(out, result, state->outlen);
    return 0;
}

int blake2b_hash(void* out, std::size_t outlen, const void* in, std::size_t inlen,
                 const void* key, std::size_t keylen) {
    if (out == nullptr || outlen == 0 || outlen > BLAKE2B_OUT_BYTES) return -1;
    if (in == nullptr && inlen > 0) return -1;
    if ((key == nullptr && keylen > 0) || keylen > BLAKE2B_KEY_BYTES) return -1;

    Blake2bState state;
    if (begin_with_key_length(&state, outlen, keylen) < 0) return -1;
    // The key, zero-padded to a whole block, goes first; with empty input that block is the one
    // end compresses as final.
    if (keylen > 0) {
        std::uint8_t block[BLAKE2B_BLOCK_BYTES] = {};
        std::memcpy(block, key, keylen);
        blake2b_add(&state, block, sizeof(block));
    }
    if (blake2b_add(&state, in, inlen) < 0) return -1;
    return blake2b_end(&state, out, outlen);
}

int blake2b_long(void* out, std::size_t outlen, const void* in, std::size_t inlen) {
    // The length must fit the 32-bit prefix hashed ahead of the input.
    if (outlen == 0 || outlen > 0xFFFFFFFFULL) return -1;
    auto* dst = static_cast<std::uint8_t*>(out);
    const auto t = static_cast<std::uint32_t>(outlen);
    std::uint8_t length_le[4] = {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(t >> 8),
                                 static_cast<std::uint8_t>(t >> 16),
                                 static_cast<std::uint8_t>(t >> 24)};

    Blake2bState state;
    // The first hash asks for the whole length when it fits in one digest, or 64 bytes otherwise.
    const std::size_t first_len = outlen <= BLAKE2B_OUT_BYTES ? outlen : BLAKE2B_OUT_BYTES;
    int rc = blake2b_begin(&state, first_len);
    if (rc == 0) rc = blake2b_add(&state, length_le, sizeof(length_le));
    if (rc == 0) rc = blake2b_add(&state, in, inlen);
    if (outlen <= BLAKE2B_OUT_BYTES) {
        return rc == 0 ? blake2b_end(&state, dst, outlen) : rc;
    }

    std::uint8_t v[BLAKE2B_OUT_BYTES];
    if (rc == 0) rc = blake2b_end(&state, v, sizeof(v));
    if (rc < 0) return rc;
    // Each step keeps the first 32 bytes and rehashes all 64; the last hash gives the 33 to 64
    // bytes left. Example: outlen 100 gives 32, then 32, then a 36-byte digest.
    std::memcpy(dst, v, BLAKE2B_OUT_BYTES / 2);
    dst += BLAKE2B_OUT_BYTES / 2;
    std::size_t remaining = outlen - BLAKE2B_OUT_BYTES / 2;
    while (remaining > BLAKE2B_OUT_BYTES) {
        // Input and output share v; blake2b_hash takes in all of its input before writing the
        // digest.
        rc = blake2b_hash(v, sizeof(v), v, sizeof(v));
        if (rc < 0) return rc;
        std::memcpy(dst, v, BLAKE2B_OUT_BYTES / 2);
        dst += BLAKE2B_OUT_BYTES / 2;
        remaining -= BLAKE2B_OUT_BYTES / 2;
    }
    return blake2b_hash(dst, remaining, v, sizeof(v));
}

}  // namespace randomx
