/*
 * Sets up the process's threads and the worker pool that runs its coroutines. Every thread started
 * here gets one stack size: QUORLAN_BRIDGE_MIN_STACK or a default, raised to a floor that also
 * covers static TLS and rounded to whole pages. Threads start with SIGINT blocked, and are joined
 * by their Thread object unless detached. The worker pool runs one io_context on a number of
 * threads taken from QUORLAN_BRIDGE_WORKER_THREADS or the usable processors, and a worker survives
 * a throwing handler. spawn_watched reports each task's end at most once, including when Asio
 * drops the task.
 */
#include "runtime/runtime.h"

#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <fmt/format.h>

#include "base/exception_text.h"
#include "base/io_error.h"
#include "log/log.h"

namespace qb::runtime {
namespace {

// Only a complete decimal string passes. "12x" fails because end stops short, "+5" and "-1" fail
// in from_chars, and a value past size_t's range fails as out of range.
std::optional<std::size_t> decimal(std::string_view text) {
    std::size_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The CPUs this process may run on, from its affinity mask. hardware_concurrency is the fallback,
// and 1 when both give nothing.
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

constexpr const char* STACK_VARIABLE = "QUORLAN_BRIDGE_MIN_STACK";

std::size_t usable_stack_size() {
    return granted_stack_size(thread_stack_size(), static_cast<std::size_t>(sysconf(_SC_PAGESIZE)),
                              static_tls_size());
}

// "a stack of N bytes", with the variable's value when it set the size.
std::string stack_of_text() {
    std::string text = fmt::format("a stack of {} bytes", usable_stack_size());
    const char* value = std::getenv(STACK_VARIABLE);
    // The variable is named only when decimal accepts its value, since thread_stack_size ignores
    // any other value and uses the default.
    if (value != nullptr && decimal(value)) text += fmt::format(" ({}={})", STACK_VARIABLE, value);
    return text;
}

// Takes ownership of the body spawn_thread allocated, so it is freed once the body returns.
void* thread_entry(void* argument) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
    (*body)();
    return nullptr;
}

}  // namespace

// An unset or unparsable value gives DEFAULT_STACK_SIZE. A parsed value, even 0, is passed on and
// raised to the floor by granted_stack_size.
std::size_t thread_stack_size() {
    const char* value = std::getenv(STACK_VARIABLE);
    if (value == nullptr) return DEFAULT_STACK_SIZE;
    return decimal(value).value_or(DEFAULT_STACK_SIZE);
}

// Adds up, over every loaded object, each PT_TLS segment's size plus its alignment, counting the
// alignment as possible padding. Returning 0 keeps dl_iterate_phdr going through all objects.
std::size_t static_tls_size() {
    std::size_t size = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* object, std::size_t, void* total) {
            for (int i = 0; i < object->dlpi_phnum; ++i) {
                const auto& segment = object->dlpi_phdr[i];
                if (segment.p_type == PT_TLS) *static_cast<std::size_t*>(total) += segment.p_memsz + segment.p_align;
            }
            return 0;
        },
        &size);
    return size;
}

// The largest of the request, STACK_FLOOR, TLS plus half the floor, and PTHREAD_STACK_MIN, rounded
// up to a page. With a maximum of 100000 and 4096-byte pages, 100000 % 4096 = 1696, so 2400 is
// added for 102400. When rounding up would overflow, it rounds down instead.
std::size_t granted_stack_size(std::size_t asked, std::size_t page, std::size_t tls) {
    const std::size_t size =
        std::max({asked, STACK_FLOOR, tls + STACK_FLOOR / 2, static_cast<std::size_t>(PTHREAD_STACK_MIN)});
    const std::size_t short_of_a_page = (page - size % page) % page;
    if (size > SIZE_MAX - short_of_a_page) return size - size % page;
    return size + short_of_a_page;
}

// Makes the size the default for threads created without attributes of their own. The attribute
// object is destroyed even when a step fails, and the first failing step's error is the one
// reported.
std::expected<void, std::string> set_default_thread_stack() {
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error == 0) {
        error = pthread_attr_setstacksize(&attributes, usable_stack_size());
        if (error == 0) error = pthread_setattr_default_np(&attributes);
        pthread_attr_destroy(&attributes);
    }
    if (error == 0) return {};
    return std::unexpected(fmt::format("could not make {} the default for new threads: {}", stack_of_text(),
                                       std::error_code(error, std::system_category()).message()));
}

