// The program's log writer: one thread that writes the lines to a file descriptor, behind a
// bounded queue. A thread that logs only appends its line under a short lock, so that none
// ever waits on the log's reader (a pipe nobody reads, a paused terminal, a stalled journal).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace qb::log {

// The time now, in microseconds since the Unix epoch, as a line shows it.
std::int64_t unix_micros_now();

class Writer {
public:
    // `color` and `warn_shown` are for the line that tells of dropped lines: the bridge's
    // own WARN line, written when the filter shows WARN for its target.
    Writer(int fd, bool color, bool warn_shown);

    // Queues a finished line (newline included). Drops and counts it when the text not yet
    // written would pass QUEUED_BYTES, and after that until the writer has caught up to
    // half of it: the lines dropped are then one run, and one WARN line, queued in their
    // place, says how many.
    void push(std::string_view line);

    // Queues the last line: the WARN line of lines dropped before it first, whether or not
    // the writer has caught up, then the line, past the bound if need be; every line pushed
    // after it is dropped without a word. Lines pushed before it come before it.
    void push_last(std::string_view line);

    // The writer thread's body: writes the queued lines in order, a batch at a time, until
    // close() and nothing is left.
    void write_until_closed();

    // Lets write_until_closed end once what is queued is written.
    void close();

    // Waits until every line queued before the call is written, with the WARN line of the
    // lines dropped before it, or lost to a write error (a reader that went away): true.
    // False once the writer has written nothing for `stall`, or after `total`.
    bool wait_written(std::chrono::steady_clock::duration stall, std::chrono::steady_clock::duration total);

    // The memory the queue holds for text (what waits and the writer's last batch): back
    // to a few lines' worth once a backlog is written.
    std::size_t held_bytes();

private:
    bool append(std::string_view text);
    bool queue_warning();
    void queue_dropped_line();
    void write_out(std::string_view text);
    void handled(std::size_t bytes);

    const int fd_;
    const bool color_;
    const bool warn_shown_;

    std::mutex mutex_;
    std::condition_variable queued_;  // for the writer: text, dropped lines, or close()
    std::condition_variable wrote_;   // for wait_written: bytes handled
    std::string pending_;             // text not yet taken by the writer
    std::size_t batch_capacity_ = 0;  // the writer's batch memory, between batches
    std::size_t dropped_ = 0;         // lines dropped since the last WARN line
    std::uint64_t queued_total_ = 0;  // bytes queued since the start
    std::uint64_t handled_total_ = 0; // of those, written or lost to a write error
    bool closed_ = false;
    bool sealed_ = false;             // the last line is queued: nothing more is taken
    bool writer_idle_ = false;        // waiting for text: the next line must wake it
};

}  // namespace qb::log
