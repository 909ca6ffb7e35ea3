/*
 * Unit tests for the log module. They pin down the exact text `format_line` builds, plain and with
 * ANSI escapes, and how control characters and invalid UTF-8 are escaped or repaired. They also
 * check which filter strings `parse_filter` accepts and how an installed filter decides what
 * `enabled` reports. The Captured fixture installs a filter with a sink that collects each
 * finished line and resets to an empty Settings afterwards. The other tests cover `emit_last`
 * closing the log, a line dropped when memory runs out in a death-test child, and `init_logging`
 * reading QUORLAN_BRIDGE_LOG, NO_COLOR and QUORLAN_BRIDGE_MIN_STACK.
 */
#include "log/log.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "runtime/runtime.h"

namespace qb::log {
namespace {

// 2026-12-15T10:01:07 UTC and 42 microseconds.
constexpr std::int64_t SOME_TIME = 1797328867LL * 1'000'000 + 42;

TEST(LogLine, PlainLayout) {
    // With no fields, nothing follows the message, and the 42 microseconds of SOME_TIME show as
    // .000042 in a 27-character time.
    EXPECT_EQ(format_line(Level::Info, MAIN, "Using the config file a.toml", {}, false, SOME_TIME),
              "2026-12-15T10:01:07.000042Z  INFO quorlan_bridge: Using the config file a.toml");
    EXPECT_EQ(format_line(Level::Warn, STRATUM, "rejected a share",
                          {text("miner", "rig \"1\"\\\n\t\x01\xc2\x85"), display("height", 1234),
                           display("peer", "10.0.0.1:5000"), text("empty", "")},
                          false, 0),
              "1970-01-01T00:00:00.000000Z  WARN quorlan_bridge::stratum: rejected a share "
              "miner=\"rig \\\"1\\\"\\\\\\n\\t\\u{1}\\u{85}\" height=1234 peer=10.0.0.1:5000 empty=\"\"");
}

TEST(LogLine, LevelWordsAreFiveWide) {
    struct Case {
        Level level;
        const char* word;
        const char* colour;
    };
    // Each word is padded on the left to five columns so the target column lines up. The colour is
    // the SGR foreground number expected in coloured mode.
    constexpr Case cases[] = {
        {Level::Trace, "TRACE", "35"}, {Level::Debug, "DEBUG", "34"}, {Level::Info, " INFO", "32"},
        {Level::Warn, " WARN", "33"},  {Level::Error, "ERROR", "31"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(format_line(c.level, POW, "m", {}, false, SOME_TIME),
                  fmt::format("2026-12-15T10:01:07.000042Z {} quorlan_bridge::pow: m", c.word));
        // Coloured, the time and target are dim (SGR 2) and the level word takes its colour, each
        // closed by a reset. The separating spaces stay outside the escapes, while the pad space
        // of " INFO" sits inside the colour.
        EXPECT_EQ(format_line(c.level, POW, "m", {}, true, SOME_TIME),
                  fmt::format("\x1b[2m2026-12-15T10:01:07.000042Z\x1b[0m \x1b[{}m{}\x1b[0m "
                              "\x1b[2mquorlan_bridge::pow:\x1b[0m m",
                              c.colour, c.word));
    }
}

TEST(LogLine, ColouredFields) {
    // A field name is italic (SGR 3), the equals sign dim and the value plain. A text value is
    // still quoted in colour.
    EXPECT_EQ(format_line(Level::Error, NODE, "the node refused", {text("reason", "no"), display("code", -1)},
                          true, SOME_TIME),
              "\x1b[2m2026-12-15T10:01:07.000042Z\x1b[0m \x1b[31mERROR\x1b[0m "
              "\x1b[2mquorlan_bridge::node:\x1b[0m the node refused "
              "\x1b[3mreason\x1b[0m\x1b[2m=\x1b[0m\"no\" \x1b[3mcode\x1b[0m\x1b[2m=\x1b[0m-1");
}

TEST(LogLine, TextThatIsNotUtf8IsRepaired) {
    // The invalid byte is replaced by the three-byte U+FFFD while the bytes around it are kept.
    EXPECT_EQ(format_line(Level::Info, MAIN, "m", {text("agent", "a\xff" "b")}, false, SOME_TIME),
              "2026-12-15T10:01:07.000042Z  INFO quorlan_bridge: m agent=\"a\xef\xbf\xbd" "b\"");
}

TEST(LogLine, NoControlCharacterReachesTheLineRaw) {
    // Messages and display values carry the node's and miners' words too (error texts,
    // the node's reason for refusing a proposal); they stay unquoted but escaped.
    struct Case {
        std::string_view raw;
        std::string_view shown;
    };
    // The two-byte C1 character is escaped, while the lone 0x9b byte is not valid UTF-8 and so is
    // replaced rather than escaped. Printable non-ASCII text passes through unchanged.
    const Case cases[] = {
        {"plain \"words\" \\ stay", "plain \"words\" \\ stay"},
        {"csi \xc2\x9b" "2J", "csi \\u{9b}2J"},
        {"esc \x1b[31m del \x7f nel \xc2\x85", "esc \\u{1b}[31m del \\u{7f} nel \\u{85}"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string_view("nul \0", 5), "nul \\0"},
        {"lone \x9b byte", "lone \xef\xbf\xbd byte"},
        {"kept \xc2\xa0\xe2\x82\xac", "kept \xc2\xa0\xe2\x82\xac"},
        // What breaks a line for Unicode-aware readers, or reorders how it is shown.
        {"ls \u2028 ps \u2029", "ls \\u{2028} ps \\u{2029}"},
        {"marks \u061c\u200e\u200f", "marks \\u{61c}\\u{200e}\\u{200f}"},
        {"embed \u202a\u202b\u202c\u202d\u202e", "embed \\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}"},
        {"isolate \u2066\u2067\u2068\u2069", "isolate \\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
        // Their neighbours, the joiner inside an emoji sequence among them, stay as they are.
        {"\u00e9 \u4e2d \U0001f469\u200d\U0001f4bb \u061b\u200d\u2027\u202f\u2065\u206a",
         "\u00e9 \u4e2d \U0001f469\u200d\U0001f4bb \u061b\u200d\u2027\u202f\u2065\u206a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        // The same raw text goes in as the message, a display value and a text value. The message
        // and the display value must therefore render alike, and the text value must equal
        // `utf8::quoted`.
        EXPECT_EQ(format_line(Level::Error, MAIN, c.raw, {display("reason", c.raw), text("error", c.raw)}, false,
                              SOME_TIME),
                  fmt::format("2026-12-15T10:01:07.000042Z ERROR quorlan_bridge: {} reason={} error={}", c.shown,
                              c.shown, utf8::quoted(c.raw)));
    }
    // `quoted` also escapes the quote and the backslash, which unquoted rendering leaves as they
    // are.
    EXPECT_EQ(utf8::quoted("\xc2\x9b\"\\"), R"("\u{9b}\"\\")");
}

TEST(LogFilter, ParsesDirectives) {
    struct Case {
        const char* text;
        bool valid;
    };
    // Level words match in any case, spaces around directives are ignored and "3" is accepted as a
    // level. A bare target, an empty or spaced target, an unknown level or an empty string makes
    // the whole text invalid.
    constexpr Case cases[] = {
        {"debug", true},
        {"INFO", true},
        {"off", true},
        {"warn,quorlan_bridge::node=trace", true},
        {" info , quorlan_bridge=error ", true},
        {"3", true},
        {"loud", false},
        {"info,quorlan_bridge=loud", false},
        {"quorlan_bridge", false},
        {"=debug", false},
        {"info,bad target=debug", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_filter(c.text).has_value(), c.valid);
    }
}

// Installs a filter and collects the lines written.
class Captured : public ::testing::Test {
protected:
    void use(std::string_view filter, bool color = false) {
        auto directives = parse_filter(filter);
        ASSERT_TRUE(directives.has_value()) << filter;
        // The sink receives each finished line with its newline, so the fixture sees what the
        // stream would.
        install(Settings{.filter = *directives, .color = color, .stream = stdout,
                         .sink = [this](std::string_view line) { lines.emplace_back(line); }});
    }
    // An empty Settings enables nothing, so no sink capturing this fixture stays installed after
    // it is destroyed.
    void TearDown() override { install(Settings{}); }

    std::vector<std::string> lines;
};

TEST_F(Captured, TheMostSpecificDirectiveDecides) {
    use("warn,quorlan_bridge::pow=debug,quorlan_bridge::stratum=off");
    struct Case {
        Level level;
        std::string_view target;
        bool enabled;
    };
    // A target with a directive of its own uses it whatever the default says: pow allows Debug but
    // not Trace, and stratum is off even for Error. node and the bare crate target fall back to
    // warn.
    const Case cases[] = {
        {Level::Debug, POW, true},       {Level::Trace, POW, false},  {Level::Info, NODE, false},
        {Level::Warn, NODE, true},       {Level::Error, MAIN, true},  {Level::Error, STRATUM, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", static_cast<int>(c.level), c.target));
        EXPECT_EQ(enabled(c.level, c.target), c.enabled);
    }
}

TEST_F(Captured, MacrosWriteOneLineEachAndSkipDisabledLevels) {
    use("info");
    int formatted = 0;
    auto counted = [&] {
        ++formatted;
        return std::string("x");
    };
    // The message argument is not evaluated for a disabled level, so `counted` never runs.
    LOG_DEBUG(MAIN, counted());
    EXPECT_EQ(formatted, 0);  // a disabled event builds nothing
    LOG_INFO(NODE, "read the node's cookie");
    LOG_WARN(STRATUM, fmt::format("closing {}", 1), text("miner", "m"), display("peer", 7));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(" INFO quorlan_bridge::node: read the node's cookie\n")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" WARN quorlan_bridge::stratum: closing 1 miner=\"m\" peer=7\n")) << lines[1];
    // The length is exactly the 27-character time plus the rest, so nothing else is added before
    // the time.
    EXPECT_EQ(lines[0].size(), std::string_view("2026-12-15T10:01:07.000042Z").size() +
                                   std::string_view("  INFO quorlan_bridge::node: read the node's cookie\n").size());
}

TEST_F(Captured, TheLastLineClosesTheLogWhetherOrNotTheFilterShowsIt) {
    for (const char* filter : {"info", "error"}) {
        SCOPED_TRACE(filter);
        lines.clear();
        use(filter);
        LOG_ERROR(MAIN, "before");
        // `emit_last` writes its line only when the filter shows Info, but it closes the log
        // either way. The later LOG_ERROR and the second `emit_last` add nothing, so "error"
        // leaves only "before".
        emit_last(Level::Info, MAIN, "interrupted, shutting down");
        LOG_ERROR(MAIN, "after");
        emit_last(Level::Info, MAIN, "a second last line");
        std::vector<std::string> expected{" ERROR quorlan_bridge: before\n"};
        if (std::string_view(filter) == "info") expected.push_back("  INFO quorlan_bridge: interrupted, shutting down\n");
        ASSERT_EQ(lines.size(), expected.size());
        for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].ends_with(expected[i])) << lines[i];
    }
}

// Logs a line, and the last line, whose copy cannot get memory; says whether it went on.
void log_without_room() {
    install(Settings{.filter = *parse_filter("info"), .color = false, .stream = stderr, .sink = {}});
    const std::string message(64 << 20, 'x');
    // Room for the lines below, none for a copy of the message.
    long pages = 0;
    // The first field of statm is the process size in pages. The limit below allows that size,
    // assuming 4096-byte pages, plus 16 MiB: enough for the small allocations, not for another 64
    // MiB copy.
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    const rlimit limit{static_cast<rlim_t>(pages) * 4096 + (16u << 20), RLIM_INFINITY};
    // Exit code 3 tells a refused limit apart from the success code 0.
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::exit(3);
    LOG_INFO(MAIN, message);
    emit_last(Level::Info, MAIN, message);
    // This line is reached only if both logging calls returned. The expected stderr holds nothing
    // else, so neither 64 MiB line was written.
    std::fprintf(stderr, "went on\n");
    std::exit(0);
}

TEST(LogMemory, ALineThatCannotGetItsMemoryIsDroppedAndTheCallerGoesOn) {
#if defined(QB_SANITIZER)
    GTEST_SKIP() << "under -fsanitize=" QB_SANITIZER ", a lowered RLIMIT_AS leaves the sanitizer's own "
                    "allocator no room";
#endif
    // The threadsafe style re-runs the test binary for the child, and the lowered address-space
    // limit applies only in that child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(log_without_room(), ::testing::ExitedWithCode(0), "^went on\n$");
}

TEST(LogFilter, NothingIsEnabledBeforeInstall) {
    install(Settings{});
    EXPECT_FALSE(enabled(Level::Error, MAIN));
}

// init_logging reads the environment; each case sets it, logs a few lines and looks at
// what reached standard output and standard error.
class InitLogging : public ::testing::Test {
protected:
    void TearDown() override {
        unsetenv("QUORLAN_BRIDGE_LOG");
        unsetenv("NO_COLOR");
        unsetenv("QUORLAN_BRIDGE_MIN_STACK");
        install(Settings{});
    }