// Unset means one worker per usable processor. When set, the value must be a decimal above 0, so
// "0", "" and "4 " are each refused with a message quoting the value.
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

// The source is marked not started, so exactly one object is left to join the pthread.
Thread::Thread(Thread&& other) noexcept : handle_(other.handle_), started_(other.started_) {
    other.started_ = false;
}

// A thread still running in the object being assigned over is joined first, so no started pthread
// is left without a joiner.
Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        if (started_) join();
        handle_ = other.handle_;
        started_ = other.started_;
        other.started_ = false;
    }
    return *this;
}

// Blocks until the body returns, unless the thread was detached or joined before.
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

ThreadStartError thread_start_error(std::string_view thread, int error) {
    std::error_code code(error, std::system_category());
    return ThreadStartError{code, fmt::format("could not start {} with {}: {}", thread, stack_of_text(), code.message())};
}

// Every failure (attribute set-up, stack size, creation) is returned as a ThreadStartError naming
// the thread, its stack and the system error.
std::expected<Thread, ThreadStartError> spawn_thread(std::string_view name, std::function<void()> body) {
    auto failed = [name](int error) {
        return std::unexpected(thread_start_error(fmt::format("the thread \"{}\"", name), error));
    };
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes); error != 0) return failed(error);
    int error = pthread_attr_setstacksize(&attributes, usable_stack_size());
    Thread thread;
    if (error == 0) {
        // The body goes to the new thread on the heap, and thread_entry frees it.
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
        // The caller's own mask comes back right after creation, so only the new thread keeps
        // SIGINT blocked.
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (error != 0) {
            // thread_entry never ran, so the body is freed here.
            delete argument;
        } else {
            thread.started_ = true;
        }
    }
    pthread_attr_destroy(&attributes);
    if (error != 0) return failed(error);
    return thread;
}

// On failure the body never runs and only the error text is returned, so a caller such as
// off_thread can run it inline instead.
std::expected<void, std::string> start_detached(std::string_view name, std::function<void()> body) {
    auto thread = spawn_thread(name, std::move(body));
    if (!thread) return std::unexpected(thread.error().message());
    thread->detach();
    return {};
}

// The work guard keeps run() from returning while the queue is empty, until shutdown resets it.
// The context's concurrency hint is the thread count.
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

// worker_thread_count's error text is passed through unchanged.
std::expected<std::unique_ptr<WorkerPool>, std::string> WorkerPool::start() {
    auto count = worker_thread_count();
    if (!count) return std::unexpected(std::move(count.error()));
    return start(*count);
}

namespace {

// Changes SIGINT in the calling thread's mask only. Other threads keep their own masks.
void mask_interrupt(int how) {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(how, &interrupt, nullptr);
}

}  // namespace

void hold_interrupt() { mask_interrupt(SIG_BLOCK); }
void release_interrupt() { mask_interrupt(SIG_UNBLOCK); }

std::expected<void, ThreadStartError> start_resolver_thread(boost::asio::any_io_executor executor) {
    namespace asio = boost::asio;
    // Any lookup starts the thread, before it returns; a numeric one of loopback asks
    // nothing of the network. Its answer (cancelled, as the resolver goes at once) is
    // of no interest.
    asio::ip::tcp::resolver resolver(std::move(executor));
    try {
        // Asio does a resolver's asynchronous lookups on a thread it starts for them, so one
        // lookup now makes a failure to start that thread show here, at start-up.
        resolver.async_resolve("127.0.0.1", "0",
                               asio::ip::resolver_base::numeric_host | asio::ip::resolver_base::numeric_service,
                               [](const boost::system::error_code&, const asio::ip::tcp::resolver::results_type&) {});
    } catch (const boost::system::system_error& error) {
        // The error code carried by the exception becomes the ThreadStartError's system error.
        return std::unexpected(thread_start_error("the thread that looks up host names", error.code().value()));
    }
    return {};
}

