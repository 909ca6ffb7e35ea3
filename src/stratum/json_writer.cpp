/*
 * Turns an nlohmann JSON value into compact JSON text, escaping strings itself so that text which
 * is not valid UTF-8 is refused rather than written. write_value walks the value recursively,
 * appending to `out`, and passes every string and object key to write_string. The first failure
 * stops the walk and is returned as a WriteError of kind InvalidUtf8 or NotJson, whose text()
 * gives the message. No whitespace is written between tokens.
 */
#include "stratum/json_writer.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/utf8.h"

namespace qb {

using Json = nlohmann::json;

// A Kind value outside the listed enumerators falls through the switch to the general message
// below.
std::string WriteError::text() const {
    switch (kind) {
        case Kind::InvalidUtf8: return "a text of the reply is not valid UTF-8";
        case Kind::NotJson: return "a value of the reply cannot be written as JSON";
    }
    return "the reply could not be written";
}

// Returns false at the first byte sequence that utf8::decode rejects; whatever was appended before
// that point stays in `out`.
bool write_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Runs of printable ASCII go as they are: a job's hex fields are nothing else.
        std::size_t run = pos;
        while (run < text.size()) {
            const auto byte = static_cast<unsigned char>(text[run]);
            // Bytes 0x20 to 0x7f, other than quote and backslash, continue a run. For example,
            // "ab\n" copies "ab" in one append, then handles the newline on its own.
            if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\') break;
            ++run;
        }
        if (run > pos) {
            out.append(text.substr(pos, run - pos));
            pos = run;
            continue;
        }
        const utf8::Decoded scalar = utf8::decode(text.substr(pos));
        if (!scalar.valid) return false;
        const char32_t c = scalar.character;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20)
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                else
                    out.append(text.substr(pos, scalar.length));
        }
        pos += scalar.length;
    }
    out += '"';
    return true;
}

Written write_value(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: out += "null"; return {};
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return {};
        case Json::value_t::number_integer: out += fmt::format("{}", value.get<std::int64_t>()); return {};
        case Json::value_t::number_unsigned: out += fmt::format("{}", value.get<std::uint64_t>()); return {};
        // Floats use the library's own dump for their text form; integers are written in decimal
        // by fmt.
        case Json::value_t::number_float: out += value.dump(); return {};
        case Json::value_t::string:
            if (!write_string(out, value.get_ref<const std::string&>()))
                return wire_failure(WriteError{WriteError::Kind::InvalidUtf8});
            return {};
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& element : value) {
                if (!first) out += ',';
                first = false;
                // An element's failure returns at once, so the first error in document order is
                // the one reported.
                if (auto written = write_value(out, element); !written) return written;
            }
            out += ']';
            return {};
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            // Keys are escaped like any string and written in the order items() yields them.
            for (const auto& [key, element] : value.items()) {
                if (!first) out += ',';
                first = false;
                if (!write_string(out, key)) return wire_failure(WriteError{WriteError::Kind::InvalidUtf8});
                out += ':';
                if (auto written = write_value(out, element); !written) return written;
            }
            out += '}';
            return {};
        }
        case Json::value_t::binary:
        case Json::value_t::discarded: return wire_failure(WriteError{WriteError::Kind::NotJson});
    }
    return wire_failure(WriteError{WriteError::Kind::NotJson});
}

}  // namespace qb
