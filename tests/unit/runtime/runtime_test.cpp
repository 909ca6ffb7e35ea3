#include "runtime/runtime.h"

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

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

    // Below the system's minimum the thread still starts.
    setenv("QUORLAN_BRIDGE_MIN_STACK", "1", 1);
    EXPECT_GT(facts_of_a_spawned_thread("tiny").stack_size, 0u);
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

TEST(WorkerPool, RunsTasksOnItsWorkersAndSurvivesAFailingTask) {
    // One worker, so the second task can only run if that worker outlived the first.
    auto pool = WorkerPool::start(1);
    ASSERT_TRUE(pool.has_value());
    EXPECT_EQ((*pool)->size(), 1u);

    testing::internal::CaptureStderr();
    boost::asio::post((*pool)->executor(), [] { throw std::runtime_error("broken invariant"); });
    std::promise<std::string> ran;
    boost::asio::post((*pool)->executor(), [&ran] {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        ran.set_value(name);
    });
    EXPECT_EQ(ran.get_future().get(), "qb-worker");
    (*pool)->shutdown();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "a task failed: broken invariant\n");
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

TEST(WorkerPool, RefusesAnInvalidWorkerCount) {
    setenv("QUORLAN_BRIDGE_WORKER_THREADS", "none", 1);
    auto pool = WorkerPool::start();
    unsetenv("QUORLAN_BRIDGE_WORKER_THREADS");
    ASSERT_FALSE(pool.has_value());
    EXPECT_NE(pool.error().find("QUORLAN_BRIDGE_WORKER_THREADS"), std::string::npos);
}

}  // namespace
}  // namespace qb::runtime
