// The deterministic byte source from which superscalar programs are drawn: 64 bytes
// of data, refilled with Blake2b-512 of themselves whenever a read would run past
// their end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace randomx {

class Blake2Generator {
public:
    static constexpr std::size_t DATA_SIZE = 64;
    static constexpr std::size_t MAX_SEED_SIZE = 60;

    // Uses the first 60 bytes of the seed at most; the nonce fills bytes 60..63.
    Blake2Generator(const void* seed, std::size_t seed_size, std::uint32_t nonce = 0);

    std::uint8_t next_byte();
    // The 1 to 3 bytes left before a refill are skipped.
    std::uint32_t next_u32();

private:
    void refill_for(std::size_t bytes);

    std::uint8_t data_[DATA_SIZE];
    std::size_t index_;
};

}  // namespace randomx
