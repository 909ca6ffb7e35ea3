// The node's answer read as JSON: the value nlohmann's own reader gives, and a value
// whose giving back takes no memory.
#include "node/reply_json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/unit/address_space.h"

namespace qb {
namespace {

using nlohmann::json;

// nlohmann's reader, as the bridge read answers before: its value, or its message
// without the library's tag (a parse error, or a number too large for a double).
std::expected<json, std::string> nlohmann_reads(const std::string& text) {
    try {
        return json::parse(text);
    } catch (const json::exception& error) {
        std::string message = error.what();
        return std::unexpected(message.substr(message.find("] ") + 2));
    }
}

// "[[0],[0],...]": `count` containers, each with a child.
std::string arrays_of_zero(std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "[0]" : ",[0]";
    return text + "]";
}

TEST(ReplyJson, ReadsWhatNlohmannReads) {
    const std::string cases[] = {
        // Values, nested and not.
        "5", "null", "\"text\"", "-0", "1.5e3", "18446744073709551615", "184467440737095516160", "1e400",
        R"({"a":{"b":[1,{"c":[]},[[]],{}]},"d":"\u00e9\ud83d\ude00"})",
        arrays_of_zero(1000),
        // A repeated key keeps its last value, whatever the value before held.
        R"({"a":1,"a":[1,[2,{"x":[3]}]],"b":{"c":{}},"b":2})",
        R"({"a":{"b":{"b":[1],"b":null}},"a":{"b":{"c":[4]}}})",
        // Texts that are not JSON, each with the reader's message.
        "", " ", "[1,]", "{\"a\":1", "[1] x", "nul", "\"\x01\"", "\"\\ud800\"", "{\"a\" 1}", "[[[[",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 80));
        const auto expected = nlohmann_reads(text);
        const auto read = ReplyJson::read(text);
        ASSERT_EQ(read.has_value(), expected.has_value()) << (read ? read->value().dump() : read.error());
        if (read) {
            EXPECT_EQ(read->value(), *expected);
        } else {
            EXPECT_EQ(read.error(), expected.error());
        }
    }
}

TEST(ReplyJson, MembersOfTheValue) {
    const auto object = ReplyJson::read(R"({"result":[1],"error":null})");
    ASSERT_TRUE(object);
    EXPECT_EQ(object->member("result"), json::array({1}));
    EXPECT_TRUE(object->member("error").is_null());
    EXPECT_TRUE(object->member("id").is_null());
    const auto array = ReplyJson::read(R"([{"result":1}])");
    ASSERT_TRUE(array);
    EXPECT_TRUE(array->member("result").is_null());
}

// A million levels: far deeper than a walk that recursed could go on a thread's stack.
TEST(ReplyJson, ADeepValueIsReadAndGivenBack) {
    constexpr std::size_t DEPTH = 1'000'000;
    const auto read = ReplyJson::read(std::string(DEPTH, '[') + "0" + std::string(DEPTH, ']'));
    ASSERT_TRUE(read);
    std::size_t depth = 0;
    for (const json* at = &read->value(); at->is_array(); at = &(*at)[0]) ++depth;
    EXPECT_EQ(depth, DEPTH);
}

// nlohmann's own destructor would first set aside room for the million children, and
// without it end the process.
TEST(ReplyJson, GivingAValueBackTakesNoMemory) {
    SKIP_WHERE_A_LIMIT_STARVES_THE_SANITIZER();
    EXPECT_EXIT(
        {
            std::optional<ReplyJson> read;
            read.emplace(*ReplyJson::read(arrays_of_zero(1'000'000)));
            address_space::leave(1u << 20);
            read.reset();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Memory that runs out half way is std::bad_alloc, and what was read is given back with
// none: the next answer is read under the same limit.
TEST(ReplyJson, MemoryThatRunsOutIsAnExceptionWithEverythingGivenBack) {
    SKIP_WHERE_A_LIMIT_STARVES_THE_SANITIZER();
    EXPECT_EXIT(
        {
            const std::string large = arrays_of_zero(2'000'000);
            address_space::leave(16u << 20);
            try {
                (void)ReplyJson::read(large);
                std::exit(3);
            } catch (const std::bad_alloc&) {
            }
            const auto next = ReplyJson::read(arrays_of_zero(1000));
            std::exit(next && next->value().size() == 1000 ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qb