    struct Output {
        std::string out;
        std::string err;
    };

    // `check_template` picks the mode whose output and default level the tests inspect. One line
    // is logged at each of debug, info and warn, each to a different target.
    Output run(bool check_template) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_TRUE(init_logging(check_template, runtime::start_detached).has_value());
        LOG_DEBUG(NODE, "a debug line");
        LOG_INFO(MAIN, "an info line");
        LOG_WARN(STRATUM, "a warn line");
        // `flush` returns true once everything queued has been written.
        EXPECT_TRUE(flush());  // the writer thread's lines, before the streams are restored
        Output output;
        output.err = testing::internal::GetCapturedStderr();
        output.out = testing::internal::GetCapturedStdout();
        return output;
    }
};

TEST_F(InitLogging, DefaultsToInfoOnStandardOutputWithColour) {
    unsetenv("QUORLAN_BRIDGE_LOG");
    unsetenv("NO_COLOR");
    Output output = run(false);
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(output.out.find("a debug line"), std::string::npos);
    // With nothing set, info shows and debug does not, and colour is on.
    EXPECT_NE(output.out.find("\x1b[2mquorlan_bridge:\x1b[0m an info line\n"), std::string::npos) << output.out;
    EXPECT_NE(output.out.find("a warn line"), std::string::npos);
}

TEST_F(InitLogging, CheckModeWritesWarningsToStandardError) {
    setenv("NO_COLOR", "1", 1);
    Output output = run(true);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err.find("an info line"), std::string::npos);
    // Check mode writes to standard error at warn and above, and NO_COLOR=1 turns colour off.
    EXPECT_TRUE(output.err.ends_with("  WARN quorlan_bridge::stratum: a warn line\n")) << output.err;
}

