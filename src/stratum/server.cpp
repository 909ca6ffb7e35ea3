#include "stratum/server.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/asio_text.h"
#include "base/exception_text.h"
#include "base/utf8.h"
#include "log/log.h"
#include "stratum/messages.h"
#include "stratum/random.h"
#include "stratum/shares.h"

namespace qb {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

IoError fixed_error(std::string_view text) { return IoError{std::nullopt, std::string(text)}; }

// Picks the branch a wait starts at; the quality of the numbers does not matter.
class BranchPicker {
public:
    BranchPicker() {
        const auto seed = system_random_bytes<8>();
        for (auto byte : seed) state_ = (state_ << 8) | byte;
        if (state_ == 0) state_ = 0x9e3779b97f4a7c15ULL;
    }
    unsigned next(unsigned n) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<unsigned>(state_ % n);
    }

private:
    std::uint64_t state_ = 0;
};

// The read side of a session: an 8192-byte buffer and the line being read. Bytes move
// from the buffer into the line up to the first "\n", and never more than 4097 of them, so
// a line may be read across several waits and its limit counts all of it.
struct LineReader {
    std::array<char, READ_BUFFER_SIZE> buffer{};
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string line;
    // The miner closed its side; the socket is not asked again.
    bool at_end = false;
    std::optional<IoError> error;

    bool line_complete() const { return !line.empty() && line.back() == '\n'; }
    bool buffer_empty() const { return begin == end; }

    // Moves buffered bytes into the line, up to and including the first "\n".
    void fill_line() {
        if (line_complete() || buffer_empty()) return;
        const std::size_t room = MAX_REQUEST_LINE + 1 > line.size() ? MAX_REQUEST_LINE + 1 - line.size() : 0;
        const std::size_t available = std::min(room, end - begin);
        const char* from = buffer.data() + begin;
        const void* newline = std::memchr(from, '\n', available);
        const std::size_t count = newline ? static_cast<const char*>(newline) - from + 1 : available;
        line.append(from, count);
        begin += count;
    }

    // A line, an error or the end of the stream is there for the session to take.
    bool ready() const {
        return line_complete() || line.size() > MAX_REQUEST_LINE || error.has_value() || (at_end && buffer_empty());
    }
};

enum class ReadOutcome { Line, Closed };

// In the cyclic order in which a wait polls them.
enum class Ready { Timer, Line, Template };

// Sessions that share one strand, woken together: each new template costs one post per
// group, and the group's handler wakes its parked sessions on the strand they run on.
class SessionGroup : public std::enable_shared_from_this<SessionGroup> {
public:
    class Member {
    public:
        virtual void wake() = 0;

    protected:
        ~Member() = default;

    private:
        friend class SessionGroup;
        std::size_t slot_ = 0;
    };

    explicit SessionGroup(asio::any_io_executor strand) : strand_(std::move(strand)) {}

    const asio::any_io_executor& strand() const { return strand_; }

    void subscribe(const TemplateReceiver& templates) {
        subscription_ = templates.subscribe([weak = weak_from_this(), strand = strand_] {
            asio::post(strand, [weak] {
                if (auto group = weak.lock()) group->wake_members();
            });
        });
    }

    // On the strand, as is everything else that touches the members.
    void join(Member& member) {
        member.slot_ = members_.size();
        members_.push_back(&member);
    }
    void leave(Member& member) {
        Member* last = members_.back();
        members_[member.slot_] = last;
        last->slot_ = member.slot_;
        members_.pop_back();
    }

private:
    // Each woken member runs here until it waits again, and may leave the group meanwhile;
    // none other than itself.
    void wake_members() {
        waking_ = members_;
        for (Member* member : waking_) member->wake();
        waking_.clear();
    }

    asio::any_io_executor strand_;
    std::vector<Member*> members_;
    std::vector<Member*> waking_;  // kept for its capacity
    TemplateSubscription subscription_;
};

}  // namespace

