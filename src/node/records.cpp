/*
 * Decodes the node's parsed JSON into records through per-record tables of field rules. Each rule
 * pairs a key and a required flag with a function that decodes the member and stores it into the
 * record. decode_record walks the object's members, dispatches each member to its rule, and then
 * checks that the required fields are present. Leaf decoders for hex, hashes and integers report
 * failures as DecodeError, using fixed "invalid type" / "invalid value" wording. Hash fields are
 * reversed from display order, while seedhash and target are not.
 */
#include "node/records.h"

#include <array>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "base/json_text.h"
#include "base/utf8.h"

namespace qb {
namespace {

using nlohmann::json;

// Every decoder failure goes through here, so each error is one DecodeError holding a single
// message.
std::unexpected<DecodeError> fail(std::string message) { return std::unexpected(DecodeError{std::move(message)}); }

void escape_code_point(std::string& out, unsigned code_point) {
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code_point);
}

// One byte of a hex text shown as a quoted character; bytes above 0x7f are shown as the
// code point of the same number.
std::string quoted_char(unsigned char c) {
    std::string out = "'";
    switch (c) {
        case '\'': out += "\\'"; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            // Control bytes, DEL, the 0x80–0xa0 range and 0xad are escaped rather than shown as
            // characters.
            if (c < 0x20 || (c >= 0x7f && c <= 0xa0) || c == 0xad) {
                escape_code_point(out, c);
            } else {
                utf8::append(out, c);
            }
    }
    out += '\'';
    return out;
}

// Used when the JSON kind is wrong, e.g. a number where a string is expected.
std::unexpected<DecodeError> invalid_type(const json& value, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", json_text::describe(value), expected));
}

// Used when the kind is right but the value is out of range, e.g. -1 for a u32.
std::unexpected<DecodeError> invalid_value(const json& value, std::string_view expected) {
    return fail(fmt::format("invalid value: {}, expected {}", json_text::describe(value), expected));
}

// Hex text of any even length; `required_length` bytes when given.
Decoded<std::vector<std::uint8_t>> hex_field(const json& value, std::optional<std::size_t> required_length) {
    // Odd length is reported before bad characters. For a bad character, the failing byte of the
    // text at the reported position is quoted.
    if (!value.is_string()) return invalid_type(value, "a string");
    const std::string& text = value.get_ref<const std::string&>();
    auto bytes = hex_bytes(text);
    if (!bytes) {
        if (bytes.error().kind == HexFault::Kind::OddLength) return fail("Odd number of digits");
        const std::size_t at = bytes.error().position;
        return fail(fmt::format("Invalid character {} at position {}", quoted_char(text[at]), at));
    }
    // The length is checked only after the hex has decoded, e.g. 62 digits give 31 bytes and fail
    // with "expected 32 bytes".
    if (required_length && bytes->size() != *required_length)
        return fail(fmt::format("expected {} bytes, got {}", *required_length, utf8::quoted(text)));
    return std::move(*bytes);
}

Decoded<Bytes32> decode_32(const json& value) {
    // After this succeeds there are exactly 32 bytes, so the copy fills out completely.
    auto bytes = hex_field(value, 32);
    if (!bytes) return std::unexpected(bytes.error());
    Bytes32 out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

Decoded<std::uint64_t> unsigned_from_json(const json& value, std::uint64_t max, std::string_view expected) {
    // The JSON value may hold a non-negative integer as either unsigned or signed, so both are
    // accepted. Floats fail both tests and give invalid type, e.g. 1.5; 4294967296 against the u32
    // limit gives invalid value.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > max) return invalid_value(value, expected);
        return n;
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        // The sign is tested before the cast, so a negative number cannot wrap into a large
        // unsigned value.
        if (n < 0 || static_cast<std::uint64_t>(n) > max) return invalid_value(value, expected);
        return static_cast<std::uint64_t>(n);
    }
    return invalid_type(value, expected);
}

Decoded<std::string> text_from_json(const json& value) {
    if (!value.is_string()) return invalid_type(value, "a string");
    return value.get<std::string>();
}

Decoded<bool> bool_from_json(const json& value) {
    if (!value.is_boolean()) return invalid_type(value, "a boolean");
    return value.get<bool>();
}

// Null is empty; anything else goes through the field's decoder.
template <typename T>
Decoded<std::optional<T>> optional_from_json(const json& value, Decoded<T> (*decode)(const json&)) {
    // A missing optional member never reaches this function; it keeps the record's default, which
    // is also empty.
    if (value.is_null()) return std::optional<T>{};
    auto decoded = decode(value);
    if (!decoded) return std::unexpected(decoded.error());
    return std::optional<T>{std::move(*decoded)};
}

// The field is assigned only on success; on failure it keeps its default and the error is passed
// up.
template <typename T>
Decoded<void> store(Decoded<T> decoded, T& out) {
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    out = std::move(*decoded);
    return {};
}

// The decode pointer receives the whole record so one signature serves fields of any type; the
// captureless lambdas in the tables convert to it.
template <typename Record>
struct FieldRule {
    std::string_view key;
    bool required;
    Decoded<void> (*decode)(const json&, Record&);
};

// Members in key byte order (the object is a sorted map), unknown keys dropped, then the
// required fields checked in field order.
template <typename Record, std::size_t N>
Decoded<Record> decode_record(const json& value, std::string_view record_name,
                              const std::array<FieldRule<Record>, N>& rules) {
    // The record name fills the message, e.g. "invalid type: ..., expected struct BlockTemplate".
    if (!value.is_object()) return invalid_type(value, record_name);
    Record record{};
    std::array<bool, N> present{};
    for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
        for (std::size_t i = 0; i < N; ++i) {
            // A linear search over the rules; a key that matches no rule is skipped.
            if (rules[i].key != key) continue;
            // The first member, in key order, whose decoding fails stops the decode, so a bad
            // value is reported ahead of any missing field.
            if (auto stored = rules[i].decode(member, record); !stored)
                return std::unexpected(std::move(stored.error()));
            present[i] = true;
            break;
        }
    }
    // Missing fields are checked in table order, and only the first one is reported.
    for (std::size_t i = 0; i < N; ++i)
        if (rules[i].required && !present[i]) return fail(fmt::format("missing field `{}`", rules[i].key));
    return record;
}

