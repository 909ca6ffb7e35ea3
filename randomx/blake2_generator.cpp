/*
 * Deterministic byte stream: seed and nonce only prime the 64-byte buffer, which is hashed before
 * the first read because index_ starts at DATA_SIZE; each read consumes bytes, rehashing in place
 * when a request would overflow.
 */
#include "randomx/blake2_generator.h"

#include <algorithm>
#include <cstring>

#include "randomx/blake2b.h"

namespace randomx {

Blake2Generator::Blake2Generator(const void* seed, std::size_t seed_size, std::uint32_t nonce)
    : data_{}, index_(DATA_SIZE) {
    if (seed_size > 0) std::memcpy(data_, seed, std::min(seed_size, MAX_SEED_SIZE));
    for (int i = 0; i < 4; ++i) data_[MAX_SEED_SIZE + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
}

void Blake2Generator::refill_for(std::size_t bytes) {
    // Example: index_ 62 and a 4-byte read gives 66 > 64, so the buffer is rehashed.
    if (index_ + bytes > DATA_SIZE) {
        blake2b_hash(data_, DATA_SIZE, data_, DATA_SIZE);
        index_ = 0;
    }
}

std::uint8_t Blake2Generator::next_byte() {
    refill_for(1);
    return data_[index_++];
}

std::uint32_t Blake2Generator::next_u32() {
    refill_for(4);
    std::uint32_t value;
    std::memcpy(&value, data_ + index_, 4);
    index_ += 4;
    return value;
}

}  // namespace randomx
