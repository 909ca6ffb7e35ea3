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

}  // namespace
}  // namespace qb
