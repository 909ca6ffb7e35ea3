// The node's answer read as one JSON value, in the memory the answer can have and no
// more. nlohmann's reader throws std::bad_alloc when memory runs out, which is easy to
// catch; but its values, as they are destroyed, first set aside room for every child
// of a container, and a failure there is an exception out of a destructor, which ends
// the process. So the answer is read through a builder that keeps, as the value grows,
// the room for taking it apart again from its leaves, and a value is only ever taken
// apart that way: whether an answer is read whole, fails to parse or runs out of memory
// half way, giving its memory back takes none.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qb {

class ReplyJson {
public:
    // The whole of `text` as one JSON value, as nlohmann::json::parse reads it, or the
    // reader's message for a text that is not JSON (without the library's tag). Throws
    // std::bad_alloc when memory runs out, with all that was read given back.
    static std::expected<ReplyJson, std::string> read(std::string_view text);

    ReplyJson(ReplyJson&& other) noexcept = default;
    ReplyJson& operator=(ReplyJson&&) = delete;
    ReplyJson(const ReplyJson&) = delete;
    ReplyJson& operator=(const ReplyJson&) = delete;
    ~ReplyJson();

    const nlohmann::json& value() const { return value_; }
    // The member `key` of the value; null when the value is not an object or lacks it.
    const nlohmann::json& member(std::string_view key) const;

private:
    ReplyJson(nlohmann::json value, std::vector<nlohmann::json*> path);

    nlohmann::json value_;
    // The way down from the value to a container being taken apart: its room, at least
    // the value's depth, is set aside while the value is read.
    std::vector<nlohmann::json*> path_;
};

}  // namespace qb
