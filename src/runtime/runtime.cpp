#include "runtime/runtime.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/console.h"

namespace qb::runtime {
namespace {

std::optional<std::size_t> decimal(std::string_view text) {
    std::size_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::size_t processors_available() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    unsigned count = std::thread::hardware_concurrency();
    return count > 0 ? count : 1;
}

void* thread_entry(void* argument) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
    (*body)();
    return nullptr;
}

}  // namespace

std::size_t thread_stack_size() {
    const char* value = std::getenv("QUORLAN_BRIDGE_MIN_STACK");
    if (value == nullptr) return DEFAULT_STACK_SIZE;
    return decimal(value).value_or(DEFAULT_STACK_SIZE);
}

std::expected<std::size_t, std::string> worker_thread_count() {
    const char* value = std::getenv("QUORLAN_BRIDGE_WORKER_THREADS");
    if (value == nullptr) return processors_available();
    std::optional<std::size_t> count = decimal(value);
    if (!count || *count == 0) {
        return std::unexpected(fmt::format(
            "QUORLAN_BRIDGE_WORKER_THREADS must be a whole number of threads above 0, not \"{}\"",
            value));
    }
    return *count;
}

Thread::Thread(Thread&& other) noexcept : handle_(other.handle_), started_(other.started_) {
    other.started_ = false;
}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        if (started_) join();
        handle_ = other.handle_;
        started_ = other.started_;
        other.started_ = false;
    }
    return *this;
}

Thread::~Thread() {
    if (started_) join();
}

void Thread::join() {
    if (!started_) return;
    pthread_join(handle_, nullptr);
    started_ = false;
}

void Thread::detach() {
    if (!started_) return;
    pthread_detach(handle_);
    started_ = false;
}

std::expected<Thread, std::error_code> spawn_thread(std::string_view name, std::function<void()> body) {
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes); error != 0)
        return std::unexpected(std::error_code(error, std::system_category()));
    // The system refuses stacks below its minimum and wants whole pages.
    std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::size_t stack = std::max<std::size_t>(thread_stack_size(), PTHREAD_STACK_MIN);
    if (stack % page != 0) stack += page - stack % page;
    int error = pthread_attr_setstacksize(&attributes, stack);
    Thread thread;
    if (error == 0) {
        auto* argument = new std::function<void()>(
            [name = std::string(name.substr(0, 15)), body = std::move(body)] {
                pthread_setname_np(pthread_self(), name.c_str());
                body();
            });
        // The new thread inherits the mask in force here, so it holds SIGINT from its
        // first instruction on.
        sigset_t interrupt, previous;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
        error = pthread_create(&thread.handle_, &attributes, thread_entry, argument);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (error != 0) {
            delete argument;
        } else {
            thread.started_ = true;
        }
    }
    pthread_attr_destroy(&attributes);
    if (error != 0) return std::unexpected(std::error_code(error, std::system_category()));
    return thread;
}

struct WorkerPool::State {
    boost::asio::io_context context;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::vector<Thread> threads;

    explicit State(std::size_t threads) : context(static_cast<int>(threads)) {
        work.emplace(context.get_executor());
    }
};

WorkerPool::WorkerPool(std::unique_ptr<State> state) : state_(std::move(state)) {}

WorkerPool::~WorkerPool() { shutdown(); }

std::expected<std::unique_ptr<WorkerPool>, std::string> WorkerPool::start() {
    auto count = worker_thread_count();
    if (!count) return std::unexpected(std::move(count.error()));
    return start(*count);
}

namespace {

void mask_interrupt(int how) {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(how, &interrupt, nullptr);
}

}  // namespace

void hold_interrupt() { mask_interrupt(SIG_BLOCK); }
void release_interrupt() { mask_interrupt(SIG_UNBLOCK); }

std::expected<std::unique_ptr<WorkerPool>, std::string> WorkerPool::start(std::size_t threads) {
    std::unique_ptr<WorkerPool> pool(new WorkerPool(std::make_unique<State>(threads)));
    boost::asio::io_context* context = &pool->state_->context;
    for (std::size_t i = 0; i < threads; ++i) {
        auto thread = spawn_thread("qb-worker", [context] {
            while (true) {
                try {
                    context->run();
                    return;
                } catch (const std::exception& error) {
                    // A task broke an invariant: it ends, the worker goes on.
                    write_line(stderr, fmt::format("a task failed: {}", error.what()));
                } catch (...) {
                    fmt::print(stderr, "a task failed\n");
                }
            }
        });
        if (!thread) {
            pool->shutdown();
            return std::unexpected(fmt::format("could not start a worker thread: {}",
                                               thread.error().message()));
        }
        pool->state_->threads.push_back(std::move(*thread));
    }
    return pool;
}

boost::asio::any_io_executor WorkerPool::executor() const { return state_->context.get_executor(); }

std::size_t WorkerPool::size() const { return state_->threads.size(); }

void WorkerPool::shutdown() {
    if (!state_) return;
    state_->work.reset();
    state_->context.stop();
    for (Thread& thread : state_->threads) thread.join();
    state_->threads.clear();
}

}  // namespace qb::runtime
