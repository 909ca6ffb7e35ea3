/*
 * Pins down the wire format of the stratum JSON messages. Replies are written with a fixed key
 * order and fail on text that is not valid UTF-8, and requests are decoded from either an object
 * or an array form. Parameter records for login, submit and keepalived are decoded with per-field
 * type rules, and log_safe trims text for logging. Replies are checked byte for byte, and decoding
 * as accepted or refused, with its error texts.
 */
#include "stratum/messages.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace qb {
namespace {

using nlohmann::json;
using namespace std::string_literals;
using namespace std::string_view_literals;

// Replies are compact, with keys in the order id, jsonrpc, error, result. A status reply sets
// "error":null.
TEST(Replies, WorkedKeepaliveLines) {
    EXPECT_EQ(status_reply(json(7), "KEEPALIVED"),
              R"({"id":7,"jsonrpc":"2.0","error":null,"result":{"status":"KEEPALIVED"}})");
    // An error reply carries code -1 and the message, and has no result key.
    EXPECT_EQ(error_reply(json(7), "Unauthenticated"),
              R"({"id":7,"jsonrpc":"2.0","error":{"code":-1,"message":"Unauthenticated"}})");
}

// A height above the signed 32-bit range checks that it is written as an unsigned number.
JobParams sample_job() {
    return JobParams{.job_id = "0000000000000001",
                     .blob = std::string(280, 'a'),
                     .target = "ffffffffffffff00",
                     .seed_hash = std::string(64, '0'),
                     .algo = "rx/quorlan2",
                     .height = 4000000000u};
}

TEST(Replies, LoginReplyAndJobNotificationKeyOrders) {
    const JobParams job = sample_job();
    // Key order in the job object is job_id, algo, blob, target, seed_hash, height, which is not
    // the order in which JobParams is filled.
    const std::string job_object = R"({"job_id":"0000000000000001","algo":"rx/quorlan2","blob":")" +
                                   std::string(280, 'a') + R"(","target":"ffffffffffffff00","seed_hash":")" +
                                   std::string(64, '0') + R"(","height":4000000000})";

    Reply<LoginResult> login{.id = json("x"),
                             .jsonrpc = "2.0",
                             .error = std::nullopt,
                             .result = LoginResult{.id = "0123456789abcdef", .job = job}};
    const auto written = serialize_login_reply(login);
    ASSERT_TRUE(written.has_value());
    // After the id and job, the login result adds "status":"OK" and the extensions list.
    EXPECT_EQ(*written, R"({"id":"x","jsonrpc":"2.0","error":null,"result":{"id":"0123456789abcdef","job":)" +
                            job_object + R"(,"status":"OK","extensions":["algo","keepalive"]}})");

    // A notification has method "job" and no id or error key.
    EXPECT_EQ(job_notification(job), R"({"jsonrpc":"2.0","method":"job","params":)" + job_object + "}");
}

// A reply whose result is absent leaves out the result key instead of writing null.
TEST(Replies, ResultKeyIsNeverNull) {
    const auto without_result = serialize_status_reply(
        Reply<StatusResult>{.id = json(nullptr), .jsonrpc = "2.0", .error = std::nullopt, .result = std::nullopt});
    ASSERT_TRUE(without_result.has_value());
    EXPECT_EQ(*without_result, R"({"id":null,"jsonrpc":"2.0","error":null})");

    // An error reply leaves out the result even when one is given.
    const auto error_only = serialize_error_reply(
        Reply<NoResult>{.id = json(1), .jsonrpc = "2.0", .error = ReplyError{-1, "No work"}, .result = NoResult{}});
    ASSERT_TRUE(error_only.has_value());
    EXPECT_EQ(*error_only, R"({"id":1,"jsonrpc":"2.0","error":{"code":-1,"message":"No work"}})");
    // No error is written as the literal null.
    EXPECT_EQ(*serialize_reply_error(std::nullopt), "null");
}

