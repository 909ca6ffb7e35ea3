#include "node/reply_json.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace qb {
namespace {

using nlohmann::json;

bool has_children(const json& value) { return (value.is_array() || value.is_object()) && !value.empty(); }

// Takes `value` apart from its leaves up: a container is destroyed only once it is empty,
// when nlohmann sets aside nothing for its children. `path` has room for as many
// containers as `value` holds one inside another, so the walk takes no memory.
void take_apart(json& value, std::vector<json*>& path) noexcept {
    if (!has_children(value)) return;
    path.clear();
    path.push_back(&value);
    while (!path.empty()) {
        json& top = *path.back();
        if (top.is_array()) {
            auto& items = top.get_ref<json::array_t&>();
            if (!items.empty()) {
                if (has_children(items.back())) {
                    path.push_back(&items.back());
                } else {
                    items.pop_back();
                }
                continue;
            }
        } else if (top.is_object()) {
            auto& members = top.get_ref<json::object_t&>();
            if (!members.empty()) {
                const auto last = std::prev(members.end());
                if (has_children(last->second)) {
                    path.push_back(&last->second);
                } else {
                    members.erase(last);
                }
                continue;
            }
        }
        path.pop_back();
    }
}

// Room for `size` entries, grown geometrically so that a deep value is not copied over
// and over.
void make_room(std::vector<json*>& path, std::size_t size) {
    if (path.capacity() < size) path.reserve(std::max(size, 2 * path.capacity()));
}

// The parser's message without the library's "[json.exception...] " tag.
std::string reader_text(const nlohmann::detail::exception& error) {
    std::string_view text = error.what();
    if (text.starts_with('[')) {
        if (auto close = text.find("] "); close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    return std::string(text);
}

// The value as nlohmann's own builder makes it (a repeated key keeps its last value),
// with the room to take it apart set aside before each container is made.
class Builder {
public:
    Builder() = default;
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;
    ~Builder() { take_apart(root_, spare_); }

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(json::number_integer_t value) { return put(value); }
    bool number_unsigned(json::number_unsigned_t value) { return put(value); }
    bool number_float(json::number_float_t value, const json::string_t&) { return put(value); }
    bool string(json::string_t& value) { return put(std::move(value)); }
    bool binary(json::binary_t& value) { return put(json::binary(std::move(value))); }
    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& key) {
        auto& members = open_.back()->get_ref<json::object_t&>();
        auto [member, fresh] = members.try_emplace(std::move(key));
        // A repeated key: the value before goes, as nlohmann's builder drops it, but
        // taken apart here.
        if (!fresh) {
            take_apart(member->second, spare_);
            member->second = nullptr;
        }
        member_ = &member->second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        error_ = reader_text(error);
        return false;
    }

    std::string& error() { return error_; }

    // The value read, and the room to take it apart: the way down that it was read by.
    std::pair<json, std::vector<json*>> take() { return {std::exchange(root_, nullptr), std::move(open_)}; }

private:
    // Where the next value goes: the root, the next item of the array being read, or
    // the member whose key came last.
    json& next_slot() {
        if (open_.empty()) return root_;
        json& top = *open_.back();
        if (top.is_array()) return top.get_ref<json::array_t&>().emplace_back();
        return *member_;
    }

    template <typename Value>
    bool put(Value&& value) {
        next_slot() = std::forward<Value>(value);
        return true;
    }

    bool open(json::value_t kind) {
        const std::size_t depth = open_.size() + 1;
        make_room(open_, depth);
        make_room(spare_, depth);
        json& slot = next_slot();
        slot = json(kind);
        open_.push_back(&slot);
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    json root_;
    std::vector<json*> open_;   // the containers being read, outermost first
    std::vector<json*> spare_;  // the way down for taking a value apart
    json* member_ = nullptr;
    std::string error_;
};

}  // namespace

ReplyJson::ReplyJson(json value, std::vector<json*> path) : value_(std::move(value)), path_(std::move(path)) {}

ReplyJson::~ReplyJson() { take_apart(value_, path_); }

std::expected<ReplyJson, std::string> ReplyJson::read(std::string_view text) {
    Builder builder;
    if (!json::sax_parse(text, &builder)) return std::unexpected(std::move(builder.error()));
    auto [value, path] = builder.take();
    return ReplyJson(std::move(value), std::move(path));
}

const json& ReplyJson::member(std::string_view key) const {
    static const json none;
    if (!value_.is_object()) return none;
    const auto found = value_.find(key);
    return found == value_.end() ? none : *found;
}

}  // namespace qb
