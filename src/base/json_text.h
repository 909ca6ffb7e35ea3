// JSON from outside: reading its text, and naming its values in decoding errors.
//
// nlohmann's reader takes a NUL byte for the end of its input, so a value followed by a
// NUL and anything at all would read as complete. A NUL is never part of a JSON text (not
// white space, and not allowed raw inside a string), so the reader is given only the text
// before the first NUL, and a NUL after a complete value is the error below.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qb::json_text {

// The text before the first NUL byte: what the JSON reader sees as the whole input.
std::string_view readable_part(std::string_view text);

// For a text whose readable part read as one complete value: the error for the NUL
// that follows it, with its line and column as the reader counts them; nullopt when the
// text holds no NUL.
std::optional<std::string> trailing_nul_error(std::string_view text);

// The value found, as serde-style decoders word it in "invalid type: {}, expected {}":
// "null", "boolean `true`", "integer `5`", "floating point `5.0`", "string \"x\"",
// "sequence", "map".
std::string describe(const nlohmann::json& value);

}  // namespace qb::json_text
