// Table-driven AES and the published constants shared by both forms.
#include "randomx/aes.h"

#include <cstring>

namespace randomx {

// Loaded as one Block: lane k is the round key for state lane k in every generator step, and the
// same four keys serve each 64-byte block in both aes_generator_1r_soft and
// aes_hash_and_fill_1r_soft.
alignas(16) const std::uint8_t AES_GENERATOR_1R_KEYS[64] = {
    0x53, 0xa5, 0xac, 0x6d, 0x09, 0x66, 0x71, 0x62, 0x2b, 0x55, 0xb5, 0xdb, 0x17, 0x49, 0xf4, 0xb4,
    0x07, 0xaf, 0x7c, 0x6d, 0x0d, 0x71, 0x6a, 0x84, 0x78, 0xd3, 0x25, 0x17, 0x4e, 0xdc, 0xa1, 0x0d,
    0xf1, 0x62, 0x12, 0x3f, 0xc6, 0x7e, 0x94, 0x9f, 0x4f, 0x79, 0xc0, 0xf4, 0x45, 0xe3, 0x20, 0x3e,
    0x35, 0x81, 0xef, 0x6a, 0x7c, 0x31, 0xba, 0xb1, 0x88, 0x4c, 0x31, 0x16, 0x54, 0x91, 0x16, 0x49,
};

// Eight lanes: over the four rounds of a block, state lanes 0 and 1 take keys 0 to 3 in turn and
// lanes 2 and 3 take keys 4 to 7.
alignas(16) const std::uint8_t AES_GENERATOR_4R_KEYS[128] = {
    0xdd, 0xaa, 0x21, 0x64, 0xdb, 0x3d, 0x83, 0xd1, 0x2b, 0x6d, 0x54, 0x2f, 0x3f, 0xd2, 0xe5, 0x99,
    0x50, 0x34, 0x0e, 0xb2, 0x55, 0x3f, 0x91, 0xb6, 0x53, 0x9d, 0xf7, 0x06, 0xe5, 0xcd, 0xdf, 0xa5,
    0x04, 0xd9, 0x3e, 0x5c, 0xaf, 0x7b, 0x5e, 0x51, 0x9f, 0x67, 0xa4, 0x0a, 0xbf, 0x02, 0x1c, 0x17,
    0x63, 0x37, 0x62, 0x85, 0x08, 0x5d, 0x8f, 0xe7, 0x85, 0x37, 0x67, 0xcd, 0x91, 0xd2, 0xde, 0xd8,
    0x73, 0x6f, 0x82, 0xb5, 0xa6, 0xa7, 0xd6, 0xe3, 0x6d, 0x8b, 0x51, 0x3d, 0xb4, 0xff, 0x9e, 0x22,
    0xf3, 0x6b, 0x56, 0xc7, 0xd9, 0xb3, 0x10, 0x9c, 0x4e, 0x4d, 0x02, 0xe9, 0xd2, 0xb7, 0x72, 0xb2,
    0xe7, 0xc9, 0x73, 0xf2, 0x8b, 0xa3, 0x65, 0xf7, 0x0a, 0x66, 0xa9, 0x2b, 0xa7, 0xef, 0x3b, 0xf6,
    0x09, 0xd6, 0x7c, 0x7a, 0xde, 0x39, 0x58, 0x91, 0xfd, 0xd1, 0x06, 0x0c, 0x2d, 0x76, 0xb0, 0xc0,
};

// The hash's starting state, one lane per state lane, before any input block is absorbed.
alignas(16) const std::uint8_t AES_HASH_1R_STATE[64] = {
    0x0d, 0x2c, 0xb5, 0x92, 0xde, 0x56, 0xa8, 0x9f, 0x47, 0xdb, 0x82, 0xcc, 0xad, 0x3a, 0x98, 0xd7,
    0x6e, 0x99, 0x8d, 0x33, 0x98, 0xb7, 0xc7, 0x15, 0x5a, 0x12, 0x9e, 0xf5, 0x57, 0x80, 0xe7, 0xac,
    0x17, 0x00, 0x77, 0x6a, 0xd0, 0xc7, 0x62, 0xae, 0x6b, 0x50, 0x79, 0x50, 0xe4, 0x7c, 0xa0, 0xe8,
    0x0c, 0x24, 0x0a, 0x63, 0x8d, 0x82, 0xad, 0x07, 0x05, 0x00, 0xa1, 0x79, 0x48, 0x49, 0x99, 0x7e,
};

// Two finishing round keys; hash_finish applies the first to all four lanes, then the second.
alignas(16) const std::uint8_t AES_HASH_1R_XKEYS[32] = {
    0x89, 0x83, 0xfa, 0xf6, 0x9f, 0x94, 0x24, 0x8b, 0xbf, 0x56, 0xdc, 0x90, 0x01, 0x02, 0x89, 0x06,
    0xd1, 0x63, 0xb2, 0x61, 0x3c, 0xe0, 0xf4, 0x51, 0xc6, 0x43, 0x10, 0xee, 0x9b, 0xf9, 0x18, 0xed,
};

namespace {

// GF(2^8) arithmetic modulo x^8 + x^4 + x^3 + x + 1, for building the tables at
// compile time straight from the FIPS 197 definitions.
constexpr std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
    // Shift-and-add: each set bit of b adds the current a, and a is doubled each step, folding the
    // lost top bit back in as 0x1b. gf_mul(0x80, 2) skips bit 0, doubles a to 0x00 ^ 0x1b, then
    // adds it on bit 1, giving 0x1b.
    std::uint8_t product = 0;
    while (b != 0) {
        if (b & 1) product ^= a;
        a = static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
        b >>= 1;
    }
    return product;
}

constexpr std::uint8_t gf_inverse(std::uint8_t a) {
    // Zero has no inverse; it maps to zero, as the S-box definition requires.
    if (a == 0) return 0;
    std::uint8_t result = 1;  // a^254
    // The nonzero elements form a group of 255, so a^255 = 1 and a^254 is the inverse; 254 plain
    // multiplications are slow but only run at compile time.
    for (int i = 0; i < 254; ++i) result = gf_mul(result, a);
    return result;
}

constexpr std::uint8_t rotl8(std::uint8_t x, int n) {
    return static_cast<std::uint8_t>((x << n) | (x >> (8 - n)));
}

struct SBoxes {
    std::uint8_t forward[256];
    std::uint8_t inverse[256];
};

constexpr SBoxes make_sboxes() {
    SBoxes boxes{};
    for (int x = 0; x < 256; ++x) {
        const std::uint8_t b = gf_inverse(static_cast<std::uint8_t>(x));
        // The FIPS 197 affine transform of the inverse. For x = 0, b = 0 and s = 0x63, which the
        // first static_assert checks.
        const std::uint8_t s = b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63;
        boxes.forward[x] = s;
        // The inverse box is filled by inverting the forward one; this covers every entry only
        // because the forward box is a permutation.
        boxes.inverse[s] = static_cast<std::uint8_t>(x);
    }
    return boxes;
}

constexpr SBoxes SBOX = make_sboxes();
// Known S-box values checked at compile time, so an error in gf_mul, gf_inverse or the affine step
// fails the build rather than the hashes.
static_assert(SBOX.forward[0x00] == 0x63 && SBOX.forward[0x53] == 0xed);
static_assert(SBOX.inverse[0x63] == 0x00 && SBOX.inverse[0xed] == 0x53);

// Entry x of table 0 is the column (m0, m1, m2, m3) * S[x] as a little-endian word;
// table k is table 0 rotated left by 8k bits.
constexpr SoftAesTables make_tables(const std::uint8_t (&sbox)[256], const std::uint8_t (&m)[4]) {
    SoftAesTables tables{};
    for (int x = 0; x < 256; ++x) {
        const std::uint8_t s = sbox[x];
        // Byte r of the word is m[r] times S[x]. For encryption and x = 0 (S = 0x63): 2·0x63 =
        // 0xc6, 3·0x63 = 0xc6 ^ 0x63 = 0xa5, so the word is 0xa56363c6.
        const std::uint32_t word = static_cast<std::uint32_t>(gf_mul(s, m[0])) |
                                   static_cast<std::uint32_t>(gf_mul(s, m[1])) << 8 |
                                   static_cast<std::uint32_t>(gf_mul(s, m[2])) << 16 |
                                   static_cast<std::uint32_t>(gf_mul(s, m[3])) << 24;
        for (int k = 0; k < 4; ++k) {
            // Table 0 is taken as is because shifting a 32-bit word right by 32 is undefined.
            tables.table[k][x] = k == 0 ? word : (word << (8 * k)) | (word >> (32 - 8 * k));
        }
    }
    return tables;
}

// First columns of the MixColumns and InvMixColumns matrices, read top to bottom.
constexpr std::uint8_t ENCRYPT_COLUMN[4] = {2, 1, 1, 3};
constexpr std::uint8_t DECRYPT_COLUMN[4] = {14, 9, 13, 11};

}  // namespace

