// The program's log writer on a real pipe: whole lines in order, a reader that stops
// reading costs dropped lines (told of in place) and never a wait, one that goes away
// costs the lines only.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "runtime/runtime.h"

namespace qb::log {
namespace {

// A pipe whose write end takes the log; the test reads the other end, or does not.
class LogPipe {
public:
    LogPipe() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2 failed";
        read_end_ = ends[0];
        stream_ = fdopen(ends[1], "w");
    }
    ~LogPipe() {
        if (stream_ != nullptr) std::fclose(stream_);
        if (reader_.joinable()) reader_.join();
        if (read_end_ >= 0) ::close(read_end_);
    }
    LogPipe(const LogPipe&) = delete;
    LogPipe& operator=(const LogPipe&) = delete;

    std::FILE* stream() const { return stream_; }
    int write_end() const { return fileno(stream_); }

    // Reads on a thread of its own, until the write end closes.
    void start_reading() {
        reader_ = std::thread([this] {
            char buffer[65536];
            ssize_t got;
            while ((got = ::read(read_end_, buffer, sizeof buffer)) != 0) {
                if (got > 0) text_.append(buffer, static_cast<std::size_t>(got));
            }
        });
    }

    void close_read_end() {
        ::close(read_end_);
        read_end_ = -1;
    }

    // Installs a subscriber without a writer thread, closes the write end and gives the
    // lines read. The test has flushed first, so the writer thread writes nothing more.
    std::vector<std::string> finish() {
        install(Settings{});
        std::fclose(stream_);
        stream_ = nullptr;
        reader_.join();
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text_.substr(start, end - start));
        EXPECT_EQ(start, text_.size()) << "a line without its newline";
        return lines;
    }

private:
    int read_end_ = -1;
    std::FILE* stream_ = nullptr;
    std::thread reader_;
    std::string text_;
};

Settings settings_for(const LogPipe& pipe, std::string_view filter = "info", bool color = false) {
    return Settings{.filter = *parse_filter(filter), .color = color, .stream = pipe.stream(), .sink = {}};
}

// A line as written, without its time: the layout is fixed, so the time is the first
// 27 characters (within one dim style when coloured).
std::string untimed(std::string_view line, bool color) {
    const std::size_t time = color ? 4 + 27 + 4 : 27;
    return std::string(line.substr(std::min(time, line.size())));
}

std::string untimed(Level level, std::string_view target, std::string_view message,
                    std::initializer_list<Field> fields, bool color) {
    return untimed(format_line(level, target, message, fields, color, 0), color);
}

std::string dropped_line(std::size_t dropped, bool color) {
    return untimed(Level::Warn, MAIN,
                   fmt::format("the log's reader fell behind: dropped {} line{}", dropped, dropped == 1 ? "" : "s"),
                   {}, color);
}

TEST(LogWriter, LinesFromManyThreadsComeOutWholeAndInOrder) {
    constexpr int THREADS = 4;
    constexpr int LINES = 2000;  // about 600 KB in all: below the bound, so none is dropped
    LogPipe pipe;
    pipe.start_reading();
    ASSERT_TRUE(install_with_writer(settings_for(pipe), runtime::start_detached));
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t] {
            for (int n = 0; n < LINES; ++n) LOG_INFO(STRATUM, "a line", display("t", t), display("n", n));
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(flush());
    std::vector<std::string> lines = pipe.finish();

    ASSERT_EQ(lines.size(), std::size_t{THREADS * LINES});
    int next[THREADS] = {};
    for (const std::string& line : lines) {
        const std::size_t t_at = line.find(" t=");
        ASSERT_NE(t_at, std::string::npos) << line;
        const int t = line[t_at + 3] - '0';
        ASSERT_TRUE(t >= 0 && t < THREADS) << line;
        ASSERT_EQ(untimed(line, false), untimed(Level::Info, STRATUM, "a line", {display("t", t), display("n", next[t])},
                                                false));
        ++next[t];
    }
}