// These give optional_from_json a plain function pointer for each optional field type.
Decoded<std::string> text_decoder(const json& v) { return text_from_json(v); }
Decoded<bool> bool_decoder(const json& v) { return bool_from_json(v); }
Decoded<std::uint32_t> u32_decoder(const json& v) { return u32_from_json(v); }

// The order of rules in each table is the order in which missing fields are reported.
const std::array<FieldRule<TransactionTemplate>, 2> TRANSACTION_RULES{{
    {"data", true, [](const json& v, TransactionTemplate& r) { return store(bytes_from_hex(v), r.data); }},
    {"hash", true, [](const json& v, TransactionTemplate& r) { return store(hash_from_display_hex(v), r.hash); }},
}};

const std::array<FieldRule<DefaultRoots>, 1> DEFAULT_ROOTS_RULES{{
    {"merkleroot", true, [](const json& v, DefaultRoots& r) { return store(hash_from_display_hex(v), r.merkleroot); }},
}};

const std::array<FieldRule<BlockchainInfo>, 3> BLOCKCHAIN_INFO_RULES{{
    {"chain", true, [](const json& v, BlockchainInfo& r) { return store(text_from_json(v), r.chain); }},
    {"blocks", true, [](const json& v, BlockchainInfo& r) { return store(u32_from_json(v), r.blocks); }},
    {"estimatedheight", false,
     [](const json& v, BlockchainInfo& r) { return store(optional_from_json(v, u32_decoder), r.estimatedheight); }},
}};

