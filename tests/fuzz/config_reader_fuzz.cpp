// Feeds arbitrary bytes to the configuration reader as the text of a file. Beyond "no
// crash, no sanitizer report", it checks that a failure's text stays on one line and that
// its line number lies within the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "config/config.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void check_error(const qb::ConfigError& error, std::string_view text) {
    const std::string shown = error.text();
    require(shown.find('\n') == std::string::npos);
    const auto* parse = std::get_if<qb::ConfigError::Parse>(&error.value);
    require(parse != nullptr);
    if (parse->at_line.empty()) return;
    constexpr std::string_view PREFIX = " at line ";
    require(parse->at_line.starts_with(PREFIX));
    const std::string digits = parse->at_line.substr(PREFIX.size());
    require(!digits.empty() && digits.size() <= 10 &&
            std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }));
    const auto line = std::stoull(digits);
    require(line >= 1 && line <= 1 + static_cast<std::size_t>(std::ranges::count(text, '\n')));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = qb::Config::parse("fuzz.toml", text);
    if (!config) check_error(config.error(), text);
    return 0;
}
