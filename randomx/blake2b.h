// Blake2b (RFC 7693): one-shot and streaming forms, plus the variable-length H' of
// Argon2 (RFC 9106). Every entry point returns 0, or a negative value on a bad
// argument, in which case nothing is written to the output.
#pragma once

#include <cstddef>
#include <cstdint>

namespace randomx {

inline constexpr std::size_t BLAKE2B_BLOCK_BYTES = 128;
inline constexpr std::size_t BLAKE2B_OUT_BYTES = 64;
inline constexpr std::size_t BLAKE2B_KEY_BYTES = 64;

// The state of one streaming computation.
struct Blake2bState {
    std::uint64_t h[8];        // chaining value
    std::uint64_t t[2];        // 128-bit count of compressed input bytes
    std::uint64_t f[2];        // f[0] all ones once finished (or after a failed start)
    std::uint8_t buf[BLAKE2B_BLOCK_BYTES];
    std::uint32_t buflen;      // 0..128
    std::uint32_t outlen;      // 1..64
    std::uint8_t last_node;    // always clear: no tree hashing
};

// Hashes `in` into `outlen` (1..64) bytes; a key of 1..64 bytes selects keyed mode.
// `in` and `key` may be null only with a zero length.
int blake2b_hash(void* out, std::size_t outlen, const void* in, std::size_t inlen,
                 const void* key = nullptr, std::size_t keylen = 0);

// Streaming: begin, add any number of times, end once. The last block, even a full
// one, is compressed only by blake2b_end.
int blake2b_begin(Blake2bState* state, std::size_t outlen);
int blake2b_add(Blake2bState* state, const void* in, std::size_t inlen);
int blake2b_end(Blake2bState* state, void* out, std::size_t outlen);

// H' of RFC 9106: any output length up to 2^32 - 1 bytes.
int blake2b_long(void* out, std::size_t outlen, const void* in, std::size_t inlen);

}  // namespace randomx
