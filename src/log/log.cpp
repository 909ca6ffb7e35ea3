#include "log/log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>

#include "base/utf8.h"
#include "log/writer.h"

namespace qb::log {
namespace {

struct Subscriber {
    Settings settings;
    // The program's lines go to the writer thread; without one (tests), each line is
    // written under the lock.
    std::shared_ptr<Writer> writer;
    std::mutex write_lock;
    bool closed = false;  // without a writer thread: the last line is written (write_lock)

    // Replaced (by a test), the writer thread ends once it has written what is queued.
    ~Subscriber() {
        if (writer) writer->close();
    }
};

// The installed subscriber is swapped whole; readers take a shared reference.
std::shared_ptr<Subscriber> current_subscriber() noexcept;
std::atomic<std::shared_ptr<Subscriber>>& subscriber_slot() {
    static std::atomic<std::shared_ptr<Subscriber>> slot;
    return slot;
}
std::shared_ptr<Subscriber> current_subscriber() noexcept {
    return subscriber_slot().load(std::memory_order_acquire);
}

// The most verbose level any directive enables (a Level as int; NOTHING when none), so
// that an event below it is refused without touching the subscriber.
constexpr int NOTHING = static_cast<int>(Level::Error) + 1;
std::atomic<int> most_verbose_level{NOTHING};

std::optional<Level> parse_level(std::string_view word, bool& valid) {
    std::string lower(word);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    valid = true;
    if (lower == "off" || lower == "0") return std::nullopt;
    if (lower == "error" || lower == "1") return Level::Error;
    if (lower == "warn" || lower == "2") return Level::Warn;
    if (lower == "info" || lower == "3") return Level::Info;
    if (lower == "debug" || lower == "4") return Level::Debug;
    if (lower == "trace" || lower == "5") return Level::Trace;
    valid = false;
    return std::nullopt;
}

bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    return std::all_of(target.begin(), target.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == ':' || c == '-';
    });
}

// A directive's target covers every target that starts with it, so "quorlan_bridge"
// also covers "quorlan_bridge::node".
bool covers(std::string_view directive_target, std::string_view target) {
    return target.starts_with(directive_target);
}

std::string_view level_word(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
    }
    return "?????";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "";
}

constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view ITALIC = "\x1b[3m";
constexpr std::string_view RESET = "\x1b[0m";


std::string timestamp(std::int64_t unix_micros) {
    std::int64_t seconds = unix_micros / 1'000'000;
    std::int64_t micros = unix_micros % 1'000'000;
    if (micros < 0) {
        micros += 1'000'000;
        seconds -= 1;
    }
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                       micros);
}

bool filter_enables(const std::vector<Directive>& filter, Level level, std::string_view target) {
    // The most specific directive that covers the target decides; none means off.
    const Directive* best = nullptr;
    for (const Directive& directive : filter) {
        if (!covers(directive.target, target)) continue;
        if (best == nullptr || directive.target.size() >= best->target.size()) best = &directive;
    }
    if (best == nullptr || !best->level) return false;
    return static_cast<int>(level) >= static_cast<int>(*best->level);
}

}  // namespace

std::optional<std::vector<Directive>> parse_filter(std::string_view text) {
    std::vector<Directive> directives;
    while (true) {
        std::size_t comma = text.find(',');
        std::string_view part = text.substr(0, comma);
        while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front())))
            part.remove_prefix(1);
        while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back())))
            part.remove_suffix(1);
        if (!part.empty()) {
            Directive directive;
            std::string_view level_text = part;
            if (std::size_t eq = part.find('='); eq != std::string_view::npos) {
                std::string_view target = part.substr(0, eq);
                if (!valid_target(target)) return std::nullopt;
                directive.target = std::string(target);
                level_text = part.substr(eq + 1);
            }
            bool valid = false;
            directive.level = parse_level(level_text, valid);
            if (!valid) return std::nullopt;
            directives.push_back(std::move(directive));
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (directives.empty()) return std::nullopt;
    return directives;
}

namespace {

void install_subscriber(std::shared_ptr<Subscriber> subscriber) {
    int most_verbose = NOTHING;
    for (const Directive& directive : subscriber->settings.filter) {
        if (directive.level) most_verbose = std::min(most_verbose, static_cast<int>(*directive.level));
    }
    subscriber_slot().store(std::move(subscriber), std::memory_order_release);
    most_verbose_level.store(most_verbose, std::memory_order_release);
}

}  // namespace

void install(Settings settings) {
    auto subscriber = std::make_shared<Subscriber>();
    subscriber->settings = std::move(settings);
    install_subscriber(std::move(subscriber));
}

