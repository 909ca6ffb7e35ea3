// The bridge's serving life: start-up in a fixed order, the wait for the node, then the
// template task and the accept loop until an interrupt or the task's end.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <system_error>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "bridge/error.h"
#include "config/config.h"
#include "config/network.h"
#include "pow/pow_error.h"

namespace qb {

class NodeClient;

// Success after an interrupt; spawned tasks run on `workers`. Runs on the caller's
// (single-threaded) executor.
boost::asio::awaitable<std::expected<void, Error>> run(Config config,
                                                       boost::asio::any_io_executor workers);

// What ends a wait of `run`, one struct per event with only the facts it carries.
struct Interrupted {};
struct SignalFailed {
    std::error_code error;
};
// The node client, built off the main thread (its cookie read may block), or why not.
struct NodeClientBuilt {
    std::expected<std::shared_ptr<NodeClient>, NodeError> client;
};
// The node wait's outcome: the node's network, or the error that ends `run`.
struct NodeAnswered {
    std::expected<Network, Error> network;
};
// The node wait ended by an exception (a broken invariant).
struct NodeWaitFailed {
    std::exception_ptr failure;
};
// Null `failure` for an ordinary end.
struct TemplateTaskEnded {
    std::exception_ptr failure;
};
struct AcceptLoopEnded {
    std::exception_ptr failure;
};
// The proof-of-work thread could not build the machine that work being served needs.
struct MachineBuildFailed {
    PowError error;
};

using RunEvent = std::variant<Interrupted, SignalFailed, NodeClientBuilt, NodeAnswered, NodeWaitFailed,
                              TemplateTaskEnded, AcceptLoopEnded, MachineBuildFailed>;

// The events that end `run`'s waits, gathered on its executor in arrival order. A
// branch that loses a wait is not cancelled: it is dropped with the runtime, so a node
// call in flight never holds up the shutdown.
class RunEvents : public std::enable_shared_from_this<RunEvents> {
public:
    explicit RunEvents(boost::asio::any_io_executor executor);

    // From any thread; the event is queued on the executor.
    void post(RunEvent event);
    // Must run on the executor.
    boost::asio::awaitable<RunEvent> next();

private:
    boost::asio::any_io_executor executor_;
    boost::asio::steady_timer wake_;
    std::deque<RunEvent> queue_;
};

// Spawns the template task on `workers`; its end, with the exception that ended it if
// any, becomes a TemplateTaskEnded event. That may be an exception thrown inside an
// operation the task awaited (a node answer it could not hold, say), which ends the task
// as surely as one thrown by its own code.
void spawn_watched_task(boost::asio::awaitable<void> task, boost::asio::any_io_executor workers,
                        std::shared_ptr<RunEvents> events);

// What the template task's end means for `run`: logs ERROR "the template task panicked"
// when it ended by an exception.
Error template_task_stopped(std::exception_ptr failure);

// The WARN text when the job store had to be sized above keep_jobs; none otherwise.
std::optional<std::string> job_store_size_warning(std::size_t keep_jobs, std::size_t max_connections);

}  // namespace qb