// The groups of the live sessions, by strand. A group lives as long as one of its sessions,
// so no strand is kept past the tasks that run on it.
struct SessionGroups {
    std::mutex mutex;
    std::vector<std::weak_ptr<SessionGroup>> groups;

    std::shared_ptr<SessionGroup> group_for(const asio::any_io_executor& strand, const TemplateReceiver& templates) {
        std::lock_guard lock(mutex);
        std::erase_if(groups, [](const auto& group) { return group.expired(); });
        for (const auto& weak : groups) {
            auto group = weak.lock();
            if (group && group->strand() == strand) return group;
        }
        auto group = std::make_shared<SessionGroup>(strand);
        group->subscribe(templates);
        groups.push_back(group);
        return group;
    }
};

namespace {

class SessionEvents;

// Holds the sessions of one execution context, for its end: a context destroyed while
// sessions are parked destroys their coroutines, as it does those of its own pending
// operations. A parked session is held by nothing else the context owns.
class ParkedSessions final : public asio::execution_context::service {
public:
    using key_type = ParkedSessions;
    static inline asio::execution_context::id id;

    explicit ParkedSessions(asio::execution_context& context) : asio::execution_context::service(context) {}

    void add(SessionEvents& events) {
        std::lock_guard lock(mutex_);
        sessions_.insert(&events);
    }
    void remove(SessionEvents& events) {
        std::lock_guard lock(mutex_);
        sessions_.erase(&events);
    }

private:
    void shutdown() override;

    std::mutex mutex_;
    std::unordered_set<SessionEvents*> sessions_;
};

// What a session waits on, kept from one wait to the next: a read that stays outstanding
// while no line is ready, a deadline timer that moves only when it must, and the session's
// receiver. The read, the timer and the group resume the session where it is parked,
// at once, on its strand. The read's and the timer's handlers share ownership, as they may
// complete after the session has ended.
class SessionEvents final : public SessionGroup::Member, public std::enable_shared_from_this<SessionEvents> {
public:
    SessionEvents(asio::any_io_executor executor, tcp::socket& stream, TemplateReceiver receiver)
        : executor_(executor),
          stream_(stream),
          receiver_(std::move(receiver)),
          timer_(executor),
          parked_sessions_(asio::use_service<ParkedSessions>(asio::query(executor, asio::execution::context))) {}

    TemplateReceiver& receiver() { return receiver_; }
    LineReader& reader() { return reader_; }

    void start(SessionGroups& groups) {
        parked_sessions_.add(*this);
        group_ = groups.group_for(executor_, receiver_);
        group_->join(*this);
        read_at_once();
        read_more();
    }

    // The session is over: nothing is started again and late completions do nothing.
    void finish() {
        if (finished_) return;
        finished_ = true;
        parked_sessions_.remove(*this);
        if (group_) group_->leave(*this);
        group_.reset();
        timer_.cancel();
    }

    // The first ready event, polling from `start` in the cyclic order timer, line, template;
    // parks until one is ready.
    asio::awaitable<Ready> next(MonotonicTime deadline, unsigned start) {
        for (;;) {
            arm_timer(deadline);
            const std::array<bool, 3> ready{deadline != MonotonicTime::max() && std::chrono::steady_clock::now() >= deadline,
                                            reader_.ready(), template_ready()};
            for (unsigned i = 0; i < 3; ++i) {
                const unsigned which = (start + i) % 3;
                if (ready[which]) co_return static_cast<Ready>(which);
            }
            co_await park();
        }
    }

    // The outcome of the line event. For a line, its bytes are in reader().line until
    // line_taken().
    std::expected<ReadOutcome, IoError> line_outcome() const {
        if (reader_.line_complete()) return ReadOutcome::Line;
        if (reader_.line.size() > MAX_REQUEST_LINE) return std::unexpected(fixed_error(LINE_TOO_LONG));
        if (reader_.error) return std::unexpected(*reader_.error);
        return reader_.line.empty() ? ReadOutcome::Closed : ReadOutcome::Line;
    }

