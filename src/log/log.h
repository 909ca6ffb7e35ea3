// The one logging facade of the bridge: leveled events with a target, a message and
// named fields, written as one text line each.
//
//   LOG_INFO(log::NODE, "read the node's cookie");
//   LOG_WARN(log::STRATUM, "rejected a share",
//            log::text("miner", label), log::display("peer", peer), log::display("height", h));
//
// The macros check the filter first, so a disabled event formats nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qb::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

inline constexpr std::string_view MAIN = "quorlan_bridge";
inline constexpr std::string_view NODE = "quorlan_bridge::node";
inline constexpr std::string_view POW = "quorlan_bridge::pow";
inline constexpr std::string_view STRATUM = "quorlan_bridge::stratum";

// One named value of an event. Text fields are written quoted and escaped; display
// fields (numbers, addresses, other values shown as they print) are written bare.
struct Field {
    std::string_view name;
    std::string value;
    bool quoted;
};

inline Field text(std::string_view name, std::string_view value) {
    return Field{name, std::string(value), true};
}

template <typename T>
Field display(std::string_view name, const T& value) {
    return Field{name, fmt::format("{}", value), false};
}

// One filter directive: a level for every target (target empty) or for the targets that
// start with `target` ("quorlan_bridge=debug" also covers "quorlan_bridge::node"). The
// most specific directive covering a target decides; no directive means off.
// A level of nullopt is "off".
struct Directive {
    std::string target;
    std::optional<Level> level;
};

// Parses a comma-separated filter; nullopt when any directive is invalid.
std::optional<std::vector<Directive>> parse_filter(std::string_view text);

struct Settings {
    std::vector<Directive> filter;
    bool color = true;
    std::FILE* stream = stdout;
    // Receives each finished line (newline included) in place of the stream; for tests.
    std::function<void(std::string_view)> sink;
};

// Installs the process-wide subscriber, which writes each line (or gives it to the sink)
// before the call that logs it returns. Later calls replace it (tests do that).
void install(Settings settings);

// The most text that waits for the writer thread of install_with_writer: a line that
// would pass it is dropped.
inline constexpr std::size_t QUEUED_BYTES = 1024 * 1024;

// Starts `body` on a thread named `name` that holds SIGINT blocked and is never joined
// (runtime::start_detached); the error is why the thread did not start.
using StartThread =
    std::function<std::expected<void, std::string>(std::string_view name, std::function<void()> body)>;

// Installs the process-wide subscriber with a writer thread of its own, started by
// `start`, which writes the lines in order to the stream's file descriptor (the sink is
// for install alone). A thread that logs never waits on the stream's reader: past
// QUEUED_BYTES of text not yet written, lines are dropped and counted, and once the
// writer has caught up to half of it, a WARN line in their place says how many ("the
// log's reader fell behind: dropped 1234 lines"). The error is the thread's, and then
// nothing is installed.
std::expected<void, std::string> install_with_writer(Settings settings, const StartThread& start);

// The program's set-up, with install_with_writer: the filter from QUORLAN_BRIDGE_LOG
// (else "info", or "warn" in check mode), colour unless NO_COLOR is non-empty, standard
// output or, in check mode, standard error.
std::expected<void, std::string> init_logging(bool check_template, const StartThread& start);

// Waits until the writer thread has written every line logged before the call, but
// never long on a reader that does not read: true once they are written (or lost to a
// reader that went away); false once the writer has written nothing for a second, or
// after three seconds in all. Without a writer thread, true at once.
bool flush();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields);

// The process's last line ("interrupted, shutting down"): logged as emit logs it when the
// filter shows it, after the WARN line of any lines dropped before it. Shown or not, it
// closes the log: a line that any thread logs after it is dropped, so that work still under
// way when it comes logs before it or not at all.
void emit_last(Level level, std::string_view target, std::string_view message);

// The line as it is written, without the newline; exposed for tests.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color,
                        std::int64_t unix_micros);

}  // namespace qb::log

#define QB_LOG(level, target, message, ...)                                        \
    do {                                                                           \
        if (::qb::log::enabled(level, target))                                     \
            ::qb::log::emit(level, target, message, {__VA_ARGS__});                 \
    } while (false)

#define LOG_TRACE(target, ...) QB_LOG(::qb::log::Level::Trace, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) QB_LOG(::qb::log::Level::Debug, target, __VA_ARGS__)
#define LOG_INFO(target, ...) QB_LOG(::qb::log::Level::Info, target, __VA_ARGS__)
#define LOG_WARN(target, ...) QB_LOG(::qb::log::Level::Warn, target, __VA_ARGS__)
#define LOG_ERROR(target, ...) QB_LOG(::qb::log::Level::Error, target, __VA_ARGS__)
