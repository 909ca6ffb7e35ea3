// The 140-byte header blob, double SHA-256, merkle root, block hash and block bytes,
// CompactSize, and the display form of hashes. All pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/u256.h"
#include "job/template_error.h"
#include "node/records.h"

namespace qb {

// Numbers little-endian, hashes in internal order. The stratum job blob and the first
// 140 bytes of every block.
struct HeaderBlob {
    static constexpr std::size_t SIZE = 140;
    static constexpr std::size_t VERSION = 0;
    static constexpr std::size_t PREVIOUS_BLOCK_HASH = 4;
    static constexpr std::size_t MERKLE_ROOT = 36;
    static constexpr std::size_t BLOCK_COMMITMENTS_HASH = 68;
    static constexpr std::size_t TIME = 100;
    static constexpr std::size_t BITS = 104;
    static constexpr std::size_t NONCE = 108;
    static constexpr std::size_t NONCE_TAIL = 112;  // session tag, job counter, random bytes
    static constexpr std::size_t SESSION_TAG = 112;
    static constexpr std::size_t JOB_COUNTER = 116;
    static constexpr std::size_t RANDOM_BYTES = 120;
    static constexpr std::size_t NONCE_TAIL_SIZE = SIZE - NONCE_TAIL;

    std::array<std::uint8_t, SIZE> bytes{};

    // Writes a miner's nonce, little-endian, into the nonce slot.
    void set_nonce(std::uint32_t nonce);

    bool operator==(const HeaderBlob&) const = default;
};

using NonceTail = std::array<std::uint8_t, HeaderBlob::NONCE_TAIL_SIZE>;

// The time is curtime clamped into [mintime, maxtime]; the nonce slot is zero.
std::expected<HeaderBlob, TemplateError> header_blob(const BlockTemplate& block_template,
                                                     const NonceTail& nonce_tail);
// Passes a blob whose nonce slot is zero.
std::expected<HeaderBlob, TemplateError> check_nonce_slot(const HeaderBlob& blob);

Bytes32 sha256d(std::span<const std::uint8_t> bytes);
// sha256d over the blob and one zero byte: the block's first 141 bytes.
Bytes32 block_hash(const HeaderBlob& blob);
// Bitcoin-style tree: no leaves give zeros, one leaf is the root unhashed, an odd level
// repeats its last hash.
Bytes32 merkle_root(std::span<const Bytes32> leaves);
// The coinbase hash, then every transaction's hash in template order.
std::vector<Bytes32> merkle_leaves(const BlockTemplate& block_template);

std::uint64_t block_size(const BlockTemplate& block_template);
std::vector<std::uint8_t> assemble_block(const HeaderBlob& blob, const BlockTemplate& block_template);
void write_compact_size(std::vector<std::uint8_t>& out, std::uint64_t count);
std::size_t compact_size_length(std::uint64_t count);

Bytes32 reverse_hash(const Bytes32& hash);
std::string block_hash_hex(const Bytes32& hash);

}  // namespace qb
