// The asynchronous runtime: a pool of worker threads that runs spawned tasks, and the
// one rule for the stack size of every thread the bridge starts.
//
//   auto pool = qb::runtime::WorkerPool::start();          // N workers
//   boost::asio::co_spawn(pool->executor(), task(), boost::asio::detached);
//   qb::runtime::spawn_watched(pool->executor(), task(), [](std::exception_ptr failure) { ... });
//   auto thread = qb::runtime::spawn_thread("randomx", [] { ... });
#pragma once

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}

namespace qb::runtime {

inline constexpr std::size_t DEFAULT_STACK_SIZE = 2 * 1024 * 1024;

// The least stack a thread of the bridge is given: a smaller size asked for is raised to
// it. About five times the most the deepest thread (a worker, in a node call under nested
// handlers) was seen to use under AddressSanitizer, nine times in a plain build.
inline constexpr std::size_t STACK_FLOOR = 256 * 1024;

// QUORLAN_BRIDGE_MIN_STACK when it holds a decimal byte count, else 2 MiB.
std::size_t thread_stack_size();

// The static thread-local storage of the process's objects, which the C library keeps at
// the top of every thread's stack: a few hundred bytes, most of a megabyte under
// ThreadSanitizer.
std::size_t static_tls_size();

// The stack a thread is given when `asked` bytes are asked for, where `tls` bytes of it
// hold the thread-local storage: no less than STACK_FLOOR, nor than `tls` with half the
// floor above it, nor than the system's minimum; rounded up to whole pages of `page`
// bytes. A size that has no whole page above it stays the largest whole number of pages,
// which no system grants.
std::size_t granted_stack_size(std::size_t asked, std::size_t page, std::size_t tls);

// Makes the stack granted for thread_stack_size() the stack of every thread the process
// starts from now on without a size of its own, those that libraries start included
// (Asio's resolver thread, std::thread). Called once at start-up, before any thread is
// started. The error names the size, and the variable when it set it.
std::expected<void, std::string> set_default_thread_stack();

// QUORLAN_BRIDGE_WORKER_THREADS when set, else the processors this process may run on.
// The error names the variable and what it must hold.
std::expected<std::size_t, std::string> worker_thread_count();

// Why a thread did not start: the system's error, with the stack size that was asked
// for and, when QUORLAN_BRIDGE_MIN_STACK set it, the variable's value.
struct ThreadStartError {
    std::error_code error;
    std::string text;  // "could not start the thread ... with a stack of ... bytes ...: <the error>"

    const std::string& message() const { return text; }
};

// "could not start <thread> with a stack of N bytes ...: <the system's error>", for a
// thread described as "the thread \"randomx\"" or "the thread that looks up host names".
ThreadStartError thread_start_error(std::string_view thread, int error);

// An OS thread started with the bridge's stack size. Joined on destruction unless it was
// detached.
class Thread {
public:
    Thread() = default;
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    ~Thread();

    bool joinable() const { return started_; }
    void join();
    void detach();

private:
    friend std::expected<Thread, ThreadStartError> spawn_thread(std::string_view, std::function<void()>);
    pthread_t handle_{};
    bool started_ = false;
};

// Starts `body` on a new thread named `name` (the system keeps its first 15 bytes), with
// the stack granted for thread_stack_size(). An exception escaping `body` ends the
// process.
// The thread holds SIGINT blocked for its whole life: Ctrl-C reaches the main thread only,
// which alone decides whether it ends the process (before serving) or is watched (see
// hold_interrupt).
std::expected<Thread, ThreadStartError> spawn_thread(std::string_view name, std::function<void()> body);

// spawn_thread for a thread that is never joined: started and detached, or the text of
// why it could not start (log::StartThread, for the log's writer thread).
std::expected<void, std::string> start_detached(std::string_view name, std::function<void()> body);

// Holds SIGINT pending in the calling thread, or lets it through again. As no thread of
// spawn_thread takes it, a SIGINT held on the main thread waits for the serving run to
// watch for it.
void hold_interrupt();
void release_interrupt();

// Asio resolves host names on a thread of each execution context's own, which the
// context's first lookup starts with the signal mask of the thread that asks. This starts
// it now, with the caller's mask: called while SIGINT is held, the thread never takes it.
// The error names that thread.
std::expected<void, ThreadStartError> start_resolver_thread(boost::asio::any_io_executor executor);

// Sets up the I/O of `context` (its epoll descriptors), which Asio otherwise does at its
// first socket or timer: with no descriptor left, a failure inside a handler there would
// escape the loop and abort. The error names `whose` ("the worker threads'") and the cause.
std::expected<void, std::string> set_up_io(boost::asio::io_context& context, std::string_view whose);

// Spawns `task` on `executor` and calls `on_end` once, from the thread where the task
// ended, with null when it returned and otherwise with the exception that ended it: one
// escaping the task's own code, or one thrown by a handler of an operation the task
// awaited. Asio destroys a task whose operation threw without resuming it; without this,
// such a task would simply be gone. A task dropped because its context shut down is not
// reported.
void spawn_watched(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                   std::function<void(std::exception_ptr)> on_end);

// The worker threads of the runtime. Handlers run on any worker. An exception escaping a
// handler is logged at ERROR and the worker goes on; the task the handler belonged to is
// gone (Asio drops it unresumed), which spawn_watched tells whoever waits for it.
class WorkerPool {
public:
    // The error is the reason, e.g. an invalid QUORLAN_BRIDGE_WORKER_THREADS.
    static std::expected<std::unique_ptr<WorkerPool>, std::string> start();
    static std::expected<std::unique_ptr<WorkerPool>, std::string> start(std::size_t threads);

    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    boost::asio::any_io_executor executor() const;
    std::size_t size() const;

    // Stops the workers and joins them; tasks still waiting stay in the context, untouched,
    // until the pool is destroyed. Idempotent.
    void shutdown();

private:
    struct State;
    explicit WorkerPool(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace qb::runtime
