/*
 * Fills Argon2d memory without computing a tag. initial_hash folds the parameters into the 64-byte
 * H0, and argon2_prepare stretches H0 with blake2b_long into blocks 0 and 1 of every lane.
 * argon2_fill_memory then walks passes, slices and lanes, calling the fill's segment fill. The
 * portable segment fill compresses each block from its predecessor and a data-dependent reference
 * block. argon2_prepare must run first, because the first segment of each lane starts at index 2
 * and reads blocks 0 and 1.
 */
#include "randomx/argon2.h"

#include <cstring>

#include "randomx/blake2b.h"

namespace randomx {
namespace {

constexpr std::size_t PREHASH_DIGEST_LENGTH = 64;
// The seed is H0 followed by two 32-bit words: the block number at byte 64 and the lane at byte
// 68.
constexpr std::size_t PREHASH_SEED_LENGTH = PREHASH_DIGEST_LENGTH + 8;

// Writes v little-endian, lowest byte first.
void store32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void add_u32(Blake2bState* state, std::uint32_t v) {
    std::uint8_t bytes[4];
    store32(bytes, v);
    blake2b_add(state, bytes, sizeof(bytes));
}

// The length prefix is always hashed; a null pointer hashes the length alone, whatever it says.
void add_bytes(Blake2bState* state, const std::uint8_t* bytes, std::uint32_t length) {
    add_u32(state, length);
    if (bytes != nullptr) blake2b_add(state, bytes, length);
}

// Field order follows Argon2's H0 definition; the type comes from the fill, every other word from
// params.
void initial_hash(std::uint8_t h0[PREHASH_DIGEST_LENGTH], const Argon2Fill& fill,
                  const Argon2Params& params) {
    Blake2bState state;
    blake2b_begin(&state, PREHASH_DIGEST_LENGTH);
    add_u32(&state, params.lanes);
    add_u32(&state, params.output_length);
    add_u32(&state, params.memory_kib);
    add_u32(&state, params.passes);
    add_u32(&state, params.version);
    add_u32(&state, fill.type);
    add_bytes(&state, params.password, params.password_length);
    add_bytes(&state, params.salt, params.salt_length);
    add_bytes(&state, params.secret, params.secret_length);
    add_bytes(&state, params.associated_data, params.associated_data_length);
    blake2b_end(&state, h0, PREHASH_DIGEST_LENGTH);
}

void load_block(Argon2Block& block, const std::uint8_t bytes[ARGON2_BLOCK_SIZE]) {
    std::memcpy(block.v, bytes, ARGON2_BLOCK_SIZE);  // little-endian words
}

// The product uses only the low 32 bits of each word; the sum wraps modulo 2^64.
std::uint64_t blamka(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t product = (a & 0xFFFFFFFFULL) * (b & 0xFFFFFFFFULL);
    return a + b + 2 * product;
}

// n must lie in 1..63, since x << 64 is undefined; the only shifts used are 32, 24, 16 and 63.
std::uint64_t rotr64(std::uint64_t x, unsigned n) { return (x >> n) | (x << (64 - n)); }

void mix(std::uint64_t& a, std::uint64_t& b, std::uint64_t& c, std::uint64_t& d) {
    a = blamka(a, b);
    d = rotr64(d ^ a, 32);
    c = blamka(c, d);
    b = rotr64(b ^ c, 24);
    a = blamka(a, b);
    d = rotr64(d ^ a, 16);
    c = blamka(c, d);
    b = rotr64(b ^ c, 63);
}

// The permutation P over sixteen words given by their indices.
void permute(std::uint64_t* w, const int (&i)[16]) {
    // Treating the sixteen words as a 4 x 4 matrix, the first four mixes work on columns and the
    // last four on diagonals.
    mix(w[i[0]], w[i[4]], w[i[8]], w[i[12]]);
    mix(w[i[1]], w[i[5]], w[i[9]], w[i[13]]);
    mix(w[i[2]], w[i[6]], w[i[10]], w[i[14]]);
    mix(w[i[3]], w[i[7]], w[i[11]], w[i[15]]);
    mix(w[i[0]], w[i[5]], w[i[10]], w[i[15]]);
    mix(w[i[1]], w[i[6]], w[i[11]], w[i[12]]);
    mix(w[i[2]], w[i[7]], w[i[8]], w[i[13]]);
    mix(w[i[3]], w[i[4]], w[i[9]], w[i[14]]);
}

}  // namespace

void argon2_compress(const Argon2Block& previous, const Argon2Block& reference,
                     Argon2Block& next, bool with_xor) {
    Argon2Block r;
    Argon2Block q;
    // R = X xor Y is kept for the final XOR after both permutation passes.
    for (std::size_t i = 0; i < ARGON2_QWORDS_IN_BLOCK; ++i) r.v[i] = previous.v[i] ^ reference.v[i];
    q = r;
    // Rows: sixteen consecutive words each.
    for (int row = 0; row < 8; ++row) {
        int idx[16];
        for (int k = 0; k < 16; ++k) idx[k] = 16 * row + k;
        permute(q.v, idx);
    }
    // Columns: word pairs 2c, 2c+1 of every row.
    for (int col = 0; col < 8; ++col) {
        int idx[16];
        for (int k = 0; k < 8; ++k) {
            // For example, column 1 gathers words 2, 3, 18, 19, ..., 114, 115.
            idx[2 * k] = 16 * k + 2 * col;
            idx[2 * k + 1] = 16 * k + 2 * col + 1;
        }
        permute(q.v, idx);
    }
    // From the second pass on, version 1.3 XORs the result into the old block; version 1.0
    // overwrites it.
    if (with_xor) {
        for (std::size_t i = 0; i < ARGON2_QWORDS_IN_BLOCK; ++i) next.v[i] ^= q.v[i] ^ r.v[i];
    } else {
        for (std::size_t i = 0; i < ARGON2_QWORDS_IN_BLOCK; ++i) next.v[i] = q.v[i] ^ r.v[i];
    }
}

int argon2_prepare(Argon2Fill* fill, const Argon2Params* params) {
    if (fill == nullptr || params == nullptr) return ARGON2_INCORRECT_PARAMETER;
    std::uint8_t seed[PREHASH_SEED_LENGTH];
    initial_hash(seed, *fill, *params);
    std::uint8_t block_bytes[ARGON2_BLOCK_SIZE];
    for (std::uint32_t lane = 0; lane < fill->lanes; ++lane) {
        store32(seed + PREHASH_DIGEST_LENGTH + 4, lane);
        for (std::uint32_t b = 0; b < 2; ++b) {
            store32(seed + PREHASH_DIGEST_LENGTH, b);
            blake2b_long(block_bytes, ARGON2_BLOCK_SIZE, seed, PREHASH_SEED_LENGTH);
            // Blocks 0 and 1 of lane i sit at i * lane_length, so lane_length must be at least 2.
            load_block(fill->memory[lane * fill->lane_length + b], block_bytes);
        }
    }
    return ARGON2_OK;
}

int argon2_fill_memory(Argon2Fill* fill) {
    if (fill == nullptr || fill->lanes == 0) return ARGON2_INCORRECT_PARAMETER;
    // Zero passes fill nothing and still return ARGON2_OK.
    for (std::uint32_t pass = 0; pass < fill->passes; ++pass) {
        // Every lane finishes a slice before any lane starts the next, so references into other
        // lanes land only in completed slices.
        for (std::uint8_t slice = 0; slice < ARGON2_SYNC_POINTS; ++slice) {
            for (std::uint32_t lane = 0; lane < fill->lanes; ++lane) {
                fill->segment_fill(fill, Argon2Position{pass, lane, slice, 0});
            }
        }
    }
    return ARGON2_OK;
}

void argon2_fill_segment(const Argon2Fill* fill, Argon2Position position) {
    const bool first_slice = position.pass == 0 && position.slice == 0;
    const std::uint32_t first_index = first_slice ? 2 : 0;
    const std::uint32_t lane_start = position.lane * fill->lane_length;
    // For example, lane_length 8 and segment_length 2 put lane 1, slice 1 at block 8 + 2 = 10.
    std::uint32_t current = lane_start + position.slice * fill->segment_length + first_index;
    // Only the lane's very first block wraps back to its last block as predecessor.
    std::uint32_t previous =
        (current == lane_start) ? lane_start + fill->lane_length - 1 : current - 1;
    const bool with_xor = position.pass != 0 && fill->version != ARGON2_VERSION_10;

    for (position.index = first_index; position.index < fill->segment_length;
         ++position.index, ++current, previous = current - 1) {
        const Argon2Block& reference =
            argon2_reference_block(fill, position, fill->memory[previous].v[0]);
        argon2_compress(fill->memory[previous], reference, fill->memory[current], with_xor);
    }
}

Argon2SegmentFill ssse3_segment_fill() { return &argon2_fill_segment_ssse3; }
Argon2SegmentFill avx2_segment_fill() { return &argon2_fill_segment_avx2; }

}  // namespace randomx