namespace {

namespace asio = boost::asio;

// How one watched task ends, told once. A handler that throws owns the task it belongs
// to (the awaiting coroutine's continuation), and Asio destroys the task's frames in a
// handler of their own, posted while the exception unwinds: that one may run on another
// worker before the throwing handler has finished. So a dropped task is reported only
// once no handler of it is running, with the exception that one of them threw.
class TaskEnd {
public:
    // With a null context, no drop can be seen as the runtime stopping, so every drop is reported.
    TaskEnd(std::function<void(std::exception_ptr)> on_end, const asio::io_context* context)
        : on_end_(std::move(on_end)), context_(context) {}

    void handler_started() {
        std::lock_guard lock(mutex_);
        ++running_;
    }

    // Only the first exception is kept. A drop that came in while this handler ran is reported
    // now, once running_ is back to 0.
    void handler_finished(std::exception_ptr failure) {
        std::unique_lock lock(mutex_);
        --running_;
        if (failure && !failure_) failure_ = std::move(failure);
        report_if_dropped(lock);
    }

    // The task's own completion. ended_ makes the report happen at most once, whichever of this
    // and report_if_dropped comes first, and on_end_ is called with the lock released.
    void returned(std::exception_ptr failure) {
        std::unique_lock lock(mutex_);
        if (ended_) return;
        ended_ = true;
        lock.unlock();
        on_end_(std::move(failure));
    }

    void dropped() {
        // A context that stops drops its tasks at their current wait: that is the
        // runtime's end, not the task's.
        if (context_ != nullptr && context_->stopped()) return;
        std::unique_lock lock(mutex_);
        dropped_ = true;
        report_if_dropped(lock);
    }

private:
    // A throwing handler leaves running_ at 1 while the frames' destroying handler runs dropped()
    // on another worker. Nothing is reported until the throwing handler's handler_finished brings
    // it back to 0 and reports with that handler's exception.
    void report_if_dropped(std::unique_lock<std::mutex>& lock) {
        if (!dropped_ || running_ > 0 || ended_) return;
        ended_ = true;
        // A drop that had no handler throw is reported with this runtime_error instead.
        std::exception_ptr failure =
            failure_ ? failure_
                     : std::make_exception_ptr(std::runtime_error("the task was dropped before it ended"));
        lock.unlock();
        on_end_(std::move(failure));
    }

    std::function<void(std::exception_ptr)> on_end_;
    const asio::io_context* context_;
    std::mutex mutex_;
    int running_ = 0;
    std::exception_ptr failure_;
    bool dropped_ = false;
    bool ended_ = false;
};

// The executor of one watched task. Asio runs the task's own steps and every handler of
// the operations it awaits (their intermediate steps too) on the awaiting handler's
// executor, so an exception from any of them passes through here on its way to the
// worker loop.
class WatchedExecutor {
public:
    WatchedExecutor(asio::any_io_executor inner, std::shared_ptr<TaskEnd> end) noexcept
        : inner_(std::move(inner)), end_(std::move(end)) {}

    // Brackets every function run for the task with handler_started and handler_finished. A thrown
    // exception is recorded and rethrown, so the worker loop still logs it.
    template <typename Function>
    void execute(Function&& function) const {
        inner_.execute([function = std::decay_t<Function>(std::forward<Function>(function)), end = end_]() mutable {
            end->handler_started();
            try {
                function();
            } catch (...) {
                end->handler_finished(std::current_exception());
                throw;
            }
            end->handler_finished(nullptr);
        });
    }

    // Queries go to the inner executor unchanged. require and prefer wrap their result again, so
    // executors derived from this one stay watched.
    template <typename Property>
        requires asio::can_query<const asio::any_io_executor&, const Property&>::value
    decltype(auto) query(const Property& property) const {
        return asio::query(inner_, property);
    }

    template <typename Property>
        requires asio::can_require<const asio::any_io_executor&, const Property&>::value
    WatchedExecutor require(const Property& property) const {
        return WatchedExecutor(asio::require(inner_, property), end_);
    }

    template <typename Property>
        requires asio::can_prefer<const asio::any_io_executor&, const Property&>::value
    WatchedExecutor prefer(const Property& property) const {
        return WatchedExecutor(asio::prefer(inner_, property), end_);
    }

