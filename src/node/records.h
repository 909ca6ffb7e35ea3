// The node's records (getblocktemplate, getblockchaininfo, getblockhash) and their
// decoders from parsed JSON. Hashes are held in internal order (the node's display
// text reversed); seedhash is kept as the node gives it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/u256.h"

namespace qb {

struct TransactionTemplate {
    std::vector<std::uint8_t> data;
    Bytes32 hash{};  // internal order

    bool operator==(const TransactionTemplate&) const = default;
};

struct DefaultRoots {
    Bytes32 merkleroot{};  // internal order

    bool operator==(const DefaultRoots&) const = default;
};

struct BlockTemplate {
    std::uint32_t version = 0;
    Bytes32 previousblockhash{};     // internal order
    Bytes32 blockcommitmentshash{};  // internal order
    DefaultRoots defaultroots;
    std::vector<TransactionTemplate> transactions;
    TransactionTemplate coinbasetxn;
    std::optional<std::string> longpollid;
    U256 target;
    std::uint32_t mintime = 0;
    std::uint32_t curtime = 0;
    std::uint32_t maxtime = 0;
    std::uint32_t bits = 0;
    std::uint32_t height = 0;
    std::uint64_t sizelimit = 0;
    std::optional<bool> submitold;
    std::optional<Bytes32> seedhash;  // as the node states it, not reversed
    std::optional<std::uint32_t> seedheight;
    std::optional<std::string> algo;

    bool operator==(const BlockTemplate&) const = default;
};

struct BlockchainInfo {
    std::string chain;
    std::uint32_t blocks = 0;
    std::optional<std::uint32_t> estimatedheight;

    bool operator==(const BlockchainInfo&) const = default;
};

// A decoding failure: one fixed text in the JSON decoder's wording.
struct DecodeError {
    std::string message;

    std::string text() const { return message; }
    bool operator==(const DecodeError&) const = default;
};

template <typename T>
using Decoded = std::expected<T, DecodeError>;

Decoded<BlockTemplate> block_template_from_json(const nlohmann::json& value);
Decoded<TransactionTemplate> transaction_template_from_json(const nlohmann::json& value);
Decoded<DefaultRoots> default_roots_from_json(const nlohmann::json& value);
Decoded<BlockchainInfo> blockchain_info_from_json(const nlohmann::json& value);
Decoded<std::vector<TransactionTemplate>> transactions_from_json(const nlohmann::json& value);

// 64 hex digits in display order, held reversed (hash fields, the getblockhash result).
Decoded<Bytes32> hash_from_display_hex(const nlohmann::json& value);
// seedhash: null is empty; otherwise 64 hex digits kept in the given order.
Decoded<std::optional<Bytes32>> seed_hash_from_hex(const nlohmann::json& value);
// 64 hex digits, big-endian.
Decoded<U256> target_from_hex(const nlohmann::json& value);
// 8 hex digits, big-endian.
Decoded<std::uint32_t> bits_from_hex(const nlohmann::json& value);
// Any even number of hex digits.
Decoded<std::vector<std::uint8_t>> bytes_from_hex(const nlohmann::json& value);
Decoded<std::uint32_t> u32_from_json(const nlohmann::json& value);
Decoded<std::uint64_t> u64_from_json(const nlohmann::json& value);

}  // namespace qb
