// The stratum server's shared state, the accept loop and the connection task.
//
// `run` builds the server once and drives the accept loop; the loop owns admission and
// spawns one connection task per admitted miner:
//
//   auto server = qb::new_stratum_server(config.stratum, pow, job_store, receiver.clone(), node);
//   co_await qb::accept_miners(listener, server, pool->executor());   // never returns
//
// Connection tasks share a fixed ring of strands of `connections`, so a session's reads,
// timers and writes never run in parallel with each other, and the sessions of one strand
// are woken together when a template comes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/io_error.h"
#include "config/config.h"
#include "job/job_template.h"
#include "node/node_client.h"
#include "pow/pow.h"
#include "stratum/job_store.h"
#include "stratum/peer_table.h"
#include "stratum/session.h"

namespace qb {

using tcp = boost::asio::ip::tcp;

// The most bytes a request line may hold before its "\n".
inline constexpr std::size_t MAX_REQUEST_LINE = 4096;
inline constexpr std::size_t READ_BUFFER_SIZE = 8192;

inline constexpr std::string_view LINE_TOO_LONG = "request line too long";
inline constexpr std::string_view WRITE_TIMED_OUT = "writing to the miner timed out";
inline constexpr std::string_view WRITE_ZERO = "failed to write whole buffer";

// The strands the accept loop spreads connections over: enough to keep every worker busy,
// few enough that a new template costs a handful of posts, not one per session.
inline constexpr std::size_t SESSION_STRANDS = 64;

// The sessions of each strand, for waking them in one go (defined in server.cpp).
struct SessionGroups;

// An asynchronous mutex over the serial of the last template whose block the node
// answered; held across the node call, so it must not block a worker thread.
class LastBlockLock {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard();

        std::optional<std::uint64_t>& operator*() const;

    private:
        friend class LastBlockLock;
        explicit Guard(LastBlockLock* owner) : owner_(owner) {}
        LastBlockLock* owner_;
    };

    // Waiters are served in arrival order; the coroutine resumes on its own executor.
    boost::asio::awaitable<Guard> lock();

private:
    void unlock();

    std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::move_only_function<void()>> waiters_;
    std::optional<std::uint64_t> serial_;
};

// Built once per run and shared by every connection task; changed only through the
// locks inside its members.
struct StratumServer {
    StratumServer(const StratumConfig& config, PowHandle pow, SharedJobStore job_store, TemplateReceiver templates,
                  std::shared_ptr<NodeClient> node);
    ~StratumServer();

    StratumConfig config;
    PowHandle pow;
    PeerTable peer_table;
    SharedJobStore job_store;
    // Every session clones its own receiver from this one; it is never marked seen.
    TemplateReceiver templates;
    std::shared_ptr<NodeClient> node;
    LastBlockLock last_block;
    // Behind its own lock; sessions join the group of their strand and leave it at their end.
    std::unique_ptr<SessionGroups> session_groups;
};

std::shared_ptr<StratumServer> new_stratum_server(const StratumConfig& config, PowHandle pow,
                                                  SharedJobStore job_store, TemplateReceiver templates,
                                                  std::shared_ptr<NodeClient> node);

// The accept loop: admits each connection through the peer table and spawns its
// connection task on the next strand of its ring (SESSION_STRANDS of `connections`).
// Never returns on its own.
boost::asio::awaitable<void> accept_miners(tcp::acceptor& listener, std::shared_ptr<StratumServer> server,
                                           boost::asio::any_io_executor connections);

// The connection task of one admitted connection: its session from the first byte to
// the last, then the removal of its jobs and the release of its peer slot.
boost::asio::awaitable<void> serve_miner(std::shared_ptr<StratumServer> server, tcp::socket stream,
                                         tcp::endpoint peer);

// The session loop; success when the miner or the bridge ended it in good order. It runs
// on a strand: the read, the timer and the template wake-ups complete there.
boost::asio::awaitable<std::expected<void, IoError>> run_session(tcp::socket& stream, StratumServer& server,
                                                                 Session& session);

// Writes one message and its "\n" before `timeout` passes; the only way anything is
// written to a miner.
boost::asio::awaitable<std::expected<void, IoError>> send_line(tcp::socket& stream, std::string bytes,
                                                               std::uint64_t timeout_secs);

}  // namespace qb
