// Compact JSON written by hand, member by member, so that the stratum replies keep the
// key orders miners depend on; strings get the standard escaping and nothing more.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "stratum/result.h"

namespace qb {

// Why a reply could not be written.
struct WriteError {
    enum class Kind {
        InvalidUtf8,  // a text that is not UTF-8
        NotJson,      // a value JSON cannot carry (binary data)
    };
    Kind kind;
    std::string text() const;
};

// Success, or why a reply could not be written.
using Written = WireResult<void, WriteError>;

// Quotation mark, reverse solidus and U+0000..U+001F escaped, nothing else; false for
// a text that is not UTF-8.
bool write_string(std::string& out, std::string_view text);

// A value as read from a miner: compact, numbers as the reader holds them (64-bit
// integers exact, other numbers as their shortest round-trip decimal form).
Written write_value(std::string& out, const nlohmann::json& value);

// A compact object written member by member in the caller's order; the first failure
// sticks and later members are skipped.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

    ObjectWriter& text(std::string_view key, std::string_view value) {
        if (open_member(key) && !write_string(out_, value))
            written_ = wire_failure(WriteError{WriteError::Kind::InvalidUtf8});
        return *this;
    }
    ObjectWriter& value(std::string_view key, const nlohmann::json& value) {
        if (open_member(key)) written_ = write_value(out_, value);
        return *this;
    }
    ObjectWriter& raw(std::string_view key, std::string_view json) {
        if (open_member(key)) out_.append(json);
        return *this;
    }
    // The member's value written by `write`, which returns success or the failure.
    template <typename Write>
    ObjectWriter& nested(std::string_view key, Write write) {
        if (open_member(key)) written_ = write(out_);
        return *this;
    }
    Written close() {
        out_ += '}';
        return written_;
    }

private:
    bool open_member(std::string_view key) {
        if (!written_) return false;
        if (!first_) out_ += ',';
        first_ = false;
        if (!write_string(out_, key)) {
            written_ = wire_failure(WriteError{WriteError::Kind::InvalidUtf8});
            return false;
        }
        out_ += ':';
        return true;
    }

    std::string& out_;
    bool first_ = true;
    Written written_;
};

}  // namespace qb
