#include "runtime/runtime.h"

#include <pthread.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "tests/unit/runtime/throwing_operation.h"

namespace qb::runtime {
namespace {

class RuntimeEnvironment : public ::testing::Test {
protected:
    void TearDown() override {
        unsetenv("QUORLAN_BRIDGE_MIN_STACK");
        unsetenv("QUORLAN_BRIDGE_WORKER_THREADS");
    }
};

TEST_F(RuntimeEnvironment, StackSizeIsADecimalByteCountElseTwoMebibytes) {
    struct Case {
        const char* value;  // nullptr: unset
        std::size_t size;
    };
    constexpr Case cases[] = {
        {nullptr, 2 * 1024 * 1024}, {"1048576", 1048576},         {"8388608", 8388608},
        {"", 2 * 1024 * 1024},      {"1M", 2 * 1024 * 1024},      {"-4096", 2 * 1024 * 1024},
        {"+4096", 2 * 1024 * 1024}, {" 4096", 2 * 1024 * 1024},   {"99999999999999999999999", 2 * 1024 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value) {
            setenv("QUORLAN_BRIDGE_MIN_STACK", c.value, 1);
        } else {
            unsetenv("QUORLAN_BRIDGE_MIN_STACK");
        }
        EXPECT_EQ(thread_stack_size(), c.size);
    }
}

TEST_F(RuntimeEnvironment, WorkerCountComesFromTheVariableOrTheProcessors) {
    unsetenv("QUORLAN_BRIDGE_WORKER_THREADS");
    ASSERT_TRUE(worker_thread_count().has_value());
    EXPECT_GE(*worker_thread_count(), 1u);

    setenv("QUORLAN_BRIDGE_WORKER_THREADS", "3", 1);
    EXPECT_EQ(worker_thread_count(), 3u);

    for (const char* bad : {"0", "three", "", "-2"}) {
        SCOPED_TRACE(bad);
        setenv("QUORLAN_BRIDGE_WORKER_THREADS", bad, 1);
        auto count = worker_thread_count();
        ASSERT_FALSE(count.has_value());
        EXPECT_EQ(count.error(),
                  fmt::format("QUORLAN_BRIDGE_WORKER_THREADS must be a whole number of threads above 0, not \"{}\"", bad));
    }
}

// What a spawned thread sees of itself.
struct ThreadFacts {
    std::string name;
    std::size_t stack_size = 0;
};

ThreadFacts facts_of_a_spawned_thread(std::string_view name) {
    ThreadFacts facts;
    auto thread = spawn_thread(name, [&facts] {
        char name_buffer[32] = {};
        pthread_getname_np(pthread_self(), name_buffer, sizeof name_buffer);
        facts.name = name_buffer;
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &facts.stack_size);
        pthread_attr_destroy(&attributes);
    });
    EXPECT_TRUE(thread.has_value());
    if (thread) thread->join();
    return facts;
}

TEST_F(RuntimeEnvironment, SpawnedThreadsAreNamedAndGetTheStackSize) {
    ThreadFacts plain = facts_of_a_spawned_thread("randomx");
    EXPECT_EQ(plain.name, "randomx");
    EXPECT_GE(plain.stack_size, DEFAULT_STACK_SIZE);

    setenv("QUORLAN_BRIDGE_MIN_STACK", "16777216", 1);
    ThreadFacts large = facts_of_a_spawned_thread("a-very-long-thread-name");
    EXPECT_EQ(large.name, "a-very-long-thr");  // the system keeps 15 bytes
    EXPECT_GE(large.stack_size, 16777216u);

    // The smallest size is raised to the floor.
    setenv("QUORLAN_BRIDGE_MIN_STACK", "1", 1);
    EXPECT_GE(facts_of_a_spawned_thread("tiny").stack_size, STACK_FLOOR);
}

TEST(StackSize, IsRaisedToTheFloorAndRoundedUpToAPageWithoutWrappingAround) {
    // The floor stands above the system's minimum, in whole pages of any size up to 64 KiB.
    ASSERT_GE(STACK_FLOOR, static_cast<std::size_t>(PTHREAD_STACK_MIN));
    ASSERT_EQ(STACK_FLOOR % 65536, 0u);
    constexpr std::size_t KiB = 1024;
    constexpr std::size_t TLS = 200;                 // the C library's own
    constexpr std::size_t TSAN_TLS = 785760 + 64;    // ThreadSanitizer's, at the top of every stack
    struct Case {
        std::size_t asked;
        std::size_t page;
        std::size_t tls;
        std::size_t granted;
    };
    constexpr Case cases[] = {
        {0, 4 * KiB, TLS, STACK_FLOOR},
        {1, 4 * KiB, TLS, STACK_FLOOR},
        {16 * KiB, 4 * KiB, TLS, STACK_FLOOR},  // the system's minimum, where sizes once stopped
        {STACK_FLOOR - 1, 4 * KiB, TLS, STACK_FLOOR},
        {STACK_FLOOR, 4 * KiB, 0, STACK_FLOOR},
        {STACK_FLOOR + 1, 4 * KiB, TLS, STACK_FLOOR + 4 * KiB},
        {STACK_FLOOR + 1, 64 * KiB, TLS, STACK_FLOOR + 64 * KiB},
        {2 * 1024 * KiB - 1, 4 * KiB, TLS, 2 * 1024 * KiB},
        {3 * 1024 * KiB + 7, 16 * KiB, TLS, 3 * 1024 * KiB + 16 * KiB},
        // Where the thread-local storage is large, half the floor is left above it.
        {1, 4 * KiB, TSAN_TLS, 896 * KiB},
        {STACK_FLOOR, 4 * KiB, STACK_FLOOR / 2 + 1, STACK_FLOOR + 4 * KiB},
        {2 * 1024 * KiB, 4 * KiB, TSAN_TLS, 2 * 1024 * KiB},
        // No whole page above: the largest whole number of pages, not a wrap to a few bytes.
        {SIZE_MAX, 4 * KiB, TLS, SIZE_MAX - (4 * KiB - 1)},
        {SIZE_MAX - 4 * KiB, 4 * KiB, TLS, SIZE_MAX - (4 * KiB - 1)},  // its page is the last one
        {SIZE_MAX - (4 * KiB - 1), 4 * KiB, TLS, SIZE_MAX - (4 * KiB - 1)},
        {SIZE_MAX - 1, 64 * KiB, TLS, SIZE_MAX - (64 * KiB - 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} bytes in pages of {}, {} of thread-local storage", c.asked, c.page, c.tls));
        EXPECT_EQ(granted_stack_size(c.asked, c.page, c.tls), c.granted);
    }
}

TEST_F(RuntimeEnvironment, AThreadThatCannotHaveTheStackAskedForNamesTheVariableAndItsValue) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Sizes no system grants, however its memory is committed.
    const std::string cases[] = {
        std::to_string(SIZE_MAX),                 // once wrapped to 0 by the rounding
        std::to_string(SIZE_MAX - (page - 1)),   // a whole number of pages already
        std::to_string(std::size_t{1} << 63),
    };
    for (const std::string& value : cases) {
        SCOPED_TRACE(value);
        setenv("QUORLAN_BRIDGE_MIN_STACK", value.c_str(), 1);
        const std::string stack = fmt::format("a stack of {} bytes (QUORLAN_BRIDGE_MIN_STACK={})",
                                              granted_stack_size(std::stoull(value), page, static_tls_size()), value);

        auto thread = spawn_thread("randomx", [] {});
        ASSERT_FALSE(thread.has_value());
        ASSERT_TRUE(thread.error().error);
        EXPECT_EQ(thread.error().message(), fmt::format("could not start the thread \"randomx\" with {}: {}", stack,
                                                        thread.error().error.message()));

        auto pool = WorkerPool::start(2);
        ASSERT_FALSE(pool.has_value());
        EXPECT_EQ(pool.error(), fmt::format("could not start a worker thread with {}: {}", stack,
                                            thread.error().error.message()));
    }
}

// The stack size the calling thread was given.
std::size_t own_stack_size() {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    std::size_t size = 0;
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
    return size;
}

// Threads of std::thread, which asks for no stack size, each held until the last has
// reported its size: the C library gives a new thread the stack of an ended one that is
// up to four times larger than asked, which would hide the size under test.
class HeldThreads {
public:
    ~HeldThreads() {
        release_.set_value();
        for (std::thread& thread : threads_) thread.join();
    }