TEST_F(InitLogging, AnInvalidDirectiveDiscardsTheWholeFilter) {
    struct Case {
        const char* filter;
        bool check_template;
        bool debug_shown;
        bool info_shown;
    };
    // A filter that fails to parse, text that is not UTF-8 included, is discarded entirely, and
    // the mode's default applies: info normally, warn in check mode.
    // "quorlan_bridge::node=debug,error" shows the node's debug line yet hides the info line on
    // the bare target.
    constexpr Case cases[] = {
        {"debug", false, true, true},
        {"debug", true, true, true},
        {"debug,quorlan_bridge=loud", false, false, true},
        {"debug,quorlan_bridge=loud", true, false, false},
        {"error", false, false, false},
        {"quorlan_bridge::node=debug,error", false, true, false},
        {"debug\xff", false, false, true},  // not UTF-8 text
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} check={}", c.filter, c.check_template));
        setenv("QUORLAN_BRIDGE_LOG", c.filter, 1);
        setenv("NO_COLOR", "yes", 1);
        Output output = run(c.check_template);
        const std::string& written = c.check_template ? output.err : output.out;
        EXPECT_EQ(written.find("a debug line") != std::string::npos, c.debug_shown) << written;
        EXPECT_EQ(written.find("an info line") != std::string::npos, c.info_shown) << written;
    }
}