std::expected<void, std::string> install_with_writer(Settings settings, const StartThread& start) {
    auto subscriber = std::make_shared<Subscriber>();
    subscriber->writer = std::make_shared<Writer>(fileno(settings.stream), settings.color,
                                                  filter_enables(settings.filter, Level::Warn, MAIN));
    subscriber->settings = std::move(settings);
    // The thread keeps its writer: a replaced subscriber's thread ends on its own.
    auto started = start("qb-log", [writer = subscriber->writer] { writer->write_until_closed(); });
    if (!started) return std::unexpected(std::move(started.error()));
    install_subscriber(std::move(subscriber));
    return {};
}

bool flush() {
    std::shared_ptr<Subscriber> subscriber = current_subscriber();
    if (!subscriber || !subscriber->writer) return true;
    return subscriber->writer->wait_written(std::chrono::seconds(1), std::chrono::seconds(3));
}

std::expected<void, std::string> init_logging(bool check_template, const StartThread& start) {
    Settings settings;
    std::optional<std::vector<Directive>> filter;
    // A value that is not UTF-8 text, or with any invalid directive, is ignored whole.
    if (const char* value = std::getenv("QUORLAN_BRIDGE_LOG"); value && utf8::is_valid(value))
        filter = parse_filter(value);
    settings.filter = filter ? std::move(*filter)
                             : std::vector<Directive>{Directive{"", check_template ? Level::Warn
                                                                                   : Level::Info}};
    const char* no_color = std::getenv("NO_COLOR");
    settings.color = no_color == nullptr || *no_color == '\0';
    settings.stream = check_template ? stderr : stdout;
    return install_with_writer(std::move(settings), start);
}

bool enabled(Level level, std::string_view target) {
    if (static_cast<int>(level) < most_verbose_level.load(std::memory_order_relaxed)) return false;
    std::shared_ptr<Subscriber> subscriber = current_subscriber();
    return subscriber && filter_enables(subscriber->settings.filter, level, target);
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color,
                        std::int64_t unix_micros) {
    std::string line;
    line.reserve(96 + message.size());
    auto styled = [&](std::string_view style, std::string_view piece) {
        if (color) line += style;
        line += piece;
        if (color) line += RESET;
    };
    styled(DIM, timestamp(unix_micros));
    line.push_back(' ');
    styled(level_colour(level), level_word(level));
    line.push_back(' ');
    styled(DIM, fmt::format("{}:", target));
    line.push_back(' ');
    // Messages and display values may carry the node's or a miner's words.
    utf8::append_printable(line, message);
    for (const Field& field : fields) {
        line.push_back(' ');
        styled(ITALIC, field.name);
        styled(DIM, "=");
        if (field.quoted) {
            utf8::append_quoted(line, field.value);
        } else {
            utf8::append_printable(line, field.value);
        }
    }
    return line;
}

namespace {

std::string finished_line(const Subscriber& subscriber, Level level, std::string_view target,
                          std::string_view message, std::initializer_list<Field> fields) {
    std::string line = format_line(level, target, message, fields, subscriber.settings.color, unix_micros_now());
    line.push_back('\n');
    return line;
}

// To the writer thread, or without one written under the lock; the last line closes the
// log behind it, and may be empty (filtered out) to close it alone.
void deliver(Subscriber& subscriber, std::string_view line, bool last) {
    if (subscriber.writer) {
        if (last) {
            subscriber.writer->push_last(line);
        } else {
            subscriber.writer->push(line);
        }
        return;
    }
    std::lock_guard lock(subscriber.write_lock);
    if (subscriber.closed) return;
    subscriber.closed = last;
    if (line.empty()) return;
    if (subscriber.settings.sink) {
        subscriber.settings.sink(line);
    } else {
        std::fwrite(line.data(), 1, line.size(), subscriber.settings.stream);
        std::fflush(subscriber.settings.stream);
    }
}

}  // namespace

// Logging never throws: a line that cannot get its memory (an address-space limit
// reached) is not written, and whatever logged it goes on.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
    std::shared_ptr<Subscriber> subscriber = current_subscriber();
    if (!subscriber) return;
    std::string line;
    try {
        line = finished_line(*subscriber, level, target, message, fields);
    } catch (const std::bad_alloc&) {
        return;
    }
    deliver(*subscriber, line, false);
}

void emit_last(Level level, std::string_view target, std::string_view message) {
    std::shared_ptr<Subscriber> subscriber = current_subscriber();
    if (!subscriber) return;
    std::string line;
    try {
        if (filter_enables(subscriber->settings.filter, level, target))
            line = finished_line(*subscriber, level, target, message, {});
    } catch (const std::bad_alloc&) {
        // Not written, but the log is closed all the same.
    }
    deliver(*subscriber, line, true);
}

}  // namespace qb::log