    // Empties the line and starts on the next, from what is buffered or by another read.
    void line_taken() {
        reader_.line.clear();
        reader_.fill_line();
        read_more();
    }

    // Resumes the session if it is parked; it runs until it waits again or ends.
    void wake() override {
        if (!parked_) return;
        auto resume = std::move(parked_);
        parked_ = nullptr;
        resume();
    }

    // For the end of the execution context only.
    std::move_only_function<void()> take_parked() {
        auto parked = std::move(parked_);
        parked_ = nullptr;
        return parked;
    }

private:
    asio::awaitable<void> park() {
        return asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this](auto handler) { parked_ = std::move(handler); }, asio::use_awaitable);
    }

    bool template_ready() const {
        auto changed = receiver_.has_changed();
        return !changed || *changed;
    }

    void read_more() {
        if (finished_ || reading_ || reader_.ready() || !reader_.buffer_empty()) return;
        reading_ = true;
        stream_.async_read_some(asio::buffer(reader_.buffer),
                                asio::bind_executor(executor_, [self = shared_from_this()](boost::system::error_code ec,
                                                                                            std::size_t n) {
                                    self->on_read(ec, n);
                                }));
    }

    // What the socket already holds, taken without waiting: a read started now completes
    // only after the first wait has polled, which would then miss a line that came with
    // the connection.
    void read_at_once() {
        boost::system::error_code ec;
        if (!stream_.non_blocking()) stream_.non_blocking(true, ec);
        if (ec) return;  // the outstanding read reports what is wrong with the socket
        const std::size_t n = stream_.read_some(asio::buffer(reader_.buffer), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return;
        take_read(ec, n);
    }

    void take_read(boost::system::error_code ec, std::size_t n) {
        if (ec == asio::error::eof) {
            reader_.at_end = true;
        } else if (ec) {
            reader_.error = io_error(ec);
        } else {
            reader_.begin = 0;
            reader_.end = n;
            reader_.fill_line();
        }
    }

    void on_read(boost::system::error_code ec, std::size_t n) {
        reading_ = false;
        if (finished_) return;
        take_read(ec, n);
        if (reader_.ready())
            wake();
        else
            read_more();
    }

    // A deadline further away than the armed one leaves the timer as it is: it fires early
    // and is armed again then. So a line, which moves the deadline on, costs no cancel.
    void arm_timer(MonotonicTime deadline) {
        if (finished_ || deadline == MonotonicTime::max()) return;
        if (timer_armed_ && armed_at_ <= deadline) return;
        timer_armed_ = true;
        armed_at_ = deadline;
        const std::uint64_t generation = ++timer_generation_;
        timer_.expires_at(deadline);
        timer_.async_wait(
            asio::bind_executor(executor_, [self = shared_from_this(), generation](boost::system::error_code) {
                if (generation != self->timer_generation_) return;  // armed again since
                self->timer_armed_ = false;
                if (!self->finished_) self->wake();
            }));
    }

    asio::any_io_executor executor_;
    tcp::socket& stream_;  // used only until finish()
    TemplateReceiver receiver_;
    LineReader reader_;
    bool reading_ = false;
    asio::steady_timer timer_;
    bool timer_armed_ = false;
    MonotonicTime armed_at_{};
    std::uint64_t timer_generation_ = 0;
    std::move_only_function<void()> parked_;
    ParkedSessions& parked_sessions_;
    std::shared_ptr<SessionGroup> group_;
    bool finished_ = false;
};

void ParkedSessions::shutdown() {
    std::vector<std::move_only_function<void()>> parked;
    {
        std::lock_guard lock(mutex_);
        for (SessionEvents* events : sessions_)
            if (auto handler = events->take_parked()) parked.push_back(std::move(handler));
    }
    // Unwinding a coroutine may end its session, which takes the lock.
    parked.clear();
}

