#include "log/writer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"

namespace qb::log {
namespace {

// A write at a time: few system calls, and a slow reader's progress shows as it goes, to
// wait_written and to the bound on what waits.
constexpr std::size_t CHUNK_BYTES = 16 * 1024;

// Past this much text waiting, the reader is behind: the text gets room for all the bound
// lets wait at once, and gives it back once written.
constexpr std::size_t BACKLOG_BYTES = 64 * 1024;

// The writer's pause after each batch: the lines logged meanwhile go out together with
// the next one, and no thread that logs pays for waking the writer but the first after
// a quiet spell.
constexpr std::chrono::milliseconds BATCH_PAUSE{1};

std::string dropped_text(std::size_t dropped) {
    return fmt::format("the log's reader fell behind: dropped {} line{}", dropped, dropped == 1 ? "" : "s");
}

}  // namespace

std::int64_t unix_micros_now() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(now).count();
}

Writer::Writer(int fd, bool color, bool warn_shown) : fd_(fd), color_(color), warn_shown_(warn_shown) {}

bool Writer::append(std::string_view text) {
    // A string that doubled its way up to the bound would leave each smaller copy behind in
    // the allocator's arenas.
    const std::size_t size = pending_.size() + text.size();
    try {
        if (size > pending_.capacity() && size > BACKLOG_BYTES) pending_.reserve(QUEUED_BYTES + BACKLOG_BYTES);
        pending_ += text;
    } catch (const std::bad_alloc&) {
        // No memory for it (an address-space limit reached): the text is not queued, and
        // the caller goes on, as it would for a reader that fell behind.
        return false;
    }
    queued_total_ += text.size();
    return true;
}

// Called with the lock held: the WARN line of the run of dropped lines, when the filter
// shows it. False when it could not be had (no memory for it), and is still owed.
bool Writer::queue_warning() {
    if (!warn_shown_) return true;
    try {
        std::string warning = format_line(Level::Warn, MAIN, dropped_text(dropped_), {}, color_, unix_micros_now());
        warning.push_back('\n');
        return append(warning);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Called with the lock held: once the writer has caught up, the WARN line of the run of
// dropped lines goes where they would have been.
void Writer::queue_dropped_line() {
    if (dropped_ == 0 || queued_total_ - handled_total_ > QUEUED_BYTES / 2) return;
    if (queue_warning()) dropped_ = 0;
}

void Writer::push(std::string_view line) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (sealed_) return;
        queue_dropped_line();
        // A writer that waits (this line alone is too long) comes to tell of it.
        if (dropped_ > 0 || queued_total_ - handled_total_ + line.size() > QUEUED_BYTES || !append(line))
            ++dropped_;
        wake = std::exchange(writer_idle_, false);
    }
    if (wake) queued_.notify_one();
}

void Writer::push_last(std::string_view line) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (sealed_) return;
        if (dropped_ > 0) queue_warning();
        dropped_ = 0;
        append(line);
        sealed_ = true;
        wake = std::exchange(writer_idle_, false);
    }
    if (wake) queued_.notify_one();
}

void Writer::write_until_closed() {
    std::string batch;
    std::unique_lock lock(mutex_);
    while (true) {
        writer_idle_ = true;
        queued_.wait(lock, [this] { return !pending_.empty() || dropped_ > 0 || closed_; });
        writer_idle_ = false;
        // With nothing being written, nothing stands in the way of the WARN line.
        queue_dropped_line();
        if (pending_.empty()) {
            if (closed_) return;
            continue;
        }
        batch.swap(pending_);
        batch_capacity_ = batch.capacity();
        lock.unlock();
        write_out(batch);
        // The room of a burst, or of a reader that fell behind, goes back once written.
        if (batch.capacity() > BACKLOG_BYTES) {
            std::string().swap(batch);
        } else {
            batch.clear();
        }
        std::this_thread::sleep_for(BATCH_PAUSE);
        lock.lock();
        batch_capacity_ = batch.capacity();
    }
}

std::size_t Writer::held_bytes() {
    std::lock_guard lock(mutex_);
    return pending_.capacity() + batch_capacity_;
}

void Writer::handled(std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        handled_total_ += bytes;
    }
    wrote_.notify_all();
}

void Writer::write_out(std::string_view text) {
    while (!text.empty()) {
        const ssize_t wrote = ::write(fd_, text.data(), std::min(text.size(), CHUNK_BYTES));
        if (wrote > 0) {
            text.remove_prefix(static_cast<std::size_t>(wrote));
            handled(static_cast<std::size_t>(wrote));
        } else if (wrote < 0 && errno == EINTR) {
            continue;
        } else if (wrote < 0 && errno == EAGAIN) {
            // A descriptor set non-blocking by whoever shares it: wait as a blocking one would.
            pollfd writable{.fd = fd_, .events = POLLOUT, .revents = 0};
            ::poll(&writable, 1, -1);
        } else {
            // The reader went away (EPIPE, as SIGPIPE is ignored) or the descriptor failed:
            // the rest of the batch is lost, and the next batch tries again.
            handled(text.size());
            return;
        }
    }
}

void Writer::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        writer_idle_ = false;
    }
    queued_.notify_one();
}

bool Writer::wait_written(std::chrono::steady_clock::duration stall, std::chrono::steady_clock::duration total) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + total;
    std::unique_lock lock(mutex_);
    std::uint64_t target = queued_total_;
    // The WARN line of lines dropped before the call is queued once the writer catches up;
    // with the filter hiding it, there is nothing more to wait for.
    bool warning_owed = dropped_ > 0 && warn_shown_;
    std::uint64_t seen = handled_total_;
    Clock::time_point last_progress = Clock::now();
    while (true) {
        if (warning_owed && dropped_ == 0) {
            warning_owed = false;
            target = queued_total_;
        }
        if (!warning_owed && handled_total_ >= target) return true;
        const Clock::time_point now = Clock::now();
        if (handled_total_ != seen) {
            seen = handled_total_;
            last_progress = now;
        }
        if (now >= deadline || now - last_progress >= stall) return false;
        wrote_.wait_until(lock, std::min(deadline, last_progress + stall));
    }
}

}  // namespace qb::log