TEST(LogWriter, AReaderThatStopsReadingCostsDroppedLinesToldOfInPlaceAndNeverAWait) {
    struct Case {
        const char* name;
        bool non_blocking;  // the descriptor set so by whoever shares it
        bool color;
    };
    constexpr Case cases[] = {
        {"blocking", false, false},
        {"non-blocking", true, false},
        {"coloured", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogPipe pipe;
        if (c.non_blocking) fcntl(pipe.write_end(), F_SETFL, fcntl(pipe.write_end(), F_GETFL) | O_NONBLOCK);
        ASSERT_TRUE(install_with_writer(settings_for(pipe, "info", c.color), runtime::start_detached));

        // Lines of 70 bytes or more, three times what the pipe and the queue hold together:
        // every call returns, and many lines are dropped.
        const std::size_t pipe_bytes = static_cast<std::size_t>(fcntl(pipe.write_end(), F_GETPIPE_SZ));
        const std::size_t count = 3 * (QUEUED_BYTES + pipe_bytes) / 70;
        for (std::size_t n = 0; n < count; ++n) LOG_INFO(STRATUM, "a line", display("n", n));
        EXPECT_FALSE(flush());  // nothing written for a second: it gives up

        pipe.start_reading();
        EXPECT_TRUE(flush());
        LOG_INFO(STRATUM, "the reader reads again");
        EXPECT_TRUE(flush());
        std::vector<std::string> lines = pipe.finish();

        // Each WARN line stands where its lines would be: with the lines before it, every
        // number is accounted for, in order.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(untimed(lines.back(), c.color),
                  untimed(Level::Info, STRATUM, "the reader reads again", {}, c.color));
        lines.pop_back();
        std::size_t next = 0;
        std::size_t warnings = 0;
        const std::string warn_head = untimed(Level::Warn, MAIN, "the log's reader fell behind: dropped ", {}, c.color);
        for (const std::string& line : lines) {
            const std::string shown = untimed(line, c.color);
            if (shown.starts_with(warn_head)) {
                const std::size_t dropped = std::stoul(shown.substr(warn_head.size()));
                ASSERT_EQ(shown, dropped_line(dropped, c.color));
                ASSERT_GT(dropped, 0u);
                next += dropped;
                ++warnings;
            } else {
                ASSERT_EQ(shown, untimed(Level::Info, STRATUM, "a line", {display("n", next)}, c.color));
                ++next;
            }
        }
        EXPECT_EQ(next, count);
        EXPECT_GE(warnings, 1u);
        // What was written fits in the pipe and the queue.
        EXPECT_LE(lines.size() - warnings, (QUEUED_BYTES + pipe_bytes) / 70);
    }
}

TEST(LogWriter, ALineLongerThanTheBoundIsDroppedAndToldOfWhenTheFilterShowsTheWarning) {
    struct Case {
        const char* filter;
        bool told;
    };
    constexpr Case cases[] = {
        {"info", true},
        {"quorlan_bridge=error,quorlan_bridge::stratum=info", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        LogPipe pipe;
        pipe.start_reading();
        ASSERT_TRUE(install_with_writer(settings_for(pipe, c.filter), runtime::start_detached));
        LOG_INFO(STRATUM, std::string(QUEUED_BYTES, 'x'));
        EXPECT_TRUE(flush());
        LOG_INFO(STRATUM, "a short line");
        EXPECT_TRUE(flush());
        std::vector<std::string> shown;
        for (const std::string& line : pipe.finish()) shown.push_back(untimed(line, false));
        std::vector<std::string> expected;
        if (c.told) expected.push_back(dropped_line(1, false));
        expected.push_back(untimed(Level::Info, STRATUM, "a short line", {}, false));
        EXPECT_EQ(shown, expected);
    }
}

TEST(LogWriter, OnceALineIsDroppedNoneGetsInUntilTheWriterHasCaughtUpHalfway) {
    LogPipe pipe;
    ASSERT_TRUE(install_with_writer(settings_for(pipe), runtime::start_detached));
    // With the pipe unread, most of the first line waits, more than half the bound: the
    // second does not fit, and the third, which would, comes after it.
    const std::string first(QUEUED_BYTES * 3 / 4, 'a');
    const std::string second(QUEUED_BYTES / 2, 'b');
    LOG_INFO(STRATUM, first);
    LOG_INFO(STRATUM, second);
    LOG_INFO(STRATUM, "a short line");
    pipe.start_reading();
    EXPECT_TRUE(flush());
    LOG_INFO(STRATUM, "the reader reads again");
    EXPECT_TRUE(flush());
    std::vector<std::string> shown;
    for (const std::string& line : pipe.finish()) shown.push_back(untimed(line, false));
    const std::vector<std::string> expected = {
        untimed(Level::Info, STRATUM, first, {}, false),
        dropped_line(2, false),
        untimed(Level::Info, STRATUM, "the reader reads again", {}, false),
    };
    EXPECT_EQ(shown, expected);
}

TEST(LogWriter, AReaderThatWentAwayCostsTheLinesOnly) {
    std::signal(SIGPIPE, SIG_IGN);  // as the program does
    LogPipe pipe;
    pipe.close_read_end();
    ASSERT_TRUE(install_with_writer(settings_for(pipe), runtime::start_detached));
    for (int n = 0; n < 20000; ++n) LOG_INFO(STRATUM, "a line", display("n", n));
    // Every line was handled (lost): nothing to wait for.
    EXPECT_TRUE(flush());
    install(Settings{});
}

}  // namespace
}  // namespace qb::log