// constinit makes the tables constant-initialized, so they are ready before any dynamic
// initializer can run a table round.
constinit const SoftAesTables soft_aes_encryption_tables = make_tables(SBOX.forward, ENCRYPT_COLUMN);
constinit const SoftAesTables soft_aes_decryption_tables = make_tables(SBOX.inverse, DECRYPT_COLUMN);

namespace {

// One lane as four little-endian column words.
struct Lane {
    std::uint32_t w[4];
};

[[gnu::always_inline]] inline Lane load_lane(const void* p) {
    Lane lane;
    // memcpy lets the lane come from any address, aligned or not.
    std::memcpy(lane.w, p, 16);
    return lane;
}

[[gnu::always_inline]] inline std::uint8_t byte_of(const Lane& lane, int i) {
    // State byte i is row i % 4 of column i / 4, and a little-endian word keeps row r in bits 8r
    // to 8r+7; byte 6 is bits 16 to 23 of word 1.
    return static_cast<std::uint8_t>(lane.w[i / 4] >> (8 * (i % 4)));
}

// Output column j takes row r from column j + r (ShiftRows) or j - r (InvShiftRows).
template <AesRound Round>
[[gnu::always_inline]] inline Lane round_of(const Lane& s, const Lane& key) {
    constexpr const SoftAesTables& t =
        Round == AesRound::Encrypt ? soft_aes_encryption_tables : soft_aes_decryption_tables;
    // 3 is -1 modulo 4. For output column 0, encryption takes rows 1, 2, 3 from columns 1, 2, 3,
    // and decryption from columns 3, 2, 1.
    constexpr int shift = Round == AesRound::Encrypt ? 1 : 3;
    Lane out;
    for (int j = 0; j < 4; ++j) {
        // The round key is XORed in after SubBytes, ShiftRows and MixColumns, as AESENC and AESDEC
        // do, so the tables fold three steps into one lookup per byte.
        out.w[j] = key.w[j] ^ t.table[0][byte_of(s, 4 * j)] ^
                   t.table[1][byte_of(s, 4 * ((j + shift) % 4) + 1)] ^
                   t.table[2][byte_of(s, 4 * ((j + 2 * shift) % 4) + 2)] ^
                   t.table[3][byte_of(s, 4 * ((j + 3 * shift) % 4) + 3)];
    }
    return out;
}

[[gnu::always_inline]] inline Lane enc(const Lane& s, const Lane& key) {
    return round_of<AesRound::Encrypt>(s, key);
}

[[gnu::always_inline]] inline Lane dec(const Lane& s, const Lane& key) {
    return round_of<AesRound::Decrypt>(s, key);
}

struct Block {
    Lane lane[4];
};

[[gnu::always_inline]] inline Block load_block(const void* p) {
    Block b;
    std::memcpy(b.lane, p, 64);
    return b;
}

[[gnu::always_inline]] inline void store_block(void* p, const Block& b) {
    std::memcpy(p, b.lane, 64);
}

// One AesHash1R step: the block's lanes are the round keys.
[[gnu::always_inline]] inline void hash_absorb(Block& h, const Block& in) {
    // Lanes 0 and 2 encrypt and lanes 1 and 3 decrypt, with the input block as round keys, so the
    // data enters only through the keys.
    h.lane[0] = enc(h.lane[0], in.lane[0]);
    h.lane[1] = dec(h.lane[1], in.lane[1]);
    h.lane[2] = enc(h.lane[2], in.lane[2]);
    h.lane[3] = dec(h.lane[3], in.lane[3]);
}

[[gnu::always_inline]] inline void hash_finish(Block& h) {
    for (int k = 0; k < 2; ++k) {
        const Lane x = load_lane(AES_HASH_1R_XKEYS + 16 * k);
        h.lane[0] = enc(h.lane[0], x);
        h.lane[1] = dec(h.lane[1], x);
        h.lane[2] = enc(h.lane[2], x);
        h.lane[3] = dec(h.lane[3], x);
    }
}

// The opposite pattern to hashing: lanes 0 and 2 decrypt, lanes 1 and 3 encrypt.
[[gnu::always_inline]] inline void generator_1r_step(Block& g, const Block& keys) {
    g.lane[0] = dec(g.lane[0], keys.lane[0]);
    g.lane[1] = enc(g.lane[1], keys.lane[1]);
    g.lane[2] = dec(g.lane[2], keys.lane[2]);
    g.lane[3] = enc(g.lane[3], keys.lane[3]);
}

}  // namespace

