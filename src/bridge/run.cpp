#include "bridge/run.h"

#include <cerrno>
#include <csignal>
#include <functional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/asio_text.h"
#include "base/exception_text.h"
#include "bridge/entry.h"
#include "bridge/node_connection.h"
#include "bridge/sync.h"
#include "bridge/template_task.h"
#include "job/job_template.h"
#include "log/log.h"
#include "node/node_client.h"
#include "pow/pow.h"
#include "runtime/off_thread.h"
#include "runtime/runtime.h"
#include "stratum/job_store.h"
#include "stratum/server.h"

namespace qb {

namespace asio = boost::asio;

RunEvents::RunEvents(asio::any_io_executor executor)
    : executor_(executor), wake_(executor, asio::steady_timer::time_point::max()) {}

void RunEvents::post(RunEvent event) {
    asio::post(executor_, [self = shared_from_this(), event = std::move(event)]() mutable {
        self->queue_.push_back(std::move(event));
        self->wake_.cancel();
    });
}

asio::awaitable<RunEvent> RunEvents::next() {
    // Everything touching the queue runs on the one executor, so an event queued while
    // nobody waits is found here before the next wait.
    while (queue_.empty()) co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    RunEvent event = std::move(queue_.front());
    queue_.pop_front();
    co_return event;
}

void spawn_watched_task(asio::awaitable<void> task, asio::any_io_executor workers,
                        std::shared_ptr<RunEvents> events) {
    runtime::spawn_watched(std::move(workers), std::move(task),
                           [events = std::move(events)](std::exception_ptr failure) {
                               events->post(TemplateTaskEnded{std::move(failure)});
                           });
}

Error template_task_stopped(std::exception_ptr failure) {
    if (failure) LOG_ERROR(log::MAIN, "the template task panicked", log::text("error", exception_text(failure)));
    return Error(Error::TemplateTaskStopped{});
}

std::optional<std::string> job_store_size_warning(std::size_t keep_jobs, std::size_t max_connections) {
    const JobQuota quota = jobs_per_connection(keep_jobs, max_connections);
    if (quota.total == keep_jobs) return std::nullopt;
    return fmt::format(
        "keep_jobs = {} must be larger than max_connections = {}, with room for {} jobs per "
        "connection: keeping {}. Set keep_jobs = {} or more in the config file",
        keep_jobs, max_connections, quota.per, quota.total, quota.total);
}

namespace {

// Bound with address reuse and a backlog of 128, as miners' restarts expect.
std::expected<std::shared_ptr<asio::ip::tcp::acceptor>, Error> bind_listener(asio::any_io_executor executor,
                                                                              const SocketAddress& listen_addr) {
    auto fail = [&](const boost::system::error_code& error) {
        return std::unexpected(Error(Error::Listen{listen_addr, io_error(error)}));
    };
    boost::system::error_code error;
    const asio::ip::address address = asio::ip::make_address(listen_addr.ip_text(), error);
    if (error) return fail(error);
    const asio::ip::tcp::endpoint endpoint(address, listen_addr.port);

    auto listener = std::make_shared<asio::ip::tcp::acceptor>(executor);
    if (listener->open(endpoint.protocol(), error)) return fail(error);
    if (listener->set_option(asio::socket_base::reuse_address(true), error)) return fail(error);
    if (listener->bind(endpoint, error)) return fail(error);
    if (listener->listen(128, error)) return fail(error);
    return listener;
}

// Connects until the node answers on a known network; only an unknown chain or the
// wrong network ends the wait with an error.
asio::awaitable<void> wait_for_node(std::shared_ptr<NodeClient> node, std::optional<Network> configured,
                                    std::uint64_t retry_interval_secs, std::shared_ptr<RunEvents> events) {
    for (;;) {
        auto network = co_await connect_to_node(node, configured);
        if (!network) {
            const auto* failed = network.error().as<Error::Node>();
            if (failed && !failed->error.is<NodeError::UnknownChain>()) {
                warn_waiting_for_node(failed->error);
                co_await sleep_secs(retry_interval_secs);
                continue;
            }
        }
        events->post(NodeAnswered{std::move(network)});
        co_return;
    }
}

asio::awaitable<void> serve_miners(std::shared_ptr<asio::ip::tcp::acceptor> listener,
                                   std::shared_ptr<StratumServer> server, asio::any_io_executor workers) {
    co_await accept_miners(*listener, std::move(server), std::move(workers));
}

// Watching for Ctrl-C takes a pipe, the first descriptor the run opens of its own: with
// none left, the text names it and what mends it.
IoError interrupt_watch_error(const boost::system::error_code& error) {
    const IoError cause = io_error(error);
    std::string text = fmt::format("could not open the pipe that watches for Ctrl-C (SIGINT): {}", cause.text());
    if (cause.os_error == EMFILE || cause.os_error == ENFILE) text += fmt::format(". {}", RAISE_OPEN_FILES_LIMIT);
    return IoError{std::nullopt, std::move(text)};
}

// Every wait ends here on an interrupt, or on a failure to watch for one.
std::optional<std::expected<void, Error>> interrupt_outcome(const RunEvent& event) {
    if (std::holds_alternative<Interrupted>(event)) {
        log::emit_last(log::Level::Info, log::MAIN, "interrupted, shutting down");
        return std::expected<void, Error>();
    }
    if (const auto* failed = std::get_if<SignalFailed>(&event))
        return std::unexpected(Error(Error::Io{io_error(failed->error)}));
    return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<void, Error>> run(Config config, asio::any_io_executor workers) {
    const asio::any_io_executor main = co_await asio::this_coro::executor;

    // The interrupt is watched from the start; the process entry holds it on this thread
    // from the moment the configuration is read, and no other thread takes it. One during
    // the engine's self-test (a second or so, on this thread) waits, and ends the bridge
    // in good order at the first wait.
    //
    // The node is first asked from this thread's loop; a host name in rpc_url (or the
    // proxy's) is then looked up on a thread that this loop would start with SIGINT let
    // through. It is started now, while SIGINT is still held.
    if (auto started = runtime::start_resolver_thread(main); !started)
        co_return std::unexpected(Error(Error::Io{IoError{std::nullopt, started.error().text}}));
    auto events = std::make_shared<RunEvents>(main);
    std::shared_ptr<asio::signal_set> signals;
    try {
        signals = std::make_shared<asio::signal_set>(main, SIGINT);
    } catch (const boost::system::system_error& error) {
        co_return std::unexpected(Error(Error::Io{interrupt_watch_error(error.code())}));
    }
    signals->async_wait([events](const boost::system::error_code& error, int) {
        if (error) {
            events->post(SignalFailed{error});
            return;
        }
        // Held from the first one on: once the set is gone, with the run, SIGINT would
        // take its default action again, and a second Ctrl-C (or a stop that signals the
        // process and its group) would end the bridge before its last lines are written.
        // No other thread takes it, so the later ones wait, unseen, for the exit.
        runtime::hold_interrupt();
        events->post(Interrupted{});
    });
    runtime::release_interrupt();

    // A machine that cannot be built (no address space for its cache, say) leaves the work
    // that needs it unchecked: the bridge ends, for its service manager to restart it. Told
    // on the thread "randomx", which may outlive this run.
    auto pow = PowHandle::start([weak_events = std::weak_ptr(events)](const PowError& error) {
        if (auto events = weak_events.lock()) events->post(MachineBuildFailed{error});
    });
    if (!pow) co_return std::unexpected(Error(std::move(pow.error())));

    // The cookie is read on a thread of its own: a read that never ends (a FIFO nobody
    // writes) must leave this thread free to take the interrupt.
    asio::co_spawn(
        main,
        [](NodeConfig node_config, std::shared_ptr<RunEvents> events) -> asio::awaitable<void> {
            // Named, not temporaries of the co_await: g++ 12 destroys some of those twice.
            using Built = std::expected<std::shared_ptr<NodeClient>, NodeError>;
            std::function<Built()> build = [node_config] { return new_node_client(node_config); };
            auto building = runtime::off_thread<Built>("cookie", std::move(build));
            Built built = co_await std::move(building);
            events->post(NodeClientBuilt{std::move(built)});
        }(config.node, events),
        asio::detached);
    std::shared_ptr<NodeClient> node;
    for (;;) {
        RunEvent event = co_await events->next();
        if (auto outcome = interrupt_outcome(event)) co_return std::move(*outcome);
        auto* built = std::get_if<NodeClientBuilt>(&event);
        if (!built) continue;
        if (!built->client) co_return std::unexpected(Error(std::move(built->client.error())));
        node = std::move(*built->client);
        break;
    }

    const StratumConfig& stratum = config.stratum;
    if (auto warning = job_store_size_warning(stratum.keep_jobs, stratum.max_connections))
        LOG_WARN(log::MAIN, *warning);
    const JobQuota quota = jobs_per_connection(stratum.keep_jobs, stratum.max_connections);
    auto job_store = std::make_shared<JobStore>(quota.total, quota.per);
    job_store->set_max_nonces(stratum.max_nonces_per_job);

    auto [sender, receiver] = new_template_watch();

    auto listener = bind_listener(main, stratum.listen_addr);
    if (!listener) co_return std::unexpected(std::move(listener.error()));
    {
        boost::system::error_code error;
        const auto local = (*listener)->local_endpoint(error);
        LOG_INFO(log::MAIN, fmt::format("Listening for miners on {}",
                                        error ? stratum.listen_addr.to_string() : fmt::format("{}", local)));
    }

    asio::co_spawn(main, wait_for_node(node, config.node.network, config.mining.retry_interval_secs, events),
                   [events](std::exception_ptr failure) {
                       if (failure) events->post(NodeWaitFailed{failure});
                   });
    Network network{};
    for (;;) {
        RunEvent event = co_await events->next();
        if (auto outcome = interrupt_outcome(event)) co_return std::move(*outcome);
        // A broken invariant while waiting ends the process, as on the main thread.
        if (const auto* broke = std::get_if<NodeWaitFailed>(&event)) std::rethrow_exception(broke->failure);
        auto* answered = std::get_if<NodeAnswered>(&event);
        if (!answered) continue;
        if (!answered->network) co_return std::unexpected(std::move(answered->network.error()));
        network = *answered->network;
        break;
    }

    auto server = new_stratum_server(stratum, *pow, job_store, std::move(receiver), node);

    spawn_watched_task(template_task(TemplateTaskInputs{.stratum = stratum,
                                                        .mining = config.mining,
                                                        .node = node,
                                                        .sender = std::move(sender),
                                                        .job_store = job_store,
                                                        .pow = *pow,
                                                        .network = network}),
                       workers, events);

    asio::co_spawn(main, serve_miners(*listener, server, workers), [events](std::exception_ptr failure) {
        events->post(AcceptLoopEnded{failure});
    });

    for (;;) {
        RunEvent event = co_await events->next();
        if (auto outcome = interrupt_outcome(event)) co_return std::move(*outcome);
        if (const auto* ended = std::get_if<TemplateTaskEnded>(&event))
            co_return std::unexpected(template_task_stopped(ended->failure));
        if (auto* failed = std::get_if<MachineBuildFailed>(&event))
            co_return std::unexpected(Error(std::move(failed->error)));
        // The accept loop never ends on its own; a broken invariant in it ends the process.
        if (const auto* ended = std::get_if<AcceptLoopEnded>(&event); ended && ended->failure)
            std::rethrow_exception(ended->failure);
    }
}

asio::awaitable<int> run_main(Config config, asio::any_io_executor workers) {
    auto outcome = co_await run(std::move(config), std::move(workers));
    if (!outcome) {
        LOG_ERROR(log::MAIN, outcome.error().text());
        co_return 1;
    }
    co_return 0;
}

}  // namespace qb