    std::size_t start() {
        std::promise<std::size_t> size;
        std::future<std::size_t> reported = size.get_future();
        threads_.emplace_back([size = std::move(size), held = held_]() mutable {
            size.set_value(own_stack_size());
            held.wait();
        });
        return reported.get();
    }

private:
    std::promise<void> release_;
    std::shared_future<void> held_ = release_.get_future().share();
    std::vector<std::thread> threads_;
};

void set_stack_variable(const char* value) {
    if (value) {
        setenv("QUORLAN_BRIDGE_MIN_STACK", value, 1);
    } else {
        unsetenv("QUORLAN_BRIDGE_MIN_STACK");
    }
}

// Exits with the number of cases whose std::thread got another stack size than wanted,
// each named on standard error.
[[noreturn]] void exit_with_wrong_default_stacks() {
    struct Case {
        const char* value;  // nullptr: unset
        std::size_t size;
    };
    // STACK_FLOOR, or more where the thread-local storage is large (ThreadSanitizer's).
    const std::size_t floor = granted_stack_size(1, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), static_tls_size());
    const Case cases[] = {
        {nullptr, DEFAULT_STACK_SIZE}, {"16777216", 16777216}, {"3145728", 3145728},
        {"3 MiB", DEFAULT_STACK_SIZE}, {"1", floor},
    };
    int wrong = 0;
    {
        HeldThreads threads;
        for (const Case& c : cases) {
            set_stack_variable(c.value);
            if (auto set = set_default_thread_stack(); !set) {
                std::fprintf(stderr, "%s: %s\n", c.value ? c.value : "unset", set.error().c_str());
                std::_Exit(100);
            }
            const std::size_t size = threads.start();
            if (size != c.size) {
                std::fprintf(stderr, "%s: a stack of %zu bytes, not %zu\n", c.value ? c.value : "unset", size, c.size);
                ++wrong;
            }
        }
    }
    std::exit(wrong);
}