// Ends a session's events however the loop ends.
struct FinishEvents {
    SessionEvents& events;
    ~FinishEvents() { events.finish(); }
};

// Removes a session's jobs and gives back its peer slot, once, however its connection task
// ends: by a return, by an exception, or destroyed with its context while it waits. A slot
// kept by a lost end would count against its address for the life of the process.
class SessionLeave {
public:
    SessionLeave(StratumServer& server, const Session& session, IpAddress address)
        : server_(server), session_(session), address_(std::move(address)) {}
    SessionLeave(const SessionLeave&) = delete;
    SessionLeave& operator=(const SessionLeave&) = delete;
    ~SessionLeave() { now(); }

    // A lock poisoned by some other holder throws here as it does everywhere; each step
    // is tried on its own, so that one broken table does not keep the other's entry.
    void now() noexcept {
        if (left_) return;
        left_ = true;
        try {
            if (!session_.id.empty()) server_.job_store->remove_session_jobs(session_.id);
        } catch (...) {
        }
        try {
            server_.peer_table.release_peer(address_, std::chrono::steady_clock::now());
        } catch (...) {
        }
    }

private:
    StratumServer& server_;
    const Session& session_;
    IpAddress address_;
    bool left_ = false;
};

// The line as text: invalid UTF-8 replaced, every trailing "\r" and "\n" removed.
std::string line_text(const std::string& line) {
    std::string text = utf8::lossy(line);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    return text;
}

bool only_white_space(std::string_view text) {
    while (!text.empty()) {
        const auto decoded = utf8::decode(text);
        if (!utf8::is_white_space(decoded.character)) return false;
        text.remove_prefix(decoded.length);
    }
    return true;
}

std::expected<std::string, WriteError> as_expected(WireResult<std::string, WriteError> result) {
    if (!result) return std::unexpected(result.error());
    return std::move(*result);
}

}  // namespace

LastBlockLock::Guard::~Guard() {
    if (owner_) owner_->unlock();
}

std::optional<std::uint64_t>& LastBlockLock::Guard::operator*() const { return owner_->serial_; }

asio::awaitable<LastBlockLock::Guard> LastBlockLock::lock() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
            auto executor = asio::prefer(asio::get_associated_executor(handler),
                                         asio::execution::outstanding_work.tracked);
            auto resume = [handler = std::move(handler), executor]() mutable {
                asio::post(executor, std::move(handler));
            };
            std::unique_lock guard(mutex_);
            if (!locked_) {
                locked_ = true;
                guard.unlock();
                resume();
                return;
            }
            waiters_.emplace_back(std::move(resume));
        },
        asio::use_awaitable);
    co_return Guard(this);
}

void LastBlockLock::unlock() {
    std::unique_lock guard(mutex_);
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    // The lock passes straight to the next waiter.
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    guard.unlock();
    next();
}

StratumServer::StratumServer(const StratumConfig& config, PowHandle pow, SharedJobStore job_store,
                             TemplateReceiver templates, std::shared_ptr<NodeClient> node)
    : config(config),
      pow(std::move(pow)),
      peer_table(config),
      job_store(std::move(job_store)),
      templates(std::move(templates)),
      node(std::move(node)),
      session_groups(std::make_unique<SessionGroups>()) {}

StratumServer::~StratumServer() = default;

std::shared_ptr<StratumServer> new_stratum_server(const StratumConfig& config, PowHandle pow,
                                                  SharedJobStore job_store, TemplateReceiver templates,
                                                  std::shared_ptr<NodeClient> node) {
    return std::make_shared<StratumServer>(config, std::move(pow), std::move(job_store), std::move(templates),
                                           std::move(node));
}

