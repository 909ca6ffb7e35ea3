/*
 * Checks two json_text helpers: one cuts text at a NUL from what the JSON reader sees and reports
 * the NUL as an error at its own position, and the other names a JSON value the way decoding
 * errors show it.
 */
#include "base/json_text.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

using namespace std::string_view_literals;

TEST(JsonText, ANulEndsWhatTheReaderSeesAndIsAnErrorWhereItStands) {
    struct Case {
        std::string_view text;
        std::string_view readable;
        std::string_view position;  // empty: no error
    };
    const Case cases[] = {
        {"{}"sv, "{}"sv, ""},
        {"{}\0junk"sv, "{}"sv, "line 1, column 3"},
        {"\0"sv, ""sv, "line 1, column 1"},
        {"[1,\n2]\n \0\0"sv, "[1,\n2]\n "sv, "line 3, column 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.readable);
        EXPECT_EQ(json_text::readable_part(c.text), c.readable);
        const auto error = json_text::trailing_nul_error(c.text);
        ASSERT_EQ(error.has_value(), !c.position.empty());
        if (error) {
            EXPECT_NE(error->find(c.position), std::string::npos) << *error;
        }
    }
}

// Numbers keep their JSON kind, so 5.0 stays floating point and shows as `5.0`, and the largest
// unsigned 64-bit value prints in full; strings are shown quoted with JSON escapes.
TEST(JsonText, DescribesValuesAsSerdeStyleDecodersDo) {
    struct Case {
        nlohmann::json value;
        std::string_view named;
    };
    const Case cases[] = {
        {nullptr, "null"},
        {true, "boolean `true`"},
        {-5, "integer `-5`"},
        {18446744073709551615u, "integer `18446744073709551615`"},
        {5.0, "floating point `5.0`"},
        {1.5, "floating point `1.5`"},
        {"a\"\n", R"(string "a\"\n")"},
        {nlohmann::json::array(), "sequence"},
        {nlohmann::json::object(), "map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        EXPECT_EQ(json_text::describe(c.value), c.named);
    }
}

}  // namespace
}  // namespace qb