__m128i soft_aes_round(AesRound round, __m128i state, __m128i key) {
    // Aligned because _mm_store_si128 and _mm_load_si128 require 16-byte aligned addresses.
    alignas(16) Lane s, k;
    _mm_store_si128(reinterpret_cast<__m128i*>(s.w), state);
    _mm_store_si128(reinterpret_cast<__m128i*>(k.w), key);
    alignas(16) Lane out = round == AesRound::Encrypt ? enc(s, k) : dec(s, k);
    return _mm_load_si128(reinterpret_cast<const __m128i*>(out.w));
}

void aes_hash_1r_soft(const void* input, std::size_t input_size, void* hash) {
    Block h = load_block(AES_HASH_1R_STATE);
    const auto* in = static_cast<const std::uint8_t*>(input);
    // Reads whole 64-byte blocks, so input_size must be a multiple of 64; with zero, the hash is
    // just the finished initial state.
    for (std::size_t offset = 0; offset < input_size; offset += 64) {
        hash_absorb(h, load_block(in + offset));
    }
    hash_finish(h);
    store_block(hash, h);
}

void aes_generator_1r_soft(void* state, std::size_t output_size, void* output) {
    const Block keys = load_block(AES_GENERATOR_1R_KEYS);
    Block g = load_block(state);
    auto* out = static_cast<std::uint8_t*>(output);
    // The state is stepped before each store, so even the first output block differs from the
    // incoming state.
    for (std::size_t offset = 0; offset < output_size; offset += 64) {
        generator_1r_step(g, keys);
        store_block(out + offset, g);
    }
    // Written back so that the next call continues the same stream.
    store_block(state, g);
}

