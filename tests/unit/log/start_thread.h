// The log's writer thread started as the program starts it.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/runtime.h"

namespace qb::log {

inline std::expected<void, std::string> start_thread(std::string_view name, std::function<void()> body) {
    auto thread = runtime::spawn_thread(name, std::move(body));
    if (!thread) return std::unexpected(thread.error().message());
    thread->detach();
    return {};
}

}  // namespace qb::log
