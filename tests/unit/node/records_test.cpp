// Decoding the node's records from JSON: byte orders, optional fields and failure texts.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "node/records.h"

namespace qb {
namespace {

using nlohmann::json;

// 62 hex digits are 31 bytes, one short of a hash. Prefixed with "00" they make exactly 32 bytes.
const std::string FF62 = std::string(62, 'f');

// Every test starts from this template, and each hash has a distinct first and last byte so
// reversal is visible. The height 4000000000 still fits a u32, and sizelimit is the largest u64.
// Decoding succeeds even though chainhistoryroot holds "ignored", which is not hex.
json valid_template() {
    return json::parse(R"({
        "version": 4,
        "previousblockhash": "00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff01",
        "blockcommitmentshash": "0202020202020202020202020202020202020202020202020202020202020203",
        "defaultroots": {"merkleroot": "0404040404040404040404040404040404040404040404040404040404040405",
                         "chainhistoryroot": "ignored"},
        "transactions": [{"data": "abcd", "hash": "0606060606060606060606060606060606060606060606060606060606060607",
                          "fee": 10}],
        "coinbasetxn": {"data": "", "hash": "0808080808080808080808080808080808080808080808080808080808080809"},
        "longpollid": "lp-1",
        "target": "0007ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
        "mintime": 100, "curtime": 150, "maxtime": 200,
        "bits": "1F07FFFF",
        "height": 4000000000,
        "sizelimit": 18446744073709551615,
        "submitold": false,
        "seedhash": "00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff01",
        "seedheight": 2048,
        "algo": "rx/quorlan2",
        "capabilities": ["proposal"]
    })");
}

// Display-order hashes are stored reversed, so the last written byte (01) lands at index 0.
TEST(Records, TemplateFieldsAndByteOrders) {
    const auto decoded = block_template_from_json(valid_template());
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    const BlockTemplate& t = *decoded;
    EXPECT_EQ(t.version, 4u);
    // Hashes reversed into internal order.
    EXPECT_EQ(t.previousblockhash[0], 0x01);
    EXPECT_EQ(t.previousblockhash[1], 0xff);
    EXPECT_EQ(t.previousblockhash[31], 0x00);
    EXPECT_EQ(t.blockcommitmentshash[0], 0x03);
    EXPECT_EQ(t.defaultroots.merkleroot[0], 0x05);
    ASSERT_EQ(t.transactions.size(), 1u);
    // Transaction data keeps its written byte order and is not reversed the way hashes are.
    EXPECT_EQ(t.transactions[0].data, (std::vector<std::uint8_t>{0xab, 0xcd}));
    EXPECT_EQ(t.transactions[0].hash[0], 0x07);
    EXPECT_TRUE(t.coinbasetxn.data.empty());
    EXPECT_EQ(t.coinbasetxn.hash[0], 0x09);
    EXPECT_EQ(t.longpollid, "lp-1");
    // The target is read as a big-endian number. "0007" gives 8 + 5 = 13 leading zero bits, which
    // is MAX shifted right by 13.
    EXPECT_EQ(t.target, U256::MAX >> 13);  // 2^243 - 1
    EXPECT_EQ(t.mintime, 100u);
    EXPECT_EQ(t.curtime, 150u);
    EXPECT_EQ(t.maxtime, 200u);
    // Bits are written in uppercase here and read as a big-endian u32.
    EXPECT_EQ(t.bits, 0x1f07ffffu);
    EXPECT_EQ(t.height, 4000000000u);
    EXPECT_EQ(t.sizelimit, ~std::uint64_t{0});
    EXPECT_EQ(t.submitold, false);
    // The seed hash is kept as written.
    ASSERT_TRUE(t.seedhash.has_value());
    EXPECT_EQ((*t.seedhash)[0], 0x00);
    EXPECT_EQ((*t.seedhash)[1], 0xff);
    EXPECT_EQ((*t.seedhash)[31], 0x01);
    EXPECT_EQ(t.seedheight, 2048u);
    EXPECT_EQ(t.algo, "rx/quorlan2");
}

// Reversing 00 followed by 31 ff bytes puts 0xff in indexes 0–30 and 0x00 at index 31.
// seed_hash_from_hex returns an optional inside a result: the result reports a decode failure, and
// the optional is empty for a JSON null. Seed bytes keep their written order. An empty hex string
// decodes successfully to zero bytes.
TEST(Records, HashFieldsExample) {
    const auto hash = hash_from_display_hex("00" + FF62);
    ASSERT_TRUE(hash.has_value());
    Bytes32 expected;
    expected.fill(0xff);
    expected[31] = 0x00;
    EXPECT_EQ(*hash, expected);

    const auto seed = seed_hash_from_hex("00" + FF62);
    ASSERT_TRUE(seed.has_value() && seed->has_value());
    EXPECT_EQ((**seed)[0], 0x00);
    EXPECT_EQ((**seed)[1], 0xff);
    EXPECT_EQ(*seed_hash_from_hex(nullptr), std::optional<Bytes32>{});
    EXPECT_EQ(*bits_from_hex("1f07ffff"), 0x1f07ffffu);
    EXPECT_EQ(*bits_from_hex("1F07fFfF"), 0x1f07ffffu);  // mixed case
    EXPECT_EQ(bytes_from_hex("")->size(), 0u);
}

// A null value and a missing key both decode to an empty optional for each of these five fields.
TEST(Records, OptionalFieldsAbsentOrNull) {
    json t = valid_template();
    t["longpollid"] = nullptr;
    t.erase("submitold");
    t["seedhash"] = nullptr;
    t.erase("seedheight");
    t.erase("algo");
    const auto decoded = block_template_from_json(t);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    EXPECT_FALSE(decoded->longpollid || decoded->submitold || decoded->seedhash || decoded->seedheight ||
                 decoded->algo);
}

// Extra keys, including "Version", which differs only in case, and unknown keys inside
// coinbasetxn, leave the decoded record equal to the baseline one.
TEST(Records, UnknownMembersAreIgnored) {
    json t = valid_template();
    t["Version"] = "not the version";  // keys are case-sensitive
    t["zzz"] = json::array({1, 2, json::object()});
    t["aaa"] = nullptr;
    t["coinbasetxn"]["depends"] = json::array();
    const auto decoded = block_template_from_json(t);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    EXPECT_EQ(*decoded, *block_template_from_json(valid_template()));
}

// mutate is a plain function pointer, so only captureless lambdas can fill it. name only labels
// the trace.
struct FailureCase {
    const char* name;
    json (*mutate)(json);
    const char* text;
};

TEST(Records, TemplateDecodingFailures) {
    // An odd digit count is reported before any bad character, so "zzz" gives the parity error.
    // Positions count characters from 0. A wrong byte count quotes the input string. Out-of-range
    // integers give "invalid value", while any other JSON type, even the integral float 5.0, gives
    // "invalid type". When version and target are both missing, version is the one reported.
    const FailureCase cases[] = {
        {"bits too short", [](json t) { t["bits"] = "1f07ff"; return t; }, R"(expected 4 bytes, got "1f07ff")"},
        {"bits bad digit", [](json t) { t["bits"] = "1f07ffg0"; return t; }, "Invalid character 'g' at position 6"},
        {"bits second digit", [](json t) { t["bits"] = "1f07ff0g"; return t; }, "Invalid character 'g' at position 7"},
        {"bits odd", [](json t) { t["bits"] = "1f07fff"; return t; }, "Odd number of digits"},
        {"bits odd beats bad digit", [](json t) { t["bits"] = "zzz"; return t; }, "Odd number of digits"},
        {"bits not a string", [](json t) { t["bits"] = 5; return t; }, "invalid type: integer `5`, expected a string"},
        {"short merkle root",
         [](json t) { t["defaultroots"]["merkleroot"] = FF62; return t; },
         R"(expected 32 bytes, got "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff")"},
        {"quoted placeholder escapes",
         [](json t) { t["previousblockhash"] = ""; return t; }, R"(expected 32 bytes, got "")"},
        {"height too large", [](json t) { t["height"] = 4294967296ULL; return t; },
         "invalid value: integer `4294967296`, expected u32"},
        {"height float", [](json t) { t["height"] = 5.0; return t; },
         "invalid type: floating point `5.0`, expected u32"},
        {"height string", [](json t) { t["height"] = "5"; return t; }, R"(invalid type: string "5", expected u32)"},
        {"height negative", [](json t) { t["height"] = -1; return t; }, "invalid value: integer `-1`, expected u32"},
        {"height null", [](json t) { t["height"] = nullptr; return t; }, "invalid type: null, expected u32"},
        {"sizelimit negative", [](json t) { t["sizelimit"] = -1; return t; },
         "invalid value: integer `-1`, expected u64"},
        {"sizelimit boolean", [](json t) { t["sizelimit"] = true; return t; },
         "invalid type: boolean `true`, expected u64"},
        {"submitold string", [](json t) { t["submitold"] = "yes"; return t; },
         R"(invalid type: string "yes", expected a boolean)"},
        {"longpollid number", [](json t) { t["longpollid"] = 1.5; return t; },
         "invalid type: floating point `1.5`, expected a string"},
        {"transactions map", [](json t) { t["transactions"] = json::object(); return t; },
         "invalid type: map, expected a sequence"},
        {"transaction not a map", [](json t) { t["transactions"] = json::array({"ab"}); return t; },
         R"(invalid type: string "ab", expected struct TransactionTemplate)"},
        {"transaction without hash", [](json t) { t["transactions"][0].erase("hash"); return t; },
         "missing field `hash`"},
        {"defaultroots sequence", [](json t) { t["defaultroots"] = json::array(); return t; },
         "invalid type: sequence, expected struct DefaultRoots"},
        {"missing version and target", [](json t) { t.erase("version"); t.erase("target"); return t; },
         "missing field `version`"},
        {"missing target", [](json t) { t.erase("target"); return t; }, "missing field `target`"},
        {"missing coinbase", [](json t) { t.erase("coinbasetxn"); return t; }, "missing field `coinbasetxn`"},
        // Keys are visited in byte order: "bits" sorts before "target".
        {"bits before target",
         [](json t) { t["target"] = "00"; t["bits"] = "0"; return t; }, "Odd number of digits"},
        // A decoding failure wins over a missing field.
        {"failure before missing", [](json t) { t.erase("version"); t["mintime"] = -5; return t; },
         "invalid value: integer `-5`, expected u32"},
        {"seedhash short", [](json t) { t["seedhash"] = "00"; return t; }, R"(expected 32 bytes, got "00")"},
    };
    // Each case mutates a fresh copy of the template, so changes never build up across cases. If a
    // case decodes successfully, ASSERT_FALSE ends the whole test and the later cases are skipped.
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = block_template_from_json(c.mutate(valid_template()));
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().text(), c.text);
    }
}

