#include "base/json_text.h"

#include <fmt/format.h>

namespace qb::json_text {

std::string_view readable_part(std::string_view text) { return text.substr(0, text.find('\0')); }

std::optional<std::string> trailing_nul_error(std::string_view text) {
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    const std::string_view before = text.substr(0, nul);
    std::size_t line = 1;
    for (char c : before)
        if (c == '\n') ++line;
    const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    return fmt::format(
        "parse error at line {}, column {}: syntax error while parsing value - NUL byte; expected end of input",
        line, nul - line_start + 1);
}

}  // namespace qb::json_text
