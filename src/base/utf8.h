// The bridge's one UTF-8 codec, for texts that come from outside (files, paths, the
// environment, the node, miners): validation, decoding one character, encoding one,
// lossy repair, and the escaped forms in which such texts reach the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qb::utf8 {

struct Decoded {
    // The character, or REPLACEMENT when the bytes are not valid UTF-8.
    char32_t character;
    // Bytes taken: the whole character, or the maximal invalid prefix (at least 1).
    std::size_t length;
    bool valid;
};

inline constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes the character at the start of `text` (which must not be empty).
Decoded decode(std::string_view text);

bool is_valid(std::string_view text);

// Each invalid byte sequence replaced by U+FFFD.
std::string lossy(std::string_view text);

void append(std::string& out, char32_t character);

// The text in double quotes with quotes, backslashes, control characters and layout
// controls escaped (`\n`, `\u{1b}`, `\u{2028}`), and invalid bytes shown as U+FFFD: the
// one quoted form of a text in log fields and in error messages.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

// The text unquoted, with control characters and layout controls escaped as in the quoted
// form and invalid bytes shown as U+FFFD, so that no text can put a terminal control
// sequence into a line, break it or reorder how it is shown.
void append_printable(std::string& out, std::string_view text);

// Unicode White_Space.
bool is_white_space(char32_t character);

// The text without Unicode white space at either end; invalid bytes count as text.
std::string_view trim_white_space(std::string_view text);

// C0 controls, DEL and C1 controls (U+0000 to U+001F, U+007F to U+009F).
bool is_control(char32_t character);

// Characters that break a line for Unicode-aware readers (U+2028 LINE SEPARATOR, U+2029
// PARAGRAPH SEPARATOR) or reorder how the rest of it is shown (the bidirectional marks,
// embeddings, overrides and isolates: U+061C, U+200E, U+200F, U+202A to U+202E, U+2066
// to U+2069).
bool is_layout_control(char32_t character);

}  // namespace qb::utf8
