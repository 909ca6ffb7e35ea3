// The program's log writer on a real pipe: whole lines in order, a reader that stops
// reading costs dropped lines (told of in place) and never a wait, one that goes away
// costs the lines only.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "log/writer.h"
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
        return close_and_read();
    }

    // Closes the write end and gives the lines read; whatever wrote to it has ended.
    std::vector<std::string> close_and_read() {
        if (!reader_.joinable()) start_reading();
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

// A Writer of the test's own on the pipe, whose thread the test starts and joins.
class OwnWriter {
public:
    OwnWriter(LogPipe& pipe, bool warn_shown) : writer_(pipe.write_end(), false, warn_shown) {}
    ~OwnWriter() { stop(); }

    Writer& operator*() { return writer_; }
    Writer* operator->() { return &writer_; }

    void start() {
        thread_ = std::thread([this] { writer_.write_until_closed(); });
    }
    // Closes the writer and waits until it has written what it will.
    void stop() {
        if (std::exchange(stopped_, true)) return;
        writer_.close();
        if (!thread_.joinable()) start();
        thread_.join();
    }

private:
    Writer writer_;
    std::thread thread_;
    bool stopped_ = false;
};

// A line read back from a Writer pushed raw text: a long run of one letter as "a×N", a
// line the Writer formatted (the WARN) without its time, any other as it is.
std::string summary(const std::string& line) {
    if (line.size() > 64 && line.find_first_not_of(line[0]) == std::string::npos)
        return fmt::format("{}×{}", line[0], line.size());
    if (line.size() > 27 && line[4] == '-' && line[10] == 'T') return untimed(line, false);
    return line;
}

std::vector<std::string> summaries(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) out.push_back(summary(line));
    return out;
}

TEST(LogWriter, ALineOfExactlyTheBoundIsTakenAndOneByteMoreIsDropped) {
    for (const std::size_t size : {QUEUED_BYTES, QUEUED_BYTES + 1}) {
        SCOPED_TRACE(size);
        LogPipe pipe;
        pipe.start_reading();
        OwnWriter writer(pipe, true);
        writer.start();
        const std::string line = std::string(size - 1, 'x') + "\n";
        writer->push(line);  // nothing waits yet: the line alone counts against the bound
        ASSERT_TRUE(writer->wait_written(std::chrono::seconds(10), std::chrono::seconds(10)));
        writer->push("after\n");
        writer.stop();
        const std::vector<std::string> expected =
            size == QUEUED_BYTES ? std::vector<std::string>{fmt::format("x×{}", size - 1), "after"}
                                 : std::vector<std::string>{dropped_line(1, false), "after"};
        EXPECT_EQ(summaries(pipe.close_and_read()), expected);
    }
}

TEST(LogWriter, WhatIsQueuedWhenTheWriterClosesIsWrittenWithTheWarningItOwes) {
    struct Case {
        const char* name;
        bool drop;  // a line too long for the bound comes after the first
    };
    for (const Case c : {Case{"lines only", false}, Case{"a warning owed", true}}) {
        SCOPED_TRACE(c.name);
        LogPipe pipe;
        pipe.start_reading();
        OwnWriter writer(pipe, true);
        // Queued before the writer runs: more than half the bound waits, so the warning
        // of a line dropped now is owed until the writer has written it.
        const std::string first(QUEUED_BYTES * 3 / 4, 'a');
        writer->push(first + "\n");
        if (c.drop) writer->push(std::string(QUEUED_BYTES, 'b') + "\n");
        writer->push("c\n");  // dropped too when a warning is owed: the run goes on
        writer->close();
        writer.start();
        writer.stop();
        const std::string big = fmt::format("a×{}", first.size());
        const std::vector<std::string> expected =
            c.drop ? std::vector<std::string>{big, dropped_line(2, false)} : std::vector<std::string>{big, "c"};
        EXPECT_EQ(summaries(pipe.close_and_read()), expected);
    }
}

TEST(LogWriter, TheLastLineComesAfterTheWarningItOwesAndNothingAfterIt) {
    struct Case {
        const char* name;
        bool warn_shown;
    };
    for (const Case c : {Case{"warning shown", true}, Case{"warning filtered out", false}}) {
        SCOPED_TRACE(c.name);
        LogPipe pipe;
        OwnWriter writer(pipe, c.warn_shown);
        const std::string first(QUEUED_BYTES * 3 / 4, 'a');
        writer->push(first + "\n");
        std::string second(QUEUED_BYTES / 2 + 1, 'b');
        second.back() = '\n';
        writer->push(second);  // past the bound: dropped
        // The writer has not caught up, yet the warning goes now, before the last line,
        // which passes the bound.
        writer->push_last("last\n");
        writer->push("after the last\n");
        writer.start();
        pipe.start_reading();
        writer.stop();
        std::vector<std::string> expected{fmt::format("a×{}", first.size())};
        if (c.warn_shown) expected.push_back(dropped_line(1, false));
        expected.push_back("last");
        EXPECT_EQ(summaries(pipe.close_and_read()), expected);
    }
}