asio::awaitable<void> accept_miners(tcp::acceptor& listener, std::shared_ptr<StratumServer> server,
                                    asio::any_io_executor connections) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::vector<asio::strand<asio::any_io_executor>> strands;
    strands.reserve(SESSION_STRANDS);
    for (std::size_t i = 0; i < SESSION_STRANDS; ++i) strands.push_back(asio::make_strand(connections));
    for (std::size_t accepted = 0;; ++accepted) {
        const auto& strand = strands[accepted % SESSION_STRANDS];
        auto [ec, stream] = co_await listener.async_accept(strand, as_tuple_awaitable);
        if (ec) {
            LOG_WARN(log::STRATUM, "could not accept a connection, retrying", log::text("error", io_error(ec).text()));
            pause.expires_after(std::chrono::seconds(1));
            co_await pause.async_wait(as_tuple_awaitable);
            continue;
        }
        boost::system::error_code peer_ec;
        const tcp::endpoint peer = stream.remote_endpoint(peer_ec);
        if (peer_ec) continue;  // gone before we could look at it; nothing to admit
        auto admitted = server->peer_table.admit_peer(peer.address(), std::chrono::steady_clock::now());
        if (!admitted) {
            LOG_WARN(log::STRATUM, "refusing a miner", log::display("peer", peer),
                     log::text("reason", admitted.error().text()));
            boost::system::error_code ignored;
            stream.close(ignored);
            continue;
        }
        asio::co_spawn(strand, serve_miner(server, std::move(stream), peer), asio::detached);
    }
}

asio::awaitable<void> serve_miner(std::shared_ptr<StratumServer> server, tcp::socket stream, tcp::endpoint peer) {
    Session session;
    SessionLeave leave{*server, session, peer.address()};
    const std::string peer_field = fmt::format("{}", peer);
    LOG_INFO(log::STRATUM, "miner connected", log::display("peer", peer_field));
    std::expected<void, IoError> ended;
    try {
        session = new_session();
        session.peer = peer.address();
        ended = co_await run_session(stream, *server, session);
    } catch (...) {
        LOG_ERROR(log::STRATUM, "the session ended by an error", log::text("miner", session.miner),
                  log::display("peer", peer_field), log::text("error", exception_text(std::current_exception())));
    }
    boost::system::error_code ignored;
    stream.shutdown(tcp::socket::shutdown_both, ignored);
    stream.close(ignored);
    if (!ended)
        LOG_DEBUG(log::STRATUM, "miner disconnected", log::display("peer", peer_field),
                  log::text("error", ended.error().text()));
    leave.now();  // before the line that says the miner is gone
    LOG_INFO(log::STRATUM, "miner disconnected", log::display("peer", peer_field));
}