TEST_F(InitLogging, AWriterThreadThatCannotStartIsTheErrorAndNothingIsInstalled) {
    install(Settings{});
    // 2^63 bytes.
    const std::string value = std::to_string(std::size_t{1} << 63);  // a stack no system grants
    setenv("QUORLAN_BRIDGE_MIN_STACK", value.c_str(), 1);
    auto installed = init_logging(false, runtime::start_detached);
    ASSERT_FALSE(installed.has_value());
    // The error names the thread, the stack size actually requested and the variable's raw value.
    // The size is computed by `granted_stack_size` from the request, the page size and the static
    // TLS size.
    const std::string head = fmt::format(
        "could not start the thread \"qb-log\" with a stack of {} bytes (QUORLAN_BRIDGE_MIN_STACK={}): ",
        runtime::granted_stack_size(std::size_t{1} << 63, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)),
                                    runtime::static_tls_size()),
        value);
    EXPECT_TRUE(installed.error().starts_with(head)) << installed.error();
    // A reason must follow the colon.
    EXPECT_GT(installed.error().size(), head.size());
    // After the failed start nothing is installed, so even Error stays disabled.
    EXPECT_FALSE(enabled(Level::Error, MAIN));
}

TEST_F(InitLogging, AnEmptyNoColorKeepsColour) {
    setenv("NO_COLOR", "", 1);
    // An empty NO_COLOR counts as unset. Any non-empty value, "0" included, turns colour off.
    EXPECT_NE(run(false).out.find("\x1b["), std::string::npos);
    setenv("NO_COLOR", "0", 1);
    EXPECT_EQ(run(false).out.find("\x1b["), std::string::npos);
}

}  // namespace
}  // namespace qb::log