TEST(DefaultThreadStack, ThreadsWithoutASizeOfTheirOwnGetTheBridgesStackSize) {
    // In a process of its own: the default is the process's, and no stack of an ended
    // thread of another test is at hand to be reused.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_with_wrong_default_stacks(), ::testing::ExitedWithCode(0), "");
}

// The bytes of stack below the stack pointer of thread `id` of this process, read while
// it waits in a system call: from that pointer down to the guard page under its stack.
// None when the thread never waits within a few seconds.
std::optional<std::size_t> stack_below_the_pointer_of(const std::string& id) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        // "number args... sp pc" while in a system call, "running" otherwise.
        std::ifstream syscall("/proc/self/task/" + id + "/syscall");
        std::vector<std::string> fields;
        for (std::string field; syscall >> field;) fields.push_back(field);
        if (fields.size() < 3) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        const std::uintptr_t sp = std::stoull(fields[fields.size() - 2], nullptr, 16);
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);) {
            std::uintptr_t low = 0, high = 0;
            if (std::sscanf(line.c_str(), "%lx-%lx", &low, &high) == 2 && low <= sp && sp < high) return sp - low;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::set<std::string> thread_ids() {
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(entry.path().filename());
    return ids;
}

// Exits with 0 when Asio's resolver thread, which asks for no stack size, got the
// bridge's; otherwise says what it got on standard error.
[[noreturn]] void exit_with_the_resolver_threads_stack_checked() {
    // 16 MiB is far from the system's own default.
    constexpr std::size_t size = 16 * 1024 * 1024;
    setenv("QUORLAN_BRIDGE_MIN_STACK", std::to_string(size).c_str(), 1);
    if (!set_default_thread_stack()) std::_Exit(100);

    const std::set<std::string> before = thread_ids();
    boost::asio::io_context context(1);
    start_resolver_thread(context.get_executor());
    std::vector<std::string> started;
    for (const std::string& id : thread_ids())
        if (!before.contains(id)) started.push_back(id);
    if (started.size() != 1) {
        std::fprintf(stderr, "%zu threads started, not 1\n", started.size());
        std::_Exit(1);
    }
    // Its stack pointer is near the top of its stack, under its own frames, the thread's
    // control block and its static TLS (most of a megabyte under ThreadSanitizer).
    const std::optional<std::size_t> below = stack_below_the_pointer_of(started[0]);
    if (!below) {
        std::fprintf(stderr, "the resolver thread never waited\n");
        std::_Exit(1);
    }
    constexpr std::size_t least = size / 4 * 3;
    if (*below > size || *below < least) {
        std::fprintf(stderr, "%zu bytes of stack below the resolver thread's stack pointer, not %zu to %zu\n", *below,
                     least, size);
        std::_Exit(1);
    }
    std::_Exit(0);
}

TEST(DefaultThreadStack, AsiosResolverThreadGetsTheBridgesStackSize) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_with_the_resolver_threads_stack_checked(), ::testing::ExitedWithCode(0), "");
}

bool interrupt_blocked_here() {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGINT) == 1;
}

