/*
 * Reads miner-sent JSON text into a value. nlohmann's SAX reader drives a ValueBuilder, which
 * keeps an explicit stack of pointers to the open containers, so nesting costs heap entries rather
 * than recursion. The builder refuses nesting past MAX_JSON_DEPTH and duplicates of the listed
 * keys in the outermost object, and it keeps only the first error. read_json_text wraps that parse
 * and adds the trailing-NUL check. The field readers and error builders turn parsed values into
 * record fields with the reader's wording, for decode_record.
 */
#include "stratum/wire_decoder.h"

#include <algorithm>
#include <utility>

#include "base/json_text.h"

namespace qb {

namespace {

using Json = nlohmann::json;

// Builds the value of one JSON text while the reader walks it, refusing nesting
// beyond MAX_JSON_DEPTH and a repeated key among `unique_keys` of the outermost object.
class ValueBuilder {
public:
    using string_t = Json::string_t;

    explicit ValueBuilder(std::vector<std::string_view> unique_keys) : unique_keys_(std::move(unique_keys)) {}

    // Each scalar lands at the current position through put; these events never fail.
    bool null() { return place(Json(nullptr)); }
    bool boolean(bool v) { return place(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return place(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return place(Json(v)); }
    bool number_float(Json::number_float_t v, const string_t&) { return place(Json(v)); }
    bool string(string_t& v) { return place(Json(std::move(v))); }
    // Returning false from any event stops the SAX parse.
    bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        // A stack of size one means the builder is directly inside the outermost object, so keys
        // of nested objects are never checked.
        if (stack_.size() == 1) {
            for (std::string_view unique : unique_keys_) {
                if (name != unique) continue;
                // Only listed keys are tracked; the second occurrence of one fails the whole
                // parse.
                if (std::find(seen_.begin(), seen_.end(), unique) != seen_.end())
                    return fail(fmt::format("duplicate field `{}`", name));
                seen_.push_back(unique);
            }
        }
        // Kept until the next put, which stores the value under this name.
        key_ = std::move(name);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        return fail(ex.what());
    }

    // Moves the tree out, so it yields the value only once.
    Json take() { return std::move(root_); }
    const std::optional<std::string>& error() const { return error_; }

private:
    bool fail(std::string message) {
        // The first failure wins, so a later message cannot hide the cause.
        if (!error_) error_ = std::move(message);
        return false;
    }

    // Pointers stay valid because only the deepest open container grows: a parent array gets its
    // next element only after the previous child has closed and been popped.
    Json* put(Json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        // A repeated key inside keeps its last value.
        Json& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }

    bool place(Json value) {
        put(std::move(value));
        return true;
    }

    bool open(Json container) {
        // The check comes before the push, so with 128 containers open a 129th opening bracket
        // fails.
        if (stack_.size() >= MAX_JSON_DEPTH) return fail("recursion limit exceeded");
        stack_.push_back(put(std::move(container)));
        return true;
    }

    bool close() {
        // The reader sends balanced start and end events, so the stack is not empty here.
        stack_.pop_back();
        return true;
    }

    std::vector<std::string_view> unique_keys_;
    std::vector<std::string_view> seen_;
    Json root_;
    std::vector<Json*> stack_;
    std::string key_;
    std::optional<std::string> error_;
};

// A field that must be a string.
FieldRead read_string(const Json& value, std::string& out) {
    if (!value.is_string()) return wire_failure(invalid_type(value, "a string"));
    out = value.get<std::string>();
    return {};
}

// A field that may be a string or null (null and absence mean the same).
FieldRead read_optional_string(const Json& value, std::optional<std::string>& out) {
    // Null clears the field, the same result as an absent key.
    if (value.is_null()) {
        out.reset();
        return {};
    }
    if (!value.is_string()) return wire_failure(invalid_type(value, "a string"));
    out = value.get<std::string>();
    return {};
}

}  // namespace

WireResult<Json, WireDecodeError> read_json_text(std::string_view text, std::vector<std::string_view> unique_keys) {
    ValueBuilder builder(std::move(unique_keys));
    const std::string_view readable = json_text::readable_part(text);
    // sax_parse returns false both on a syntax error and when the builder refuses an event.
    const bool complete = Json::sax_parse(readable.begin(), readable.end(), &builder);
    if (!complete || builder.error())
        return wire_failure(WireDecodeError{builder.error().value_or("the message is not one JSON value")});
    // The NUL check runs on the whole text, only after the readable part has parsed.
    if (auto nul = json_text::trailing_nul_error(text)) return wire_failure(WireDecodeError{std::move(*nul)});
    return builder.take();
}

// The message reads "invalid type: <what was found>, expected <expected>".
WireDecodeError invalid_type(const Json& found, std::string_view expected) {
    return WireDecodeError{fmt::format("invalid type: {}, expected {}", json_text::describe(found), expected)};
}

WireDecodeError invalid_length(std::size_t length, std::string_view expected) {
    return WireDecodeError{fmt::format("invalid length {}, expected {}", length, expected)};
}

WireDecodeError missing_field(std::string_view name) {
    return WireDecodeError{fmt::format("missing field `{}`", name)};
}

const Json* member(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

FieldRead text_or_empty(const Json* value, std::string& out) {
    // An absent field leaves out as it was, which in decode_record's fresh Record is empty.
    if (!value) return {};
    return read_string(*value, out);
}

FieldRead required_text(const Json* value, std::string& out, const char* name) {
    // The name is used only in the missing-field message.
    if (!value) return wire_failure(missing_field(name));
    return read_string(*value, out);
}

FieldRead optional_text(const Json* value, std::optional<std::string>& out) {
    if (!value) return {};
    return read_optional_string(*value, out);
}

}  // namespace qb