// longpollid, submitold, seedhash, seedheight and algo are optional, and when absent they keep
// their empty defaults. seedhash uses seed_hash_from_hex, which itself accepts null.
const std::array<FieldRule<BlockTemplate>, 18> BLOCK_TEMPLATE_RULES{{
    {"version", true, [](const json& v, BlockTemplate& r) { return store(u32_from_json(v), r.version); }},
    {"previousblockhash", true,
     [](const json& v, BlockTemplate& r) { return store(hash_from_display_hex(v), r.previousblockhash); }},
    {"blockcommitmentshash", true,
     [](const json& v, BlockTemplate& r) { return store(hash_from_display_hex(v), r.blockcommitmentshash); }},
    {"defaultroots", true,
     [](const json& v, BlockTemplate& r) { return store(default_roots_from_json(v), r.defaultroots); }},
    {"transactions", true,
     [](const json& v, BlockTemplate& r) { return store(transactions_from_json(v), r.transactions); }},
    {"coinbasetxn", true,
     [](const json& v, BlockTemplate& r) { return store(transaction_template_from_json(v), r.coinbasetxn); }},
    {"longpollid", false,
     [](const json& v, BlockTemplate& r) { return store(optional_from_json(v, text_decoder), r.longpollid); }},
    {"target", true, [](const json& v, BlockTemplate& r) { return store(target_from_hex(v), r.target); }},
    {"mintime", true, [](const json& v, BlockTemplate& r) { return store(u32_from_json(v), r.mintime); }},
    {"curtime", true, [](const json& v, BlockTemplate& r) { return store(u32_from_json(v), r.curtime); }},
    {"maxtime", true, [](const json& v, BlockTemplate& r) { return store(u32_from_json(v), r.maxtime); }},
    {"bits", true, [](const json& v, BlockTemplate& r) { return store(bits_from_hex(v), r.bits); }},
    {"height", true, [](const json& v, BlockTemplate& r) { return store(u32_from_json(v), r.height); }},
    {"sizelimit", true, [](const json& v, BlockTemplate& r) { return store(u64_from_json(v), r.sizelimit); }},
    {"submitold", false,
     [](const json& v, BlockTemplate& r) { return store(optional_from_json(v, bool_decoder), r.submitold); }},
    {"seedhash", false, [](const json& v, BlockTemplate& r) { return store(seed_hash_from_hex(v), r.seedhash); }},
    {"seedheight", false,
     [](const json& v, BlockTemplate& r) { return store(optional_from_json(v, u32_decoder), r.seedheight); }},
    {"algo", false,
     [](const json& v, BlockTemplate& r) { return store(optional_from_json(v, text_decoder), r.algo); }},
}};

}  // namespace

Decoded<BlockTemplate> block_template_from_json(const json& value) {
    return decode_record(value, "struct BlockTemplate", BLOCK_TEMPLATE_RULES);
}

Decoded<TransactionTemplate> transaction_template_from_json(const json& value) {
    return decode_record(value, "struct TransactionTemplate", TRANSACTION_RULES);
}

Decoded<DefaultRoots> default_roots_from_json(const json& value) {
    return decode_record(value, "struct DefaultRoots", DEFAULT_ROOTS_RULES);
}

Decoded<BlockchainInfo> blockchain_info_from_json(const json& value) {
    return decode_record(value, "struct BlockchainInfo", BLOCKCHAIN_INFO_RULES);
}

// The first element that fails stops decoding, and its error carries no index.
Decoded<std::vector<TransactionTemplate>> transactions_from_json(const json& value) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    std::vector<TransactionTemplate> transactions;
    transactions.reserve(value.size());
    for (const json& element : value) {
        auto transaction = transaction_template_from_json(element);
        if (!transaction) return std::unexpected(std::move(transaction.error()));
        transactions.push_back(std::move(*transaction));
    }
    return transactions;
}

Decoded<Bytes32> hash_from_display_hex(const json& value) {
    auto bytes = decode_32(value);
    if (!bytes) return bytes;
    // The first hex pair of the display text becomes the last byte, giving internal order.
    std::reverse(bytes->begin(), bytes->end());
    return bytes;
}

Decoded<std::optional<Bytes32>> seed_hash_from_hex(const json& value) {
    return optional_from_json<Bytes32>(value, decode_32);
}

Decoded<U256> target_from_hex(const json& value) {
    auto bytes = decode_32(value);
    if (!bytes) return std::unexpected(bytes.error());
    // The target is read big-endian and is not reversed, unlike the hash fields.
    return U256::from_be_bytes(*bytes);
}

Decoded<std::uint32_t> bits_from_hex(const json& value) {
    auto bytes = hex_field(value, 4);
    if (!bytes) return std::unexpected(bytes.error());
    const auto& b = *bytes;
    // E.g. "1d00ffff" gives 0x1d00ffff.
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

Decoded<std::vector<std::uint8_t>> bytes_from_hex(const json& value) { return hex_field(value, std::nullopt); }

Decoded<std::uint32_t> u32_from_json(const json& value) {
    auto n = unsigned_from_json(value, 0xffffffffu, "u32");
    if (!n) return std::unexpected(n.error());
    // The value was already limited to 0xffffffff, so the cast loses no bits.
    return static_cast<std::uint32_t>(*n);
}

Decoded<std::uint64_t> u64_from_json(const json& value) {
    // The limit is the full uint64 range, so only the type and sign checks can reject a value.
    return unsigned_from_json(value, ~std::uint64_t{0}, "u64");
}

}  // namespace qb
