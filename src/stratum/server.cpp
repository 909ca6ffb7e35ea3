#include "stratum/server.h"

#include <array>
#include <limits>
#include <string>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/asio_text.h"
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
// from the buffer into the line only between waits, so a wait that another event ends
// loses nothing and the next read continues the same line.
struct LineReader {
    std::array<char, READ_BUFFER_SIZE> buffer{};
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string line;
    // The miner closed its side; the socket is not asked again.
    bool at_end = false;

    bool line_complete() const { return !line.empty() && line.back() == '\n'; }

    // Moves buffered bytes up to and including the first "\n", at most `limit` bytes;
    // gives how many moved.
    std::size_t take(std::size_t limit) {
        std::size_t moved = 0;
        while (begin < end && moved < limit) {
            const char byte = buffer[begin++];
            line.push_back(byte);
            ++moved;
            if (byte == '\n') break;
        }
        return moved;
    }
};

enum class ReadOutcome { Line, Closed };

// One read operation: up to the first "\n", at most 4097 bytes minus what the line
// already holds.
asio::awaitable<std::expected<ReadOutcome, IoError>> read_line(tcp::socket& stream, LineReader& reader) {
    if (reader.line_complete()) co_return ReadOutcome::Line;  // a read that won a race it then lost
    const std::size_t allowed = MAX_REQUEST_LINE + 1 > reader.line.size() ? MAX_REQUEST_LINE + 1 - reader.line.size() : 0;
    std::size_t took = 0;
    bool closed = false;
    while (took < allowed && !reader.line_complete()) {
        if (reader.begin == reader.end) {
            if (reader.at_end) {
                closed = true;
                break;
            }
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(reader.buffer), as_tuple_awaitable);
            if (ec == asio::error::eof) {
                reader.at_end = true;
                closed = true;
                break;
            }
            if (ec) co_return std::unexpected(io_error(ec));
            reader.begin = 0;
            reader.end = n;
        }
        took += reader.take(allowed - took);
    }
    if (reader.line.size() > MAX_REQUEST_LINE && !reader.line_complete())
        co_return std::unexpected(fixed_error(LINE_TOO_LONG));
    if (closed && took == 0 && reader.line.empty()) co_return ReadOutcome::Closed;
    co_return ReadOutcome::Line;
}

struct TimerFired {};
struct LineRead {
    std::expected<ReadOutcome, IoError> outcome;
};
struct TemplateChanged {
    bool sender_gone = false;
};
// A struct around the variant, since the select operators flatten variant results.
struct WaitEvent {
    std::variant<TimerFired, LineRead, TemplateChanged> what;
};

// A deadline beyond the clock's range is the clock's last reading: it never passes.
asio::awaitable<WaitEvent> wait_timer(MonotonicTime deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(deadline);
    for (;;) {
        auto [ec] = co_await timer.async_wait(as_tuple_awaitable);
        if (!ec && deadline != MonotonicTime::max()) co_return WaitEvent{TimerFired{}};
        if (ec == asio::error::operation_aborted) co_return WaitEvent{TimerFired{}};  // cancelled: the result is dropped
    }
}

asio::awaitable<WaitEvent> wait_line(tcp::socket& stream, LineReader& reader) {
    // Awaited into a local first: g++ 12 mishandles co_await inside an aggregate initialiser.
    std::expected<ReadOutcome, IoError> outcome = co_await read_line(stream, reader);
    WaitEvent event{LineRead{std::move(outcome)}};
    co_return event;
}

asio::awaitable<WaitEvent> wait_template(TemplateReceiver& receiver) {
    auto changed = co_await receiver.changed();
    WaitEvent event{TemplateChanged{!changed.has_value()}};
    co_return event;
}

WaitEvent first_of(std::variant<WaitEvent, WaitEvent, WaitEvent> result) {
    return std::visit([](WaitEvent& event) { return std::move(event); }, result);
}

// The first of the three events; the starting branch is chosen at random and the others
// follow in the cyclic order timer, line, template.
asio::awaitable<WaitEvent> wait_for_event(unsigned start, MonotonicTime deadline,
                                          tcp::socket& stream, LineReader& reader, TemplateReceiver& receiver) {
    std::variant<WaitEvent, WaitEvent, WaitEvent> result;
    switch (start) {
        case 0: result = co_await (wait_timer(deadline) || wait_line(stream, reader) || wait_template(receiver)); break;
        case 1: result = co_await (wait_line(stream, reader) || wait_template(receiver) || wait_timer(deadline)); break;
        default: result = co_await (wait_template(receiver) || wait_timer(deadline) || wait_line(stream, reader)); break;
    }
    WaitEvent event = first_of(std::move(result));
    co_return event;
}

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

