// The one logging facade of the bridge: leveled events with a target, a message and
// named fields, written as one text line each.
//
//   LOG_INFO(log::NODE, "read the node's cookie");
//   LOG_WARN(log::STRATUM, "rejected a share",
//            log::text("miner", label), log::display("peer", peer), log::display("height", h));
//
// The macros check the filter first, so a disabled event formats nothing.
#pragma once

#include <cstdint>
#include <cstdio>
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

// Installs the process-wide subscriber. Later calls replace it (tests do that).
void install(Settings settings);

// The program's set-up: the filter from QUORLAN_BRIDGE_LOG (else "info", or "warn"
// in check mode), colour unless NO_COLOR is non-empty, standard output or, in check
// mode, standard error.
void init_logging(bool check_template);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields);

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