TEST(LogWriter, NoThreadLogsAfterTheLastLine) {
    constexpr int THREADS = 4;
    LogPipe pipe;
    pipe.start_reading();
    ASSERT_TRUE(install_with_writer(settings_for(pipe), runtime::start_detached));
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            started.fetch_add(1);
            for (int n = 0; !stop.load(); ++n) LOG_INFO(STRATUM, "a line", display("t", t), display("n", n));
        });
    }
    while (started.load() < THREADS) std::this_thread::yield();
    emit_last(Level::Info, MAIN, "interrupted, shutting down");
    stop.store(true);
    for (std::thread& thread : threads) thread.join();
    LOG_INFO(MAIN, "after the last line");
    EXPECT_TRUE(flush());
    std::vector<std::string> lines = pipe.finish();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(untimed(lines.back(), false), untimed(Level::Info, MAIN, "interrupted, shutting down", {}, false));
    const std::string warn_head = untimed(Level::Warn, MAIN, "the log's reader fell behind: dropped ", {}, false);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const bool logged_line = lines[i].find(" a line t=") != std::string::npos;
        ASSERT_TRUE(logged_line || untimed(lines[i], false).starts_with(warn_head)) << lines[i];
    }
}

TEST(LogWriter, FlushWaitsNoLongerThanTheReaderTakesWhenTheWarningIsFilteredOut) {
    // Lines dropped under a filter that hides the warning leave nothing owed once written:
    // the wait ends as the reader has read them, not when its allowance for a stalled
    // reader runs out.
    LogPipe pipe;
    OwnWriter writer(pipe, false);
    // The bound full and lines dropped before the writer runs, which then writes what
    // waits in one batch, as far as the unread pipe takes it.
    const std::string line(99, 'x');
    for (std::size_t n = 0; n < 2 * QUEUED_BYTES / 100; ++n) writer->push(line + "\n");
    writer.start();
    std::thread late_reader([&pipe] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pipe.start_reading();
    });
    constexpr auto ALLOWANCE = std::chrono::seconds(30);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(writer->wait_written(ALLOWANCE, ALLOWANCE));
    EXPECT_LT(std::chrono::steady_clock::now() - start, ALLOWANCE / 3);
    late_reader.join();
}

TEST(LogWriter, FlushGivesUpAfterASecondInWhichTheReaderTakesNothing) {
    // The reader comes back after two seconds: a second after the last progress, the
    // flush has given up on it.
    LogPipe pipe;
    ASSERT_TRUE(install_with_writer(settings_for(pipe), runtime::start_detached));
    const std::size_t pipe_bytes = static_cast<std::size_t>(fcntl(pipe.write_end(), F_GETPIPE_SZ));
    for (std::size_t n = 0; n < 2 * pipe_bytes / 70; ++n) LOG_INFO(STRATUM, "a line", display("n", n));
    std::thread late_reader([&pipe] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        pipe.start_reading();
    });
    EXPECT_FALSE(flush());
    late_reader.join();
    EXPECT_TRUE(flush());
    pipe.finish();
}

TEST(LogWriter, TheMemoryOfABacklogIsGivenBackOnceWritten) {
    LogPipe pipe;
    OwnWriter writer(pipe, true);
    writer.start();
    const std::size_t pipe_bytes = static_cast<std::size_t>(fcntl(pipe.write_end(), F_GETPIPE_SZ));
    const std::string line(99, 'x');
    for (std::size_t n = 0; n < (QUEUED_BYTES + pipe_bytes) / 100; ++n) writer->push(line + "\n");
    EXPECT_GT(writer->held_bytes(), QUEUED_BYTES / 2);
    pipe.start_reading();
    ASSERT_TRUE(writer->wait_written(std::chrono::seconds(10), std::chrono::seconds(10)));
    // The writer takes back its batch's memory after the batch; a few lines later it
    // holds a few lines' worth.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (writer->held_bytes() > QUEUED_BYTES / 8 && std::chrono::steady_clock::now() < deadline) {
        writer->push(line + "\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(writer->held_bytes(), QUEUED_BYTES / 8);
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
