/*
 * Cuts outside JSON text at its first NUL, words the error for a NUL that follows a complete
 * value, and names decoded values in the phrasing of serde-style type errors, quoting strings
 * through the UTF-8 escaper.
 */
#include "base/json_text.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace qb::json_text {

// With no NUL, find gives npos and substr keeps the whole text.
std::string_view readable_part(std::string_view text) { return text.substr(0, text.find('\0')); }

std::optional<std::string> trailing_nul_error(std::string_view text) {
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    const std::string_view before = text.substr(0, nul);
    // Lines count from 1, and columns are bytes from the line start, also from 1: for "1\n23"
    // followed by a NUL, line is 2, line_start is 2 and the column is 4 - 2 + 1 = 3.
    std::size_t line = 1;
    for (char c : before)
        if (c == '\n') ++line;
    const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    return fmt::format(
        "parse error at line {}, column {}: syntax error while parsing value - NUL byte; expected end of input",
        line, nul - line_start + 1);
}

namespace {

// A float always shows that it is one: 5.0, not 5.
std::string float_text(double value) {
    std::string text = fmt::format("{}", value);
    // fmt's shortest form prints 5.0 as "5"; 'e' and 'E' mark exponents, and 'n' catches "nan" and
    // "inf", which take no suffix.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string describe(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null: return "null";
        case Type::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Type::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Type::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Type::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
        case Type::string: return "string " + utf8::quoted(value.get_ref<const std::string&>());
        case Type::array: return "sequence";
        case Type::object: return "map";
        case Type::binary: return "byte array";
        case Type::discarded: break;
    }
    return "unknown value";
}

}  // namespace qb::json_text
