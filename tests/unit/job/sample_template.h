// A small, self-consistent block template for the job tests.
#pragma once

#include <cstdint>
#include <vector>

#include "job/header.h"
#include "node/records.h"

namespace qb::testing {

// Byte i is first + i modulo 256, so filled(0x10) runs 10, 11, …, 2f.
inline Bytes32 filled(std::uint8_t first) {
    Bytes32 bytes{};
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

// Two transactions; root, target and times consistent, on every network.
inline BlockTemplate sample_template(std::size_t transaction_count = 2) {
    BlockTemplate t;
    t.version = 0x20000004;
    t.previousblockhash = filled(0x10);
    t.blockcommitmentshash = filled(0x50);
    // The coinbase has five data bytes and the hash filled(0x90).
    t.coinbasetxn = {{0x01, 0x02, 0x03, 0x04, 0x05}, filled(0x90)};
    for (std::size_t i = 0; i < transaction_count; ++i) {
        TransactionTemplate tx;
        // Lengths cycle through 3..7 bytes, and the fill byte 0xa0 + i wraps modulo 256.
        tx.data.assign(3 + i % 5, static_cast<std::uint8_t>(0xa0 + i));
        tx.hash = filled(static_cast<std::uint8_t>(0xb0 + i));
        // filled(0xb0 + i) repeats every 256 transactions, so byte 31 holds the high byte of i to
        // keep hashes distinct in large templates.
        tx.hash[31] = static_cast<std::uint8_t>(i >> 8);
        t.transactions.push_back(tx);
    }
    // The root is computed from the template's own leaves, so the root check in validation passes.
    t.defaultroots.merkleroot = merkle_root(merkle_leaves(t));
    t.bits = 0x1f07ffff;
    // This is the expansion of bits 0x1f07ffff: mantissa 0x07ffff shifted left by 8 × (0x1f − 3) =
    // 224 bits.
    t.target = U256(0x7ffff) << 224;
    t.mintime = 1000;
    t.curtime = 1500;
    t.maxtime = 2000;
    t.height = 5000;
    t.sizelimit = 2'000'000;
    return t;
}

}  // namespace qb::testing
