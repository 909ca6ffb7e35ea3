// Compact JSON written by hand, member by member, so that the stratum replies keep the
// key orders miners depend on; strings get the standard escaping and nothing more.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// Quotation mark, reverse solidus and U+0000..U+001F escaped, nothing else; false for
// a text that is not UTF-8.
bool write_string(std::string& out, std::string_view text);

// A value as read from a miner: compact, numbers as the reader holds them (64-bit
// integers exact, other numbers as their shortest round-trip decimal form).
std::optional<WriteError> write_value(std::string& out, const nlohmann::json& value);

// A compact object written member by member in the caller's order; the first failure
// sticks and later members are skipped.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

    ObjectWriter& text(std::string_view key, std::string_view value) {
        if (open_member(key) && !write_string(out_, value)) failed_ = WriteError{WriteError::Kind::InvalidUtf8};
        return *this;
    }
    ObjectWriter& value(std::string_view key, const nlohmann::json& value) {
        if (open_member(key)) failed_ = write_value(out_, value);
        return *this;
    }
    ObjectWriter& raw(std::string_view key, std::string_view json) {
        if (open_member(key)) out_.append(json);
        return *this;
    }
    // The member's value written by `write`, which returns a failure or nullopt.
    template <typename Write>
    ObjectWriter& nested(std::string_view key, Write write) {
        if (open_member(key)) failed_ = write(out_);
        return *this;
    }
    std::optional<WriteError> close() {
        out_ += '}';
        return failed_;
    }

private:
    bool open_member(std::string_view key) {
        if (failed_) return false;
        if (!first_) out_ += ',';
        first_ = false;
        if (!write_string(out_, key)) {
            failed_ = WriteError{WriteError::Kind::InvalidUtf8};
            return false;
        }
        out_ += ':';
        return true;
    }

    std::string& out_;
    bool first_ = true;
    std::optional<WriteError> failed_;
};

}  // namespace qb
