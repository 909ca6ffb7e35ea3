// The getblocktemplate answer decoded from its bytes: a well-formed answer goes the fast
// way, and every answer, well-formed or not, gives what the nlohmann decoding gives.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "node/rpc_reply.h"
#include "node/template_reply.h"
#include "tests/unit/address_space.h"

namespace qb {
namespace {

using nlohmann::json;

const std::string HASH_A = "00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff01";
const std::string HASH_B = "0202020202020202020202020202020202020202020202020202020202020203";

json valid_template() {
    return {
        {"version", 4},
        {"previousblockhash", HASH_A},
        {"blockcommitmentshash", HASH_B},
        {"defaultroots", {{"merkleroot", HASH_B}, {"chainhistoryroot", "ignored"}}},
        {"transactions",
         json::array({{{"data", "abcd"}, {"hash", HASH_A}, {"fee", 10}},
                      {{"data", std::string(600, 'e') + std::string(66, 'F')}, {"hash", HASH_B}, {"depends", {1}}}})},
        {"coinbasetxn", {{"data", ""}, {"hash", HASH_B}}},
        {"longpollid", "lp-1"},
        {"target", "0007ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
        {"mintime", 100},
        {"curtime", 150},
        {"maxtime", 200},
        {"bits", "1F07FFFF"},
        {"height", 4000000000u},
        {"sizelimit", 18446744073709551615u},
        {"submitold", false},
        {"seedhash", HASH_A},
        {"seedheight", 2048},
        {"algo", "rx/quorlan2"},
        {"capabilities", {"proposal"}},
    };
}

std::string answer(const json& result) { return json{{"result", result}, {"error", nullptr}, {"id", 1}}.dump(); }

// `text` with the first `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// What the answer must give: the nlohmann decoding's template, or its error text.
std::expected<BlockTemplate, std::string> reference(const std::string& body, unsigned status = 200,
                                                    std::string_view status_text = "200 OK") {
    auto result = decode_rpc_reply("http://n", "getblocktemplate", status, status_text, body);
    if (!result) return std::unexpected(result.error().text());
    auto decoded = block_template_from_json(*result);
    if (!decoded) return std::unexpected(NodeError(NodeError::BadResponse{"getblocktemplate", decoded.error().text()}).text());
    return std::move(*decoded);
}

void expect_as_reference(const std::string& body, unsigned status = 200, std::string_view status_text = "200 OK") {
    const auto expected = reference(body, status, status_text);
    const auto decoded = decode_block_template_reply("http://n", status, status_text, body);
    ASSERT_EQ(decoded.has_value(), expected.has_value())
        << (decoded ? std::string("decoded") : decoded.error().text()) << " / "
        << (expected ? std::string("decoded") : expected.error());
    if (decoded) {
        EXPECT_EQ(*decoded, *expected);
    } else {
        EXPECT_EQ(decoded.error().text(), expected.error());
    }
}

TEST(TemplateReply, WellFormedAnswersGoTheFastWayAndMatch) {
    json without_optionals = valid_template();
    without_optionals["longpollid"] = nullptr;
    without_optionals["seedhash"] = nullptr;
    for (const char* key : {"submitold", "seedheight", "algo"}) without_optionals.erase(key);
    json empty_list = valid_template();
    empty_list["transactions"] = json::array();

    for (const json& result : {valid_template(), without_optionals, empty_list}) {
        const std::string body = answer(result);
        SCOPED_TRACE(body.substr(0, 120));
        const auto fast = block_template_fast(body);
        ASSERT_TRUE(fast.has_value());
        EXPECT_EQ(*fast, *reference(body));
        expect_as_reference(body);
    }
    const auto decoded = block_template_fast(answer(valid_template()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->transactions[1].data.size(), 333u);
    EXPECT_EQ(decoded->transactions[1].data.back(), 0xff);
    EXPECT_EQ(decoded->height, 4000000000u);
    EXPECT_EQ(decoded->sizelimit, ~std::uint64_t{0});
}

// Bodies the fast way leaves alone: their result or their error is the full decoding's.
TEST(TemplateReply, EverythingElseIsDecodedAsTheFullDecodingDoes) {
    auto with = [](const char* key, json value) {
        json t = valid_template();
        t[key] = std::move(value);
        return answer(t);
    };
    auto without = [](const char* key) {
        json t = valid_template();
        t.erase(key);
        return answer(t);
    };
    const std::string body = answer(valid_template());
    const std::string members = body.substr(1, body.size() - 2);  // "result":{...},"error":null,"id":1
    const std::string result_text = valid_template().dump();
    const std::string inner = result_text.substr(1, result_text.size() - 2);

    struct Case {
        const char* name;
        std::string body;
        bool decodes;
    };
    const Case cases[] = {
        // Repeated keys: the last one counts.
        {"repeated result", "{" + members + R"(,"result":null})", false},
        {"repeated error, last null", R"({"error":{"code":-1},)" + members + "}", true},
        {"repeated field, last good", "{\"result\":{\"version\":\"x\"," + inner + "},\"error\":null}", true},
        {"repeated field, last bad", "{\"result\":{" + inner + ",\"height\":-1},\"error\":null}", false},
        {"repeated optional, last null", replaced(body, R"("longpollid":"lp-1")", R"("longpollid":"lp-1","longpollid":null)"),
         true},
        {"repeated list", replaced(body, R"("transactions":)", R"("transactions":[],"transactions":)"), true},
        {"repeated transaction hash", replaced(body, R"("data":"abcd")", R"("data":"abcd","hash":5)"), true},
        // Escapes that the reader resolves into digits and keys.
        {"escaped digit", replaced(body, R"("1F07FFFF")", R"("\u0031F07FFFF")"), true},
        {"escaped key", replaced(body, R"("version")", R"("vers\u0069on")"), true},
        {"lone low surrogate", replaced(body, R"("rx/quorlan2")", R"("\udc00")"), false},
        {"lone high surrogate", replaced(body, R"("rx/quorlan2")", R"("\ud800")"), false},
        {"not UTF-8", replaced(body, R"("rx/quorlan2")", "\"\xc0\x80\""), false},
        {"control character", replaced(body, R"("rx/quorlan2")", "\"\x01\""), false},
        // Numbers: -0 is the integer 0; fractions, exponents and negatives are refused.
        {"minus zero", with("version", json::parse("-0")), true},
        {"fraction", with("height", 5.0), false},
        {"negative", with("mintime", -1), false},
        {"negative u64", with("sizelimit", -1), false},
        {"above u32", with("height", 4294967296u), false},
        {"huge integer", body.substr(0, body.size() - 1) + ",\"x\":184467440737095516160}", true},
        // Wrong kinds, bad hex, missing fields, error replies.
        {"bad digit", with("bits", "1f07ffg0"), false},
        {"odd hex", with("target", std::string(63, 'f')), false},
        {"short hash", with("previousblockhash", std::string(62, 'f')), false},
        {"transactions not a list", with("transactions", json::object()), false},
        {"submitold not a boolean", with("submitold", 1), false},
        {"missing version", without("version"), false},
        {"result null", R"({"result":null,"error":null})", false},
        {"no result", R"({"error":null})", false},
        {"error reply", R"({"result":{},"error":{"code":-10,"message":"syncing"}})", false},
        {"error false", R"({"result":{},"error":false})", false},
        {"not an object", "[" + body + "]", false},
        // Texts that are not JSON, or JSON followed by a NUL.
        {"NUL after the answer", body + std::string("\0x", 2), false},
        {"NUL alone", std::string("\0", 1), false},
        {"cut short", body.substr(0, body.size() - 1), false},
        {"trailing comma", body.substr(0, body.size() - 1) + ",}", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_as_reference(c.body);
        expect_as_reference(c.body, 500, "500 Internal Server Error");
        EXPECT_EQ(reference(c.body).has_value(), c.decodes);
    }
}

TEST(TemplateReply, TheFastWayTakesOnlyWhatItCanVouchFor) {
    const std::string body = answer(valid_template());
    const std::string members = body.substr(1, body.size() - 2);
    // The last repeated "error" is null, so the answer is a template; the fast way still
    // leaves the question to the full decoding.
    EXPECT_FALSE(block_template_fast(R"({"error":{"code":-1},)" + members + "}"));
    EXPECT_FALSE(block_template_fast(body + std::string("\0", 1)));
    json t = valid_template();
    t["bits"] = "1f07ffg0";
    EXPECT_FALSE(block_template_fast(answer(t)));
}

// `result`'s answer with one more member, written as `raw` JSON.
std::string with_member(const json& result, std::string_view key, std::string_view raw) {
    const std::string text = answer(result);  // {"error":null,"id":1,"result":{...}}
    std::string out;
    out.reserve(text.size() + key.size() + raw.size() + 8);
    out.append(text, 0, text.size() - 2).append(",\"").append(key).append("\":").append(raw).append("}}");
    return out;
}

std::string zeros(std::size_t count) {
    std::string text = "[";
    text.reserve(2 * count + 2);
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "0" : ",0";
    return text + "]";
}

// The failure of an answer of `bytes` bytes that the bridge had no memory for.
std::string no_memory_text(std::size_t bytes, unsigned status = 200, std::string_view status_text = "200 OK") {
    const std::string cause =
        "the bridge could not set aside memory to read the node's answer of " + std::to_string(bytes) + " bytes";
    return NodeError(NodeError::RequestFailed{"http://n", status == 200 ? cause : "HTTP " + std::string(status_text) + ": " + cause})
        .text();
}

void expect_text(const std::string& text, const std::string& expected) {
    if (text == expected) return;
    std::fprintf(stderr, "%s\n", text.substr(0, 300).c_str());
    std::exit(5);
}

// Under an address-space limit, an answer the bridge has no memory for is a failure of
// that answer, on whichever way it is read, and the next answer is read as ever. The
// reader has read two answers of SIZE bytes first: its memory for them is kept, and
// the limit leaves a quarter of that size more. Each case runs in a process of its own.
TEST(TemplateReply, AnAnswerWithoutMemoryIsAFailureOfItsOwn) {
    SKIP_WHERE_A_LIMIT_STARVES_THE_SANITIZER();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr std::size_t SIZE = 4u << 20;
    auto padded = [](std::size_t bytes) { return with_member(valid_template(), "unknown", json(std::string(bytes, '0')).dump()); };
    struct Case {
        const char* name;
        std::function<std::string()> body;
        unsigned status = 200;
        std::string_view status_text = "200 OK";
    };
    const Case cases[] = {
        // The fast way's parser has no room for more than it kept.
        {"longer than the usual answers", [&] { return padded(3 * SIZE); }},
        {"longer, with another status", [&] { return padded(3 * SIZE); }, 500, "500 Internal Server Error"},
        // The parser reads it in the memory kept; the template's own bytes have none.
        {"a transaction longer than the room",
         [] {
             json t = valid_template();
             t["transactions"] = json::array({{{"data", std::string(SIZE - 4096, 'a')}, {"hash", HASH_A}}});
             return answer(t);
         }},
        // Left to the full decoding, whose values take more memory than the parser's.
        {"a template the fast way leaves alone",
         [] {
             json t = valid_template();
             t["bits"] = "1f07ffg0";
             return with_member(t, "unknown", zeros(SIZE / 2 - 4096));
         }},
        {"an error reply",
         [] { return R"({"result":null,"error":{"code":-1,"message":"m","data":)" + zeros(SIZE / 2 - 4096) + "}}"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                address_space::give_back_large_blocks();
                const std::string usual = padded(SIZE);
                const std::string body = c.body();
                const std::string ordinary = answer(valid_template());
                const auto expected = reference(ordinary);
                TemplateReader reader;
                for (int i = 0; i < 2; ++i)
                    if (!reader.decode("http://n", 200, "200 OK", usual)) std::exit(3);
                address_space::leave(SIZE / 4);
                const auto decoded = reader.decode("http://n", c.status, c.status_text, body);
                if (decoded) std::exit(4);
                expect_text(decoded.error().text(), no_memory_text(body.size(), c.status, c.status_text));
                const auto next = reader.decode("http://n", 200, "200 OK", ordinary);
                std::exit(next && *next == *expected ? 0 : 6);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// The other methods' answers are read as the full decoding reads templates.
TEST(TemplateReply, AnyAnswerWithoutMemoryIsAFailureOfItsOwn) {
    SKIP_WHERE_A_LIMIT_STARVES_THE_SANITIZER();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            address_space::give_back_large_blocks();
            std::string body = R"({"error":null,"result":{"chain":"main","blocks":1,"estimatedheight":[)";
            for (int i = 0; i < 2'000'000; ++i) body += i == 0 ? "[0]" : ",[0]";
            body += "]}}";
            address_space::leave(body.size());
            const auto decoded = decode_rpc_reply("http://n", "getblockchaininfo", 200, "200 OK", body);
            if (decoded) std::exit(4);
            expect_text(decoded.error().text(), no_memory_text(body.size()));
            std::exit(decode_rpc_reply("http://n", "getblockchaininfo", 200, "200 OK", R"({"result":5})") ? 0 : 6);
        },
        ::testing::ExitedWithCode(0), "");
}

// A reader keeps its parser from one answer to the next, through larger and smaller
// answers and answers it leaves to the full decoding.
TEST(TemplateReply, OneReaderServesAnswerAfterAnswer) {
    TemplateReader reader;
    auto with_transactions = [](std::size_t count) {
        json t = valid_template();
        t["transactions"] = json::array();
        for (std::size_t i = 0; i < count; ++i)
            t["transactions"].push_back({{"data", std::string(2 * (200 + i % 200), 'a')}, {"hash", HASH_A}});
        return answer(t);
    };
    for (const std::string& body : {with_transactions(3), with_transactions(2000), std::string("{\"error\":1}"),
                                    with_transactions(0), with_transactions(5000), with_transactions(1)}) {
        SCOPED_TRACE(body.size());
        const auto expected = reference(body);
        const auto decoded = reader.decode("http://n", 200, "200 OK", body);
        ASSERT_EQ(decoded.has_value(), expected.has_value());
        if (decoded) {
            EXPECT_EQ(*decoded, *expected);
        } else {
            EXPECT_EQ(decoded.error().text(), expected.error());
        }
    }
}

// The reader's memory follows the usual answers: one answer far longer than the rest
// gives its memory back once read, answers that stay long keep theirs, and answers that
// shrink for good soon let it go.
TEST(TemplateReply, TheReaderGivesBackTheMemoryOfAnOutsizedAnswer) {
    auto padded = [](std::size_t bytes) {
        json t = valid_template();
        t["unknown"] = std::string(bytes, '0');
        return answer(t);
    };
    const std::string ordinary = padded(100'000);
    const std::string outsized = padded(8'000'000);
    const std::size_t ordinary_room = ordinary.size() + ordinary.size() / 2;
    TemplateReader reader;
    auto read = [&](const std::string& body) { ASSERT_TRUE(reader.fast(body)) << body.size(); };

    for (int i = 0; i < 3; ++i) read(ordinary);
    EXPECT_EQ(reader.kept_bytes(), ordinary_room);
    read(outsized);
    EXPECT_EQ(reader.kept_bytes(), 0u);
    read(ordinary);
    EXPECT_EQ(reader.kept_bytes(), ordinary_room);

    // Two long answers among the latest are usual ones: the second is kept.
    read(outsized);
    const std::size_t outsized_room = outsized.size() + outsized.size() / 2;
    EXPECT_EQ(reader.kept_bytes(), outsized_room);
    read(outsized);
    EXPECT_EQ(reader.kept_bytes(), outsized_room);
    // Once all of them but one have left the latest answers, their memory goes.
    for (std::size_t i = 0; i + 2 < UsualAnswerSize::RECENT; ++i) read(ordinary);
    EXPECT_EQ(reader.kept_bytes(), outsized_room);
    read(ordinary);
    EXPECT_EQ(reader.kept_bytes(), 0u);
    read(ordinary);
    EXPECT_EQ(reader.kept_bytes(), ordinary_room);
}

// Templates that swing in size, as a chain's do around each block: every fourth answer
// long, the long ones of two lengths 2.5 times apart, the rest short. Once long answers
// are usual, the memory for the longer stays through every swing: given back, it would
// be taken again at the next long answer.
TEST(TemplateReply, TheReaderKeepsItsMemoryThroughTemplatesThatSwingInSize) {
    auto padded = [](std::size_t bytes) {
        json t = valid_template();
        t["unknown"] = std::string(bytes, '0');
        return answer(t);
    };
    const std::string short_answer = answer(valid_template());
    const std::string shorter_long = padded(1'000'000);
    const std::string longer_long = padded(2'500'000);
    const std::size_t longer_room = longer_long.size() + longer_long.size() / 2;
    TemplateReader reader;
    auto read = [&](const std::string& body) { ASSERT_TRUE(reader.fast(body)) << body.size(); };

    // Four rounds of four answers: each length of long answer twice among the latest.
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 3; ++i) read(short_answer);
        read(round % 2 == 0 ? shorter_long : longer_long);
    }
    ASSERT_EQ(reader.kept_bytes(), longer_room);
    // Through three times as many answers as are remembered.
    for (std::size_t round = 0; round < 3 * UsualAnswerSize::RECENT / 4; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 3; ++i) {
            read(short_answer);
            EXPECT_EQ(reader.kept_bytes(), longer_room);
        }
        read(round % 2 == 0 ? shorter_long : longer_long);
        EXPECT_EQ(reader.kept_bytes(), longer_room);
    }
}

}  // namespace
}  // namespace qb