TEST(Records, FoundValuesAndEscapes) {
    struct Case {
        json value;
        const char* text;
    };
    const Case cases[] = {
        {nullptr, "invalid type: null, expected struct BlockTemplate"},
        {json::array(), "invalid type: sequence, expected struct BlockTemplate"},
        {"x", R"(invalid type: string "x", expected struct BlockTemplate)"},
        {"a\"b\\c\n\x01", R"(invalid type: string "a\"b\\c\n\u{1}", expected struct BlockTemplate)"},
        {json::parse("5e0"), "invalid type: floating point `5.0`, expected struct BlockTemplate"},
        {false, "invalid type: boolean `false`, expected struct BlockTemplate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(block_template_from_json(c.value).error().text(), c.text);
    }
    // This input has 8 characters, an even count, so the character check runs and finds the quote
    // at index 6. Inside single quotes a double quote is not escaped.
    EXPECT_EQ(bits_from_hex("1f07ff\"\\").error().text(), R"(Invalid character '"' at position 6)");
    // A single quote is escaped inside the single-quoted character.
    EXPECT_EQ(bits_from_hex("1f07ff'0").error().text(), R"(Invalid character '\'' at position 6)");
    // The literal is split so that \x01 does not swallow the following '0'. That keeps the length
    // at 8.
    EXPECT_EQ(bits_from_hex("1f07ff\x01" "0").error().text(), R"(Invalid character '\u{1}' at position 6)");
    // A backslash is shown doubled.
    EXPECT_EQ(bits_from_hex("1f07ff\\0").error().text(), R"(Invalid character '\\' at position 6)");
    // target_from_hex reports bad characters the same way as bits_from_hex, here at position 0.
    EXPECT_EQ(target_from_hex("\"\\").error().text(), R"(Invalid character '"' at position 0)");
    // Ten digits make 5 bytes, which fails the 4-byte length check.
    EXPECT_EQ(bits_from_hex("0a0b0c0d0e").error().text(), R"(expected 4 bytes, got "0a0b0c0d0e")");
}

// BlockchainInfo's fields are chain, blocks and estimatedheight, in that order.
TEST(Records, BlockchainInfo) {
    const auto full = blockchain_info_from_json(json{{"chain", "main"}, {"blocks", 100}, {"estimatedheight", 120}});
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(*full, (BlockchainInfo{"main", 100, 120}));

    const auto absent = blockchain_info_from_json(json{{"chain", "test"}, {"blocks", 0}});
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->estimatedheight.has_value());
    // A null estimatedheight is treated like a missing one.
    const auto null = blockchain_info_from_json(json{{"chain", "test"}, {"blocks", 0}, {"estimatedheight", nullptr}});
    ASSERT_TRUE(null.has_value());
    EXPECT_FALSE(null->estimatedheight.has_value());

    struct Case {
        json value;
        const char* text;
    };
    // blocks is a u32, so -1 is an invalid value. A sequence is rejected even when its elements
    // line up with the fields.
    const Case failures[] = {
        {json{{"chain", "main"}, {"blocks", -1}}, "invalid value: integer `-1`, expected u32"},
        {json{{"blocks", 1}}, "missing field `chain`"},
        {json{{"chain", 5}, {"blocks", 1}}, "invalid type: integer `5`, expected a string"},
        {json{{"chain", "main"}}, "missing field `blocks`"},
        {json::array({"main", 1}), "invalid type: sequence, expected struct BlockchainInfo"},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(blockchain_info_from_json(c.value).error().text(), c.text);
    }
}

// The decoder takes any JSON value and rejects everything that is not a string.
TEST(Records, BareBlockHash) {
    EXPECT_EQ(hash_from_display_hex(nullptr).error().text(), "invalid type: null, expected a string");
    EXPECT_EQ(hash_from_display_hex(json::object()).error().text(), "invalid type: map, expected a string");
    // Written as 01, 30 zero bytes, ff. Reversal puts ff at index 0 and 01 at index 31.
    const auto hash = hash_from_display_hex("01" + std::string(60, '0') + "ff");
    ASSERT_TRUE(hash.has_value());
    EXPECT_EQ((*hash)[0], 0xff);
    EXPECT_EQ((*hash)[31], 0x01);
}

}  // namespace
}  // namespace qb