TEST(SpawnedThreads, HoldSigintAndLeaveTheSpawnersMaskAsItWas) {
    // Ctrl-C must reach the main thread alone, which decides what it does; a worker that
    // took it would end the process while the main thread holds it for the serving run.
    ASSERT_FALSE(interrupt_blocked_here());
    bool blocked = false;
    auto thread = spawn_thread("masked", [&blocked] { blocked = interrupt_blocked_here(); });
    ASSERT_TRUE(thread.has_value());
    thread->join();
    EXPECT_TRUE(blocked);
    EXPECT_FALSE(interrupt_blocked_here());

    auto pool = WorkerPool::start(2);
    ASSERT_TRUE(pool.has_value());
    for (int i = 0; i < 2; ++i) {
        std::promise<bool> seen;
        boost::asio::post((*pool)->executor(), [&seen] { seen.set_value(interrupt_blocked_here()); });
        EXPECT_TRUE(seen.get_future().get());
    }
    EXPECT_FALSE(interrupt_blocked_here());
}

// Captures every log line (error and above) while alive, from any thread.
class CapturedLog {
public:
    CapturedLog() {
        log::install(log::Settings{.filter = *log::parse_filter("error"),
                                   .color = false,
                                   .sink = [this](std::string_view line) {
                                       std::lock_guard lock(mutex_);
                                       lines_.emplace_back(line);
                                   }});
    }
    ~CapturedLog() { log::install(log::Settings{.filter = *log::parse_filter("off"), .color = false, .stream = stdout, .sink = {}}); }

    // The lines without their time stamps.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> bare;
        for (const auto& line : lines_) bare.push_back(line.substr(line.find(' ') + 1));
        return bare;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST(WorkerPool, RunsTasksOnItsWorkersAndLogsAFailingHandler) {
    struct Case {
        const char* name;
        std::function<void()> handler;
        const char* line;
    };
    const Case cases[] = {
        {"a std::exception", [] { throw std::runtime_error("broken \"invariant\""); },
         "ERROR quorlan_bridge: a task failed error=\"broken \\\"invariant\\\"\"\n"},
        {"anything else", [] { throw 7; },
         "ERROR quorlan_bridge: a task failed error=\"an exception that is not a std::exception\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        // One worker, so the second handler can only run if that worker outlived the first.
        auto pool = WorkerPool::start(1);
        ASSERT_TRUE(pool.has_value());
        EXPECT_EQ((*pool)->size(), 1u);

        ::testing::internal::CaptureStderr();
        boost::asio::post((*pool)->executor(), c.handler);
        std::promise<std::string> ran;
        boost::asio::post((*pool)->executor(), [&ran] {
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            ran.set_value(name);
        });
        EXPECT_EQ(ran.get_future().get(), "qb-worker");
        (*pool)->shutdown();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    }
}

std::string what_of(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "not a std::exception";
    }
}

// The ends of one watched task, as its waiter hears of them.
class Ends {
public:
    std::function<void(std::exception_ptr)> receiver() {
        return [this](std::exception_ptr failure) {
            std::lock_guard lock(mutex_);
            ends_.push_back(std::move(failure));
            changed_.notify_all();
        };
    }

    // The first end, within a deadline that only a stalled task misses.
    std::optional<std::exception_ptr> first() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(30), [this] { return !ends_.empty(); }))
            return std::nullopt;
        return ends_.front();
    }

    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return ends_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::exception_ptr> ends_;
};

TEST(SpawnWatched, AnExceptionInsideAnAwaitedOperationEndsTheTask) {
    using qb::testing::ThrowingShape;
    struct Case {
        const char* name;
        ThrowingShape shape;
    };
    constexpr Case cases[] = {
        {"a posted step of the operation", ThrowingShape::PostedStep},
        {"a read on a loopback socket", ThrowingShape::SocketRead},
        {"a child coroutine on a strand", ThrowingShape::ChildOnAStrand},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        auto pool = WorkerPool::start(2);
        ASSERT_TRUE(pool.has_value());
        Ends ends;
        spawn_watched((*pool)->executor(), qb::testing::awaits_an_operation_that_throws(c.shape), ends.receiver());

        auto first = ends.first();
        ASSERT_TRUE(first.has_value()) << "the task was left waiting";
        ASSERT_TRUE(*first);
        EXPECT_EQ(what_of(*first), "std::bad_alloc");

        // The workers go on.
        std::promise<void> ran;
        boost::asio::post((*pool)->executor(), [&ran] { ran.set_value(); });
        ran.get_future().get();
        // Joined, and then destroyed with whatever is left: the end was told once.
        pool->reset();
        EXPECT_EQ(ends.count(), 1u);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR quorlan_bridge: a task failed error=\"std::bad_alloc\"\n"});
    }
}

boost::asio::awaitable<void> returns() { co_return; }

