// A configured number of seconds as a deadline. Configured values may be far beyond what
// the clock can count (u64 seconds against i64 nanoseconds): such a wait saturates at the
// clock's last reading, which in practice never comes, instead of wrapping into the past.
#pragma once

#include <chrono>
#include <cstdint>

namespace qb {

using MonotonicTime = std::chrono::steady_clock::time_point;

// from + secs, or MonotonicTime::max() when that cannot be represented.
constexpr MonotonicTime deadline_after(MonotonicTime from, std::uint64_t secs) {
    using std::chrono::seconds;
    const auto room = std::chrono::duration_cast<seconds>(MonotonicTime::max() - from).count();
    if (room < 0 || secs >= static_cast<std::uint64_t>(room)) return MonotonicTime::max();
    return from + seconds(static_cast<seconds::rep>(secs));
}

// secs after now.
inline MonotonicTime deadline_in(std::uint64_t secs) {
    return deadline_after(std::chrono::steady_clock::now(), secs);
}

}  // namespace qb
