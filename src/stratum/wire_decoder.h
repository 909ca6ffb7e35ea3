// Reading what miners send: one line of JSON text as a value, and records decoded from
// an object (by key) or an array (by position) with the JSON reader's error wording.
//
// Decoding is defensive: any byte sequence gives a value or a WireDecodeError, never an
// exception, and nothing recurses with the nesting of the input.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "stratum/result.h"

namespace qb {

// Why a message or params could not be read; the text is the JSON reader's own wording.
struct WireDecodeError {
    std::string message;
    std::string text() const { return message; }
};

// Success, or why a field could not be read.
using FieldRead = WireResult<void, WireDecodeError>;

// Deeper JSON than this is refused while reading, so nothing miner-sent can recurse far.
inline constexpr std::size_t MAX_JSON_DEPTH = 128;

// The whole text as one JSON value: nesting beyond MAX_JSON_DEPTH, a key of the outermost
// object among `unique_keys` given twice, and anything after the value (a NUL byte
// included) are errors. Inside, a repeated key keeps its last value.
WireResult<nlohmann::json, WireDecodeError> read_json_text(std::string_view text,
                                                           std::vector<std::string_view> unique_keys);

WireDecodeError invalid_type(const nlohmann::json& found, std::string_view expected);
WireDecodeError invalid_length(std::size_t length, std::string_view expected);
WireDecodeError missing_field(std::string_view name);

// The member named `key`, or null when the object has none.
const nlohmann::json* member(const nlohmann::json& object, const char* key);

// Field readers, given the value read for a field (null pointer when absent).
// A string, empty when absent.
FieldRead text_or_empty(const nlohmann::json* value, std::string& out);
// A string that must be there.
FieldRead required_text(const nlohmann::json* value, std::string& out, const char* name);
// A string or null; null and absence mean the same.
FieldRead optional_text(const nlohmann::json* value, std::optional<std::string>& out);

// The decoding of one params field, given the value read for it (null pointer when absent).
template <typename Record>
using FieldReader = FieldRead (*)(const nlohmann::json*, Record&);

// Decodes a record from an object (by key) or an array (by position); fields absent from
// either take what their reader gives for a missing value.
template <typename Record, std::size_t N>
WireResult<Record, WireDecodeError> decode_record(const nlohmann::json& params, std::string_view name,
                                                  std::size_t min_elements, const std::array<const char*, N>& keys,
                                                  const std::array<FieldReader<Record>, N>& readers) {
    Record record{};
    if (params.is_object()) {
        for (std::size_t i = 0; i < N; ++i)
            if (auto done = readers[i](member(params, keys[i]), record); !done) return wire_failure(done.error());
        return record;
    }
    if (params.is_array()) {
        const std::size_t size = params.size();
        if (size < min_elements || size > N)
            return wire_failure(invalid_length(size, fmt::format("{} with {} elements", name, N)));
        for (std::size_t i = 0; i < N; ++i)
            if (auto done = readers[i](i < size ? &params[i] : nullptr, record); !done)
                return wire_failure(done.error());
        return record;
    }
    return wire_failure(invalid_type(params, name));
}

}  // namespace qb
