/*
 * Fills buffers from getrandom, hands that randomness out in pieces from a 240-byte pool, and
 * computes SipHash-2-4 under a 16-byte key drawn once per process; keyed_hash in the header joins
 * the last two for hashing peer-chosen map keys.
 */
#include "stratum/random.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <sys/random.h>

namespace qb {

// getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop asks for
// the remainder and retries on EINTR.
void system_random(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
}

RandomPool::RandomPool(RandomPool&& other) noexcept : block_(other.block_), used_(other.used_) { other.use_up(); }

RandomPool& RandomPool::operator=(RandomPool&& other) noexcept {
    if (this != &other) {
        block_ = other.block_;
        used_ = other.used_;
        other.use_up();
    }
    return *this;
}

void RandomPool::use_up() noexcept {
    block_.fill(0);
    used_ = BLOCK;
}

void RandomPool::take(std::span<std::uint8_t> out) {
    if (out.size() > BLOCK) throw std::length_error("RandomPool::take asks more than a block");
    // A piece that does not fit in the rest comes from a wholly new block and the leftover is
    // discarded; e.g. with used_ 230, a 16-byte take refills, copies bytes 0..15 and sets used_ to
    // 16. A fresh pool starts at used_ == BLOCK, so its first non-empty take refills.
    if (BLOCK - used_ < out.size()) {
        system_random(block_);
        used_ = 0;
    }
    std::copy_n(block_.begin() + static_cast<std::ptrdiff_t>(used_), out.size(), out.begin());
    // What was handed out is not kept.
    std::fill_n(block_.begin() + static_cast<std::ptrdiff_t>(used_), out.size(), std::uint8_t{0});
    used_ += out.size();
}

namespace {

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
        v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
    }
    void absorb(std::uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

std::uint64_t read_le64(const std::uint8_t* p, std::size_t n) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) value |= std::uint64_t{p[i]} << (8 * i);
    return value;
}

}  // namespace

std::uint64_t siphash24(const SipKey& key, std::span<const std::uint8_t> data) {
    SipState s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL, key[0] ^ 0x6c7967656e657261ULL,
               key[1] ^ 0x7465646279746573ULL};
    // The last word carries the 0..7 tail bytes low and the length mod 256 in its top byte, so a
    // 5-byte input gives one word of 5 << 56 with the five bytes below.
    const std::size_t whole = data.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) s.absorb(read_le64(data.data() + i, 8));
    const std::uint64_t last =
        (std::uint64_t{data.size() & 0xFF} << 56) | read_le64(data.data() + whole, data.size() - whole);
    s.absorb(last);
    // Two rounds per absorbed word and four here are the 2 and 4 of SipHash-2-4.
    s.v2 ^= 0xFF;
    for (int i = 0; i < 4; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

const SipKey& process_hash_key() {
    // A function-local static is initialized once even under concurrent first calls, so every hash
    // in the process uses the same key.
    static const SipKey key = [] {
        const auto bytes = system_random_bytes<16>();
        return SipKey{read_le64(bytes.data(), 8), read_le64(bytes.data() + 8, 8)};
    }();
    return key;
}

}  // namespace qb