std::shared_ptr<StratumServer> new_stratum_server(const StratumConfig& config, PowHandle pow,
                                                  SharedJobStore job_store, TemplateReceiver templates,
                                                  std::shared_ptr<NodeClient> node) {
    return std::make_shared<StratumServer>(config, std::move(pow), std::move(job_store), std::move(templates),
                                           std::move(node));
}

asio::awaitable<void> accept_miners(tcp::acceptor& listener, std::shared_ptr<StratumServer> server,
                                    asio::any_io_executor connections) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        auto strand = asio::make_strand(connections);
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
    const std::string peer_field = fmt::format("{}", peer);
    LOG_INFO(log::STRATUM, "miner connected", log::display("peer", peer_field));
    Session session = new_session();
    session.peer = peer.address();
    auto ended = co_await run_session(stream, *server, session);
    boost::system::error_code ignored;
    stream.shutdown(tcp::socket::shutdown_both, ignored);
    stream.close(ignored);
    if (!ended)
        LOG_DEBUG(log::STRATUM, "miner disconnected", log::display("peer", peer_field),
                  log::text("error", ended.error().text()));
    server->job_store->remove_session_jobs(session.id);
    server->peer_table.release_peer(peer.address(), std::chrono::steady_clock::now());
    LOG_INFO(log::STRATUM, "miner disconnected", log::display("peer", peer_field));
}

asio::awaitable<std::expected<void, IoError>> send_line(tcp::socket& stream, std::string bytes,
                                                        std::uint64_t timeout_secs) {
    static constexpr char newline = '\n';
    const std::array<asio::const_buffer, 2> message{asio::buffer(bytes.data(), bytes.size()),
                                                    asio::buffer(&newline, 1)};
    const MonotonicTime deadline = deadline_in(timeout_secs);

    // The first attempt is made at once, so a zero time-out still lets a write through
    // that the socket takes whole.
    boost::system::error_code ec;
    if (!stream.non_blocking()) stream.non_blocking(true, ec);
    std::size_t written = ec ? 0 : stream.write_some(message, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return std::unexpected(io_error(ec));
    const std::size_t total = bytes.size() + 1;
    if (!ec && written == 0 && total > 0) co_return std::unexpected(fixed_error(WRITE_ZERO));
    if (written == total) co_return std::expected<void, IoError>{};

    // The rest, raced against the deadline.
    std::string rest;
    rest.reserve(total - written);
    if (written < bytes.size()) rest.append(std::string_view(bytes).substr(written));
    rest.push_back('\n');

    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(deadline);
    if (std::chrono::steady_clock::now() >= deadline)
        co_return std::unexpected(fixed_error(WRITE_TIMED_OUT));
    auto outcome = co_await (asio::async_write(stream, asio::buffer(rest), as_tuple_awaitable) ||
                             timer.async_wait(as_tuple_awaitable));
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

    LineReader reader;
    TemplateReceiver receiver = server.templates.clone();
    const std::uint64_t login_timeout = server.config.login_timeout_secs;
    const std::uint64_t idle_timeout = server.config.idle_timeout_secs;
    const std::uint64_t write_timeout = server.config.write_timeout_secs;
    auto last_activity = std::chrono::steady_clock::now();
    BranchPicker picker;

    for (;;) {
        const auto deadline = deadline_after(last_activity, session.logged_in ? idle_timeout : login_timeout);
        WaitEvent event = co_await wait_for_event(picker.next(3), deadline, stream, reader, receiver);

        if (std::holds_alternative<TimerFired>(event.what)) {
            LOG_DEBUG(log::STRATUM, "closing a connection that sent nothing", log::text("miner", session.miner));
            co_return std::expected<void, IoError>{};
        }

        if (auto* changed = std::get_if<TemplateChanged>(&event.what)) {
            if (changed->sender_gone) co_return std::expected<void, IoError>{};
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

        auto& read = std::get<LineRead>(event.what).outcome;
        if (!read) co_return std::unexpected(read.error());
        if (*read == ReadOutcome::Closed) co_return std::expected<void, IoError>{};

        const std::string text = line_text(reader.line);
        reader.line.clear();
        last_activity = std::chrono::steady_clock::now();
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