asio::awaitable<std::expected<void, IoError>> send_line(tcp::socket& stream, std::string bytes,
                                                        std::uint64_t timeout_secs) {
    // One buffer, so that a line goes out in one plain send.
    bytes.push_back('\n');
    const MonotonicTime deadline = deadline_in(timeout_secs);

    // The first attempt is made at once, so a zero time-out still lets a write through
    // that the socket takes whole.
    boost::system::error_code ec;
    if (!stream.non_blocking()) stream.non_blocking(true, ec);
    std::size_t written = ec ? 0 : stream.write_some(asio::buffer(bytes), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return std::unexpected(io_error(ec));
    const std::size_t total = bytes.size();
    if (!ec && written == 0) co_return std::unexpected(fixed_error(WRITE_ZERO));
    if (written == total) co_return std::expected<void, IoError>{};

    // The rest, raced against the deadline.
    const asio::const_buffer rest = asio::buffer(bytes) + written;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(deadline);
    if (std::chrono::steady_clock::now() >= deadline)
        co_return std::unexpected(fixed_error(WRITE_TIMED_OUT));
    auto outcome = co_await (asio::async_write(stream, rest, as_tuple_awaitable) || timer.async_wait(as_tuple_awaitable));
    if (outcome.index() == 1) co_return std::unexpected(fixed_error(WRITE_TIMED_OUT));
    auto [write_ec, n] = std::get<0>(outcome);
    if (write_ec) co_return std::unexpected(io_error(write_ec));
    if (n < rest.size()) co_return std::unexpected(fixed_error(WRITE_ZERO));
    co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<void, IoError>> run_session(tcp::socket& stream, StratumServer& server,
                                                          Session& session) {
    boost::system::error_code ec;
    stream.set_option(tcp::no_delay(true), ec);
    if (ec) co_return std::unexpected(io_error(ec));

    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto events = std::make_shared<SessionEvents>(executor, stream, server.templates.clone());
    events->start(*server.session_groups);
    const FinishEvents finish{*events};
    TemplateReceiver& receiver = events->receiver();
    LineReader& reader = events->reader();
    const std::uint64_t login_timeout = server.config.login_timeout_secs;
    const std::uint64_t idle_timeout = server.config.idle_timeout_secs;
    const std::uint64_t write_timeout = server.config.write_timeout_secs;
    auto last_activity = std::chrono::steady_clock::now();
    BranchPicker picker;

    for (;;) {
        const auto deadline = deadline_after(last_activity, session.logged_in ? idle_timeout : login_timeout);
        const Ready event = co_await events->next(deadline, picker.next(3));

        if (event == Ready::Timer) {
            LOG_DEBUG(log::STRATUM, "closing a connection that sent nothing", log::text("miner", session.miner));
            co_return std::expected<void, IoError>{};
        }

        if (event == Ready::Template) {
            if (!receiver.has_changed()) co_return std::expected<void, IoError>{};  // the sender is gone
            // Marked seen even while logged out, or the same change would wake every
            // wait; the login takes the latest template itself.
            SharedJobTemplate latest = receiver.borrow_and_mark_seen();
            if (!session.logged_in || !latest) continue;
            auto job = make_job(session, latest, server.job_store);
            if (!job) {
                LOG_ERROR(log::STRATUM, "could not cut a job from the new template", log::text("error", job.error().text()));
                continue;
            }
            LOG_DEBUG(log::STRATUM, "pushing a new job", log::text("miner", session.miner),
                      log::text("job_id", job->job_id), log::display("height", job->height));
            auto sent = co_await send_line(stream, job_notification(*job), write_timeout);
            if (!sent) co_return std::unexpected(sent.error());
            continue;
        }

        auto read = events->line_outcome();
        if (!read) co_return std::unexpected(read.error());
        if (*read == ReadOutcome::Closed) co_return std::expected<void, IoError>{};

        const std::string text = line_text(reader.line);
        events->line_taken();
        last_activity = std::chrono::steady_clock::now();
        // A miner that keeps lines coming would otherwise hold the strand, and with it
        // every session that shares it, for as long as its lines are buffered.
        if (reader.ready()) co_await asio::post(executor, asio::use_awaitable);
        if (only_white_space(text)) continue;

        auto request = decode_request(text);
        if (!request) {
            LOG_WARN(log::STRATUM, "ignoring a message that is not a request", log::text("error", request.error().text()));
        } else {
            std::expected<std::string, WriteError> answer;
            const std::string& method = request->method;
            if (method == "login") {
                answer = handle_login(*request, session, server.job_store, receiver);
            } else if (method == "submit") {
                answer = co_await handle_submit(request->id, request->params, session, server);
            } else if (method == "keepalived") {
                answer = handle_keepalived(request->id, request->params, session);
            } else {
                LOG_WARN(log::STRATUM, "a miner called a method the bridge does not have",
                         log::text("method", log_safe(method)));
                answer = as_expected(serialize_error_reply(
                    Reply<NoResult>{.id = request->id, .error = ReplyError{-1, std::string(UNKNOWN_METHOD)}, .result = std::nullopt}));
            }
            if (!answer) {
                LOG_ERROR(log::STRATUM, "could not serialize a reply", log::text("error", answer.error().text()));
            } else {
                auto sent = co_await send_line(stream, *answer, write_timeout);
                if (!sent) co_return std::unexpected(sent.error());
            }
        }
        if (session.closing) co_return std::expected<void, IoError>{};
    }
}

}  // namespace qb
