// System randomness for session ids, tags and job bytes, and randomly keyed hashing for
// maps whose keys peers choose (so that no peer can aim at one bucket).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qb {

// Fills `out` from the kernel's generator (getrandom); throws std::system_error only
// when the kernel cannot give randomness at all.
void system_random(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> system_random_bytes() {
    std::array<std::uint8_t, N> bytes{};
    system_random(bytes);
    return bytes;
}

// System randomness drawn a block at a time and handed out in small pieces: one
// getrandom call per dozen jobs, where one per job costs more than cutting the job.
class RandomPool {
public:
    RandomPool() = default;
    // A copy would hand out the same bytes twice. What moves out leaves the source used
    // up, so that its next piece comes from a fresh block.
    RandomPool(const RandomPool&) = delete;
    RandomPool& operator=(const RandomPool&) = delete;
    RandomPool(RandomPool&& other) noexcept;
    RandomPool& operator=(RandomPool&& other) noexcept;
    ~RandomPool() = default;

    // Fills `out` (at most BLOCK bytes) with bytes nobody was given before.
    void take(std::span<std::uint8_t> out);

    static constexpr std::size_t BLOCK = 240;

private:
    void use_up() noexcept;

    std::array<std::uint8_t, BLOCK> block_{};
    std::size_t used_ = BLOCK;
};

using SipKey = std::array<std::uint64_t, 2>;

// SipHash-2-4 of `data` under `key`.
std::uint64_t siphash24(const SipKey& key, std::span<const std::uint8_t> data);

// The key of this process, drawn once from system randomness.
const SipKey& process_hash_key();

// SipHash-2-4 under the process key.
inline std::uint64_t keyed_hash(std::span<const std::uint8_t> data) { return siphash24(process_hash_key(), data); }

struct NonceHash {
    std::size_t operator()(std::uint32_t nonce) const {
        const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(nonce), static_cast<std::uint8_t>(nonce >> 8),
                                                static_cast<std::uint8_t>(nonce >> 16),
                                                static_cast<std::uint8_t>(nonce >> 24)};
        return static_cast<std::size_t>(keyed_hash(bytes));
    }
};

}  // namespace qb
