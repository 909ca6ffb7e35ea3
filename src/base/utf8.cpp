/*
 * One decoder serves every other function, each looping over it: validation stops at the first
 * invalid step, lossy repair copies valid bytes and writes U+FFFD per invalid step, trimming
 * tracks the last non-white character, and the quoted and printable forms send each character
 * through one escaper.
 */
#include "base/utf8.h"

#include <fmt/format.h>

namespace qb::utf8 {

Decoded decode(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    std::uint8_t lead = byte(0);
    if (lead < 0x80) return {lead, 1, true};

    std::size_t needed = 0;
    char32_t value = 0;
    // The allowed range of the second byte excludes overlong forms and surrogates.
    std::uint8_t second_low = 0x80, second_high = 0xBF;
    // Leads 0xC0 and 0xC1 could only begin overlong two-byte forms, and 0xF5 up would pass
    // U+10FFFF, so they and stray continuation bytes take the final branch as one invalid byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        value = lead & 0x0F;
        // E0 needs A0 or more to avoid overlong three-byte forms; ED stops at 9F, since ED A0
        // onward would encode the surrogates U+D800 to U+DFFF.
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED) second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        value = lead & 0x07;
        // F0 needs 90 or more to avoid overlong four-byte forms; F4 stops at 8F so the value stays
        // at or below U+10FFFF.
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;
    } else {
        return {REPLACEMENT, 1, false};
    }
    for (std::size_t i = 1; i <= needed; ++i) {
        // A truncated or broken sequence reports length i, the bytes checked so far, so the
        // offending byte is decoded afresh on the next step: E2 82 41 yields length 2, then 'A'.
        if (i >= text.size()) return {REPLACEMENT, i, false};
        std::uint8_t next = byte(i);
        std::uint8_t low = i == 1 ? second_low : 0x80;
        std::uint8_t high = i == 1 ? second_high : 0xBF;
        if (next < low || next > high) return {REPLACEMENT, i, false};
        value = (value << 6) | (next & 0x3F);
    }
    return {value, needed + 1, true};
}

bool is_valid(std::string_view text) {
    while (!text.empty()) {
        Decoded decoded = decode(text);
        if (!decoded.valid) return false;
        text.remove_prefix(decoded.length);
    }
    return true;
}

// The byte count follows the code point's size: U+20AC, below 0x10000, gives E2 82 AC.
void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        Decoded decoded = decode(text);
        if (decoded.valid) {
            // Valid characters keep their original bytes rather than being re-encoded.
            out.append(text.substr(0, decoded.length));
        } else {
            append(out, REPLACEMENT);
        }
        text.remove_prefix(decoded.length);
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool seen = false;
    for (std::size_t i = 0; i < text.size();) {
        // end marks the byte after the last non-white character, so trailing white space drops out
        // and an all-white text gives an empty view.
        const Decoded decoded = decode(text.substr(i));
        const bool white = decoded.valid && is_white_space(decoded.character);
        if (!white) {
            if (!seen) begin = i;
            seen = true;
            end = i + decoded.length;
        }
        i += decoded.length;
    }
    return seen ? text.substr(begin, end - begin) : std::string_view();
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

bool is_layout_control(char32_t c) {
    return c == 0x2028 || c == 0x2029 ||                  // line and paragraph separators
           c == 0x061c || c == 0x200e || c == 0x200f ||   // the directional marks
           (c >= 0x202a && c <= 0x202e) ||                // embeddings and overrides
           (c >= 0x2066 && c <= 0x2069);                  // isolates
}

namespace {

// A control character or a layout control as an escape; every other character as itself.
void append_visible(std::string& out, char32_t c) {
    switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (is_control(c) || is_layout_control(c)) {
                // Newline, return, tab and NUL have named escapes above; other controls print as
                // lower-case hex in braces, and U+FFFD from invalid bytes is neither kind, so it
                // prints as itself.
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
            } else {
                append(out, c);
            }
    }
}

}  // namespace

void append_quoted(std::string& out, std::string_view value) {
    out.push_back('"');
    while (!value.empty()) {
        Decoded decoded = decode(value);
        // Quote and backslash are escaped only here; append_printable, with no surrounding quotes,
        // leaves them as they are.
        switch (decoded.character) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default: append_visible(out, decoded.character);
        }
        value.remove_prefix(decoded.length);
    }
    out.push_back('"');
}

void append_printable(std::string& out, std::string_view value) {
    while (!value.empty()) {
        Decoded decoded = decode(value);
        append_visible(out, decoded.character);
        value.remove_prefix(decoded.length);
    }
}

std::string quoted(std::string_view text) {
    std::string out;
    // Reserves one output byte per input byte plus the two quotes.
    out.reserve(text.size() + 2);
    append_quoted(out, text);
    return out;
}

}  // namespace qb::utf8