TEST(Replies, StringEscapingTouchesOnlyQuotesBackslashesAndC0) {
    const std::string message = "q\"b\\s/\x01\x1f\b\t\n\f\r\x7f\xc2\x85\xc3\xa9\xf0\x9f\x98\x80";
    EXPECT_EQ(error_reply(json(nullptr), message),
              "{\"id\":null,\"jsonrpc\":\"2.0\",\"error\":{\"code\":-1,\"message\":"
              "\"q\\\"b\\\\s/\\u0001\\u001f\\b\\t\\n\\f\\r\x7f\xc2\x85\xc3\xa9\xf0\x9f\x98\x80\"}}");
}

// The typed serializer reports InvalidUtf8, and each convenience writer returns "{}" in its place.
TEST(Replies, WriterFailureOnInvalidUtf8) {
    const auto failed = serialize_error_reply(
        Reply<NoResult>{.id = json(1), .jsonrpc = "2.0", .error = ReplyError{-1, "bad \xff"}, .result = std::nullopt});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, WriteError::Kind::InvalidUtf8);
    EXPECT_EQ(status_reply(json(1), "\xc0\xaf"), "{}");      // overlong form
    EXPECT_EQ(error_reply(json(1), "\xed\xa0\x80"), "{}");   // a surrogate
    // A binary value cannot be written as JSON text, so this also gives "{}".
    EXPECT_EQ(status_reply(json::binary({1, 2}), "OK"), "{}");  // not JSON at all
    EXPECT_EQ(job_notification(JobParams{.job_id = "\xff", .blob = "", .target = "", .seed_hash = "", .algo = "",
                                         .height = 1}),
              "{}");
}