boost::asio::awaitable<void> throws_in_its_own_code() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    throw std::runtime_error("broken invariant");
}

TEST(SpawnWatched, AnOrdinaryEndOrAnEscapingExceptionIsToldOnce) {
    CapturedLog log;
    auto pool = WorkerPool::start(2);
    ASSERT_TRUE(pool.has_value());

    Ends returned;
    spawn_watched((*pool)->executor(), returns(), returned.receiver());
    auto end = returned.first();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(*end);

    Ends failed;
    spawn_watched((*pool)->executor(), throws_in_its_own_code(), failed.receiver());
    end = failed.first();
    ASSERT_TRUE(end.has_value());
    ASSERT_TRUE(*end);
    EXPECT_EQ(what_of(*end), "broken invariant");

    pool->reset();
    EXPECT_EQ(returned.count(), 1u);
    EXPECT_EQ(failed.count(), 1u);
    // The task's own exception is its result: it never reaches a worker.
    EXPECT_TRUE(log.lines().empty());
}

TEST(SpawnWatched, ATaskDroppedAtShutdownIsNotAnEnd) {
    auto pool = WorkerPool::start(1);
    ASSERT_TRUE(pool.has_value());
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    std::promise<void> waiting;
    Ends ends;
    spawn_watched(
        (*pool)->executor(),
        [](std::shared_ptr<int> held, std::promise<void>& waiting) -> boost::asio::awaitable<void> {
            (void)held;
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
            waiting.set_value();
            co_await timer.async_wait(boost::asio::use_awaitable);
        }(std::move(held), waiting),
        ends.receiver());
    waiting.get_future().get();
    pool->reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(ends.count(), 0u);
}

TEST(WorkerPool, ShutdownDropsTasksAtTheirCurrentWait) {
    auto pool = WorkerPool::start(1);
    ASSERT_TRUE(pool.has_value());
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    std::promise<void> waiting;
    boost::asio::co_spawn(
        (*pool)->executor(),
        [held = std::move(held), &waiting]() -> boost::asio::awaitable<void> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
            waiting.set_value();
            co_await timer.async_wait(boost::asio::use_awaitable);
        },
        boost::asio::detached);
    waiting.get_future().get();
    pool->reset();  // joins the worker and destroys the waiting task
    EXPECT_TRUE(watch.expired());
}

// Whether SIGINT is in the blocked set of each thread of this process but the calling
// one, by thread id, as the kernel reports it.
std::vector<std::pair<std::string, bool>> interrupt_blocked_in_other_threads() {
    const std::string self = std::to_string(syscall(SYS_gettid));
    std::vector<std::pair<std::string, bool>> threads;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        const std::string id = entry.path().filename();
        if (id == self) continue;
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (!line.starts_with("SigBlk:")) continue;
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            threads.emplace_back(id, (mask >> (SIGINT - 1)) & 1);
        }
    }
    return threads;
}

TEST(ResolverThread, StartedWhileTheInterruptIsHeldNeverTakesIt) {
    // The serving run asks the node from the main thread's loop with SIGINT let through;
    // the lookup of a host name must not start a thread that takes it.
    ASSERT_FALSE(interrupt_blocked_here());
    const std::size_t before = interrupt_blocked_in_other_threads().size();
    boost::asio::io_context context(1);
    hold_interrupt();
    start_resolver_thread(context.get_executor());
    release_interrupt();

    boost::asio::ip::tcp::resolver resolver(context);
    std::optional<boost::system::error_code> resolved;
    resolver.async_resolve("localhost", "80", [&resolved](const boost::system::error_code& error, const auto&) {
        resolved = error;
    });
    context.run();
    ASSERT_TRUE(resolved.has_value());
    EXPECT_FALSE(*resolved) << resolved->message();

    const auto threads = interrupt_blocked_in_other_threads();
    EXPECT_EQ(threads.size(), before + 1);  // the resolver's, alive with its context
    for (const auto& [id, blocked] : threads) EXPECT_TRUE(blocked) << "thread " << id;
    EXPECT_FALSE(interrupt_blocked_here());
}

TEST(WorkerPool, RefusesAnInvalidWorkerCount) {
    setenv("QUORLAN_BRIDGE_WORKER_THREADS", "none", 1);
    auto pool = WorkerPool::start();
    unsetenv("QUORLAN_BRIDGE_WORKER_THREADS");
    ASSERT_FALSE(pool.has_value());
    EXPECT_NE(pool.error().find("QUORLAN_BRIDGE_WORKER_THREADS"), std::string::npos);
}

}  // namespace
}  // namespace qb::runtime