    // Equal when they wrap equal executors and share one TaskEnd.
    friend bool operator==(const WatchedExecutor&, const WatchedExecutor&) noexcept = default;

private:
    asio::any_io_executor inner_;
    std::shared_ptr<TaskEnd> end_;
};

// The completion handler of a watched task; destroyed without being called, it means
// that Asio dropped the task.
class EndHandler {
public:
    explicit EndHandler(std::shared_ptr<TaskEnd> end) : end_(std::move(end)) {}
    EndHandler(EndHandler&&) noexcept = default;
    EndHandler& operator=(EndHandler&&) = delete;
    // end_ is still set only when the handler was never called, so Asio dropped the task.
    ~EndHandler() {
        if (end_) end_->dropped();
    }

    void operator()(std::exception_ptr failure) {
        // end_ is moved out first, so this handler's destructor later reports no drop.
        std::shared_ptr<TaskEnd> end = std::move(end_);
        end->returned(std::move(failure));
    }

private:
    std::shared_ptr<TaskEnd> end_;
};

}  // namespace

// on_end is called at most once, with null when the task returned, or with the exception that
// ended or dropped it.
void spawn_watched(asio::any_io_executor executor, asio::awaitable<void> task,
                   std::function<void(std::exception_ptr)> on_end) {
    // The worker pool's own executor; on any other kind the stopped context cannot be
    // told, and every drop counts as an end.
    const auto* on_context = executor.target<asio::io_context::executor_type>();
    const asio::io_context* context = on_context != nullptr ? &on_context->context() : nullptr;
    auto end = std::make_shared<TaskEnd>(std::move(on_end), context);
    asio::any_io_executor watched(WatchedExecutor(std::move(executor), end));
    asio::co_spawn(watched, std::move(task), EndHandler(std::move(end)));
}

// Constructing one socket makes the context set up its I/O services now, so a failure there comes
// back as text here rather than at the first real socket.
std::expected<void, std::string> set_up_io(boost::asio::io_context& context, std::string_view whose) {
    try {
        boost::asio::ip::tcp::socket first(context);
    } catch (const boost::system::system_error& error) {
        return std::unexpected(
            fmt::format("could not set up {} I/O: {}", whose, IoError::from_errno(error.code().value()).text()));
    }
    return {};
}

std::expected<std::unique_ptr<WorkerPool>, std::string> WorkerPool::start(std::size_t threads) {
    std::unique_ptr<WorkerPool> pool(new WorkerPool(std::make_unique<State>(threads)));
    boost::asio::io_context* context = &pool->state_->context;
    if (auto io = set_up_io(*context, "the worker threads'"); !io) return std::unexpected(io.error());
    for (std::size_t i = 0; i < threads; ++i) {
        auto thread = spawn_thread("qb-worker", [context] {
            // run() returns normally only after shutdown has reset the guard and stopped the
            // context, which ends the worker. A throw goes back into run() after the log line.
            while (true) {
                try {
                    context->run();
                    return;
                } catch (...) {
                    // A handler broke an invariant, or found no memory: its task ends
                    // (spawn_watched tells whoever waits for it), the worker goes on, even
                    // when the line that says so cannot get memory either.
                    try {
                        LOG_ERROR(log::MAIN, "a task failed",
                                  log::text("error", exception_text(std::current_exception())));
                    } catch (...) {
                    }
                }
            }
        });
        if (!thread) {
            // Joins the workers already started before returning the error.
            pool->shutdown();
            return std::unexpected(thread_start_error("a worker thread", thread.error().error.value()).text);
        }
        pool->state_->threads.push_back(std::move(*thread));
    }
    return pool;
}

boost::asio::any_io_executor WorkerPool::executor() const { return state_->context.get_executor(); }

std::size_t WorkerPool::size() const { return state_->threads.size(); }

// Can be called again, as the destructor does: the thread list is cleared, so a second call joins
// nothing. After stop(), run() returns on each worker without running queued handlers, and TaskEnd
// does not report tasks dropped by the stopped context.
void WorkerPool::shutdown() {
    if (!state_) return;
    state_->work.reset();
    state_->context.stop();
    for (Thread& thread : state_->threads) thread.join();
    state_->threads.clear();
}

}  // namespace qb::runtime