void aes_generator_4r_soft(const void* state, std::size_t output_size, void* output) {
    Lane keys[8];
    for (int i = 0; i < 8; ++i) keys[i] = load_lane(AES_GENERATOR_4R_KEYS + 16 * i);
    // A local copy: the caller's state is never written, so equal states give equal output.
    Block g = load_block(state);
    auto* out = static_cast<std::uint8_t*>(output);
    for (std::size_t offset = 0; offset < output_size; offset += 64) {
        for (int r = 0; r < 4; ++r) {
            g.lane[0] = dec(g.lane[0], keys[r]);
            g.lane[1] = enc(g.lane[1], keys[r]);
            g.lane[2] = dec(g.lane[2], keys[4 + r]);
            g.lane[3] = enc(g.lane[3], keys[4 + r]);
        }
        store_block(out + offset, g);
    }
}

void aes_hash_and_fill_1r_soft(void* scratchpad, std::size_t size, void* hash, void* fill_state) {
    const Block keys = load_block(AES_GENERATOR_1R_KEYS);
    Block h = load_block(AES_HASH_1R_STATE);
    Block g = load_block(fill_state);
    auto* pad = static_cast<std::uint8_t*>(scratchpad);
    // Prefetches are only hints, and ahead always stays inside the scratchpad: offset + 4096 <
    // size in the first stretch and offset - first_stretch < size in the last.
    constexpr std::size_t prefetch_distance = 4096;
    // Blocks before the last 4096 bytes prefetch 4096 bytes ahead; the last stretch
    // prefetches from the start again, for the next pass over the scratchpad.
    const std::size_t first_stretch = size > prefetch_distance ? size - prefetch_distance : 0;
    for (std::size_t offset = 0; offset < size; offset += 64) {
        // With size 2097152, first_stretch is 2093056, so the block at 2093056 prefetches offset
        // 0; when size is at most 4096, each block prefetches itself.
        const std::size_t ahead = offset < first_stretch ? offset + prefetch_distance
                                                         : offset - first_stretch;
        _mm_prefetch(reinterpret_cast<const char*>(pad + ahead), _MM_HINT_T0);
        // Absorbing before the store hashes the block's old content; in the other order the hash
        // would take in the new fill.
        hash_absorb(h, load_block(pad + offset));
        generator_1r_step(g, keys);
        store_block(pad + offset, g);
    }
    // fill_state advances by one generator step per 64-byte block of the pass.
    store_block(fill_state, g);
    hash_finish(h);
    store_block(hash, h);
}

}  // namespace randomx