// The id comes back as the value that was read.
TEST(Requests, IdsEchoedAsRead) {
    struct Case {
        std::string_view line;
        std::string_view echoed;
    };
    // A missing id echoes as null, and an escaped NUL stays escaped. Object keys come back sorted,
    // and integers are kept exact up to the unsigned and signed 64-bit limits. Past those limits a
    // number turns into a double, while 1.0 and -0.0 keep their written form.
    constexpr Case cases[] = {
        {R"({"method":"keepalived"})", "null"},
        {R"({"id":"a\u0000b","method":"m"})", R"("a\u0000b")"},
        {R"({"id":{"b":1,"a":[true,null]},"method":"m"})", R"({"a":[true,null],"b":1})"},
        {R"({"id":[1,"x",{}],"method":"m"})", R"([1,"x",{}])"},
        {R"({"id":18446744073709551615,"method":"m"})", "18446744073709551615"},
        {R"({"id":-9223372036854775808,"method":"m"})", "-9223372036854775808"},
        {R"({"id":18446744073709551616,"method":"m"})", "1.8446744073709552e+19"},
        {R"({"id":1.0,"method":"m"})", "1.0"},
        {R"({"id":0.1,"method":"m"})", "0.1"},
        {R"({"id":-0.0,"method":"m"})", "-0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto request = decode_request(c.line);
        ASSERT_TRUE(request.has_value()) << request.error().text();
        // The decoded id is moved straight into the reply, so the echo shows exactly what decoding
        // produced.
        const std::string reply = status_reply(std::move(request->id), "OK");
        EXPECT_EQ(reply, "{\"id\":" + std::string(c.echoed) + R"(,"jsonrpc":"2.0","error":null,"result":{"status":"OK"}})");
    }
}

TEST(Requests, ObjectAndArrayForms) {
    struct Case {
        std::string_view line;
        bool decodes;
        std::string_view id;       // dumped
        std::string_view method;
        std::string_view params;   // dumped
    };
    // The method is required and must be a string. A duplicated id, method or params key refuses
    // the line, while duplicates inside params keep the last value and duplicated unknown keys are
    // ignored.
    constexpr Case cases[] = {
        {R"({"method":"login"})", true, "null", "login", "null"},
        {R"({"id":1})", false, "", "", ""},
        {R"({"id":1,"method":"a","id":2})", false, "", "", ""},
        {R"({"method":"a","method":"b"})", false, "", "", ""},
        {R"({"method":"a","params":1,"params":2})", false, "", "", ""},
        {R"({"method":"a","params":{"k":1,"k":2}})", true, "null", "a", R"({"k":2})"},
        {R"({"method":"a","other":1,"other":2,"jsonrpc":"2.0"})", true, "null", "a", "null"},
        {R"({"id":3,"method":null})", false, "", "", ""},
        {R"({"id":3,"method":5})", false, "", "", ""},
        {R"(["a","login"])", true, R"("a")", "login", "null"},
        {R"([1,"submit",{"x":[]}])", true, "1", "submit", R"({"x":[]})"},
        {R"(["a"])", false, "", "", ""},
        {R"([])", false, "", "", ""},
        {R"([1,"m",null,4])", false, "", "", ""},
        {R"([1,2])", false, "", "", ""},
        {R"(5)", false, "", "", ""},
        {R"("login")", false, "", "", ""},
        {R"(null)", false, "", "", ""},
        {R"({"method":"a"} {})", false, "", "", ""},
        {R"({"method":"a")", false, "", "", ""},
        {R"()", false, "", "", ""},
        {R"({"id":1e999,"method":"a"})", false, "", "", ""},
        {"{\"method\":\"a\xff\"}", false, "", "", ""},
        {"{\"method\":\"\\ud800\"}", false, "", "", ""},
        {"\xc2\xa0{\"method\":\"a\"}", false, "", "", ""},
        {" \t{\"method\":\"a\"}\r\n", true, "null", "a", "null"},
        // A NUL byte does not end the text: whatever follows it is still part of the line.
        {"{\"id\":7,\"method\":\"keepalived\",\"params\":{\"id\":\"x\"}}\0junk"sv, false, "", "", ""},
        {"{\"method\":\"a\"}\0"sv, false, "", "", ""},
        {"{\"method\":\"a\0\"}"sv, false, "", "", ""},
        {"\0{\"method\":\"a\"}"sv, false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto request = decode_request(c.line);
        ASSERT_EQ(request.has_value(), c.decodes);
        if (!c.decodes) {
            EXPECT_FALSE(request.error().text().empty());
            continue;
        }
        EXPECT_EQ(request->id.dump(), c.id);
        EXPECT_EQ(request->method, c.method);
        EXPECT_EQ(request->params.dump(), c.params);
    }
}

// Error texts name the record and its expected element count, give a line and column for syntax
// faults, and quote a duplicated key in backticks.
TEST(Requests, ErrorTextsNameTheRecordAndPosition) {
    EXPECT_NE(decode_request("5").error().text().find("struct Request"), std::string::npos);
    EXPECT_NE(decode_request(R"(["a"])").error().text().find("struct Request with 3 elements"), std::string::npos);
    EXPECT_NE(decode_request("{\"method\":").error().text().find("line 1, column"), std::string::npos);
    EXPECT_NE(decode_request(R"({"id":1,"id":2,"method":"a"})").error().text().find("`id`"), std::string::npos);
    EXPECT_NE(decode_request("{\"method\":\"a\"}\n \0x"sv).error().text().find("line 2, column 2"), std::string::npos);
}

// A string of depth brackets, for example nested(3) is "[[[]]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Requests, DeepNestingIsRefusedWithoutRecursing) {
    // The enclosing object counts as one level, so MAX_JSON_DEPTH - 1 arrays inside it reach the
    // limit exactly and are accepted, while one more is refused.
    EXPECT_TRUE(decode_request(R"({"method":"a","params":)" + nested(MAX_JSON_DEPTH - 1) + "}").has_value());
    EXPECT_FALSE(decode_request(R"({"method":"a","params":)" + nested(MAX_JSON_DEPTH) + "}").has_value());
    // Far deeper than any stack would take if anything recursed.
    EXPECT_FALSE(decode_request(std::string(1'000'000, '[')).has_value());
}

TEST(LoginParamsDecoding, Forms) {
    struct Case {
        std::string_view params;
        bool decodes;
        std::string_view login;
        std::string_view agent;
        bool rigid;
        int algos;  // -1 absent
    };
    // Login, pass and agent must be strings when present. Rigid may be null, which counts as
    // absent, but nothing else besides a string.
    constexpr Case cases[] = {
        {R"({"login":"w","pass":"x","agent":"xmrig","rigid":"r","algo":["rx/quorlan"]})", true, "w", "xmrig", true, 1},
        {R"({})", true, "", "", false, -1},
        {R"({"login":5})", false, "", "", false, -1},
        {R"({"login":null})", false, "", "", false, -1},
        {R"({"agent":true})", false, "", "", false, -1},
        {R"({"pass":[]})", false, "", "", false, -1},
        {R"({"rigid":null})", true, "", "", false, -1},
        {R"({"rigid":1})", false, "", "", false, -1},
        {R"({"algo":"rx/quorlan"})", true, "", "", false, -1},
        {R"({"algo":null})", true, "", "", false, -1},
        {R"({"algo":[]})", true, "", "", false, 0},
        {R"({"algo":[1,{}]})", true, "", "", false, 0},
        {R"({"login":"w","unknown":1})", true, "w", "", false, -1},
        {R"(["w","x","a"])", true, "w", "a", false, -1},
        {R"(["w","x","a",null,["rx/quorlan2"]])", true, "w", "a", false, 1},
        {R"(["w","x","a",null,[],6])", false, "", "", false, -1},
        {R"([])", true, "", "", false, -1},
        {R"([5])", false, "", "", false, -1},
        {R"(null)", false, "", "", false, -1},
        {R"("w")", false, "", "", false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        const auto login = decode_login_params(json::parse(c.params));
        ASSERT_EQ(login.has_value(), c.decodes);
        if (!c.decodes) continue;
        EXPECT_EQ(login->login, c.login);
        EXPECT_EQ(login->agent, c.agent);
        EXPECT_EQ(login->rigid.has_value(), c.rigid);
        EXPECT_EQ(login->algo ? static_cast<int>(login->algo->size()) : -1, c.algos);
    }
    EXPECT_NE(decode_login_params(json(5)).error().text().find("struct LoginParams"), std::string::npos);
}

TEST(LoginParamsDecoding, AlgoListKeepsStringsInOrder) {
    EXPECT_EQ(login_algo_list(json::parse(R"(["rx/quorlan",7,"rx/quorlan2"])")),
              (std::vector<std::string>{"rx/quorlan", "rx/quorlan2"}));
    EXPECT_EQ(login_algo_list(json::parse("[]")), std::vector<std::string>{});
    EXPECT_EQ(login_algo_list(json("rx/quorlan")), std::nullopt);
    EXPECT_EQ(login_algo_list(json(nullptr)), std::nullopt);
    EXPECT_EQ(login_algo_list(json::parse(R"({"0":"rx/quorlan"})")), std::nullopt);
}

TEST(SubmitParamsDecoding, Forms) {
    struct Case {
        std::string_view params;
        bool decodes;
        bool algo;
    };
    // Id, job_id, nonce and result are required strings. Algo and commitment are optional, where
    // null counts as absent, and must be strings otherwise. The array form takes six elements at
    // most.
    constexpr Case cases[] = {
        {R"({"id":"s","job_id":"j","nonce":"n","result":"r"})", true, false},
        {R"({"id":"s","job_id":"j","nonce":"n","result":"r","algo":null,"commitment":null})", true, false},
        {R"({"id":"s","job_id":"j","nonce":"n","result":"r","algo":"rx/quorlan","commitment":"c"})", true, true},
        {R"({"id":"s","job_id":"j","nonce":"n"})", false, false},
        {R"({"id":"s","job_id":"j","nonce":1,"result":"r"})", false, false},
        {R"({"id":null,"job_id":"j","nonce":"n","result":"r"})", false, false},
        {R"({"id":"s","job_id":"j","nonce":"n","result":"r","algo":2})", false, false},
        {R"({"id":"s","job_id":"j","nonce":"n","result":"r","commitment":{}})", false, false},
        {R"(["s","j","n"])", false, false},
        {R"(["s","j","n","r"])", true, false},
        {R"(["s","j","n","r","rx/quorlan2"])", true, true},
        {R"(["s","j","n","r",null,"c"])", true, false},
        {R"(["s","j","n","r",null,"c","x"])", false, false},
        {R"(null)", false, false},
        {R"("s")", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        const auto submit = decode_submit_params(json::parse(c.params));
        ASSERT_EQ(submit.has_value(), c.decodes);
        if (!c.decodes) continue;
        EXPECT_EQ(submit->id, "s");
        EXPECT_EQ(submit->job_id, "j");
        EXPECT_EQ(submit->nonce, "n");
        EXPECT_EQ(submit->result, "r");
        EXPECT_EQ(submit->algo.has_value(), c.algo);
    }
    EXPECT_NE(decode_submit_params(json::parse("[1]")).error().text().find("struct SubmitParams with 6 elements"),
              std::string::npos);
}

TEST(KeepalivedParamsDecoding, Forms) {
    struct Case {
        std::string_view params;
        bool decodes;
        std::string_view id;
    };
    // The id is optional and must be a string. The array form takes at most one element.
    constexpr Case cases[] = {
        {R"({"id":"abc"})", true, "abc"}, {R"({})", true, ""},          {R"(["abc"])", true, "abc"},
        {R"([])", true, ""},              {R"(["a","b"])", false, ""},  {R"({"id":5})", false, ""},
        {R"({"id":null})", false, ""},    {R"(null)", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        const auto keepalive = decode_keepalived_params(json::parse(c.params));
        ASSERT_EQ(keepalive.has_value(), c.decodes);
        if (c.decodes) {
            EXPECT_EQ(keepalive->id, c.id);
        }
    }
}

TEST(LogSafe, CountsCharactersAndDropsControls) {
    // Each multiple of 6 adds one control after its letter, ten in all, alternating between ESC
    // and a two-byte C1 code.
    std::string seventy;  // 60 kept characters with 10 controls among them
    for (int i = 0; i < 60; ++i) {
        seventy += static_cast<char>('a' + i % 26);
        if (i % 6 == 0) seventy += (i % 12 == 0) ? "\x1b" : "\xc2\x85";  // C0 escape, C1 next-line
    }
    std::string kept_of_seventy;
    for (int i = 0; i < 60; ++i) kept_of_seventy += static_cast<char>('a' + i % 26);

    std::string accents;
    for (int i = 0; i < 70; ++i) accents += "\xc3\xa9";

    struct Case {
        std::string input;
        std::string expected;
    };
    // The limit is 64 characters, not bytes, so 70 two-byte letters keep 128 bytes. Dropped
    // controls do not count toward it, so the seventy-character input keeps all of its 60 letters.
    const Case cases[] = {
        {std::string(100, 'x'), std::string(64, 'x')},
        {seventy, kept_of_seventy},
        {"\x01\x1f\x7f\xc2\x80\xc2\x9f\n", ""},
        {accents, accents.substr(0, 128)},
        {"rig\x00one"s, "rigone"},
        {"a\xff" "b", "a\xef\xbf\xbd" "b"},
        {"\xc2\xa0 space", "\xc2\xa0 space"},
        // A line separator would start a forged line, an override reorder the rest of it.
        {"rig\u2028forged\u2029 \u202e1\u2066\u200f\u061c", "rigforged 1"},
        {"\u00e9\u4e2d\U0001f469\u200d\U0001f4bb", "\u00e9\u4e2d\U0001f469\u200d\U0001f4bb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(log_safe(c.input), c.expected);
    }
}

}  // namespace
}  // namespace qb
