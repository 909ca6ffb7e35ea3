#include "node/http_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "config/config.h"
#include "config/seconds.h"
#include "log/log.h"
#include "node/answer_memory.h"
#include "node/template_reply.h"

namespace qb {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Idle connections older than this are closed rather than reused.
constexpr auto IDLE_LIMIT = std::chrono::seconds(90);
constexpr std::size_t MAX_IDLE = 32;

// The most one read takes from the socket.
constexpr std::size_t READ_BUFFER_SIZE = 64 * 1024;
static_assert(READ_BUFFER_SIZE <= HttpClient::MAX_PENDING_BYTES);

HttpError error_from_code(HttpError::Kind kind, const boost::system::error_code& ec) {
    if (ec == beast::error::timeout) return {HttpError::Kind::Timeout, "operation timed out"};
    if (ec == asio::error::eof || ec == http::error::end_of_stream ||
        ec == http::error::partial_message)
        return {kind, "connection closed before message completed"};
    if (ec.category() == boost::system::system_category())
        return {kind, fmt::format("{} (os error {})", ec.message(), ec.value())};
    return {kind, ec.message()};
}

}  // namespace

// The reason phrases of the IANA status code registry. Codes it lists as unused (306, 418)
// and codes only some servers use (444, 499, 599, ...) have none.
std::string_view reason_phrase(unsigned status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Content";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

std::string status_text(unsigned status) { return fmt::format("{} {}", status, reason_phrase(status)); }

namespace {

// A kept-alive connection, held as a bare descriptor so that any caller's executor can
// take it up again.
struct IdleConnection {
    std::string endpoint;
    int descriptor;
    bool v6;
    std::chrono::steady_clock::time_point since;
};

// True when the peer has neither closed the connection nor sent anything unasked.
bool still_open(int descriptor) {
    char byte;
    ssize_t got = ::recv(descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

std::string root_cause_text(const HttpError& error) { return one_line(error.cause); }

namespace {

// The lookups of host names under way, each shared by every call that needs its name
// while it runs. The system's resolver has no time limit of its own, and Asio runs the
// lookups of one execution context one after another on one thread: a call whose
// deadline passes stops waiting and leaves its lookup to end without it, and the calls
// after it wait for that lookup, each within its own deadline, rather than queue more
// behind it. What a lookup's answer comes to once nobody waits is dropped.
class NameLookups {
public:
    using Addresses = tcp::resolver::results_type;

    NameLookups() : table_(std::make_shared<Table>()) {}

    // The addresses of `host`, or why there are none by `deadline`.
    asio::awaitable<std::expected<Addresses, HttpError>> resolve(std::string host, std::string port,
                                                                 MonotonicTime deadline) {
        auto executor = co_await asio::this_coro::executor;
        const std::string key = host + ":" + port;
        // Woken early by the lookup's end; the wait is on this call's own executor.
        auto wake = std::make_shared<asio::steady_timer>(executor, deadline);
        std::shared_ptr<Lookup> lookup;
        bool start = false;
        {
            std::lock_guard lock(table_->mutex);
            std::weak_ptr<Lookup>& slot = table_->running[key];
            lookup = slot.lock();
            if (!lookup || lookup->answer) {
                lookup = std::make_shared<Lookup>(executor);
                slot = lookup;
                start = true;
            }
            lookup->waiting.push_back(wake);
        }
        // The handler alone keeps the lookup alive once nobody waits; one that never runs
        // (its context gone) lets the next call start afresh.
        if (start) {
            auto done = [table = table_, lookup](const boost::system::error_code& ec, Addresses results) {
                std::vector<std::shared_ptr<asio::steady_timer>> waiting;
                {
                    std::lock_guard lock(table->mutex);
                    lookup->answer = Answer{ec, std::move(results)};
                    waiting.swap(lookup->waiting);
                }
                for (auto& timer : waiting) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
            };
            lookup->resolver.async_resolve(host, port, std::move(done));
        }

        co_await wake->async_wait(use_tuple);
        std::lock_guard lock(table_->mutex);
        if (!lookup->answer) {
            std::erase(lookup->waiting, wake);
            co_return std::unexpected(HttpError{HttpError::Kind::Timeout, "operation timed out"});
        }
        const Answer& answer = *lookup->answer;
        if (answer.error) co_return std::unexpected(error_from_code(HttpError::Kind::Connect, answer.error));
        co_return answer.results;
    }

    // The calls waiting for the lookups under way, all names together.
    std::size_t waiters() const {
        std::lock_guard lock(table_->mutex);
        std::size_t count = 0;
        for (const auto& [key, slot] : table_->running)
            if (auto lookup = slot.lock()) count += lookup->waiting.size();
        return count;
    }

private:
    struct Answer {
        boost::system::error_code error;
        Addresses results;
    };
    struct Lookup {
        explicit Lookup(const asio::any_io_executor& executor) : resolver(executor) {}
        tcp::resolver resolver;
        std::optional<Answer> answer;  // set once, when the lookup ends
        std::vector<std::shared_ptr<asio::steady_timer>> waiting;
    };
    // Shared with the lookups' handlers, which may outlive the client.
    struct Table {
        std::mutex mutex;
        std::map<std::string, std::weak_ptr<Lookup>> running;
    };
    std::shared_ptr<Table> table_;
};

}  // namespace

struct HttpClient::Pool {
    mutable std::mutex mutex;
    std::vector<IdleConnection> idle;
    std::string spare_body;  // memory for the next answer's body
    UsualAnswerSize usual_body;
    NameLookups lookups;

    // Keeps the larger of `memory` and the spare, unless it is far more than the usual
    // answers need; gives back what is not kept, for the caller to free after the lock.
    std::string keep_spare(std::string memory) {
        if (memory.capacity() > spare_body.capacity()) spare_body.swap(memory);
        if (usual_body.too_much(spare_body.capacity())) {
            spare_body.swap(memory);
            if (usual_body.too_much(spare_body.capacity())) std::string().swap(spare_body);
        }
        return memory;
    }

    ~Pool() {
        for (auto& connection : idle) ::close(connection.descriptor);
    }

    std::optional<IdleConnection> take(const std::string& endpoint) {
        std::vector<int> stale;
        std::optional<IdleConnection> found;
        {
            std::lock_guard lock(mutex);
            auto now = std::chrono::steady_clock::now();
            for (auto it = idle.begin(); it != idle.end();) {
                if (now - it->since > IDLE_LIMIT || !still_open(it->descriptor)) {
                    stale.push_back(it->descriptor);
                    it = idle.erase(it);
                } else if (!found && it->endpoint == endpoint) {
                    found = *it;
                    it = idle.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (int descriptor : stale) ::close(descriptor);
        return found;
    }

    void put(std::string endpoint, int descriptor, bool v6) {
        std::optional<int> dropped;
        {
            std::lock_guard lock(mutex);
            if (idle.size() >= MAX_IDLE) {
                dropped = idle.front().descriptor;
                idle.erase(idle.begin());
            }
            idle.push_back({std::move(endpoint), descriptor, v6, std::chrono::steady_clock::now()});
        }
        if (dropped) ::close(*dropped);
    }
};

HttpClient::HttpClient(std::uint64_t time_limit_secs, ProxySettings proxy)
    : time_limit_secs_(time_limit_secs), proxy_(std::move(proxy)), pool_(std::make_unique<Pool>()) {}

HttpClient::~HttpClient() = default;

void HttpClient::recycle_body(std::string body) {
    std::string dropped;
    std::lock_guard lock(pool_->mutex);
    pool_->usual_body.note(body.size());
    dropped = pool_->keep_spare(std::move(body));
}

void HttpClient::keep_spare_body(std::string memory) {
    std::string dropped;
    std::lock_guard lock(pool_->mutex);
    dropped = pool_->keep_spare(std::move(memory));
}

std::size_t HttpClient::spare_body_bytes() const {
    std::lock_guard lock(pool_->mutex);
    return pool_->spare_body.capacity();
}

std::size_t HttpClient::idle_connections() const {
    std::lock_guard lock(pool_->mutex);
    return pool_->idle.size();
}

std::size_t HttpClient::lookup_waiters() const { return pool_->lookups.waiters(); }

asio::awaitable<std::expected<HttpReply, HttpError>> HttpClient::post_json(
    std::string url_text, std::string body, std::optional<std::string> basic_auth) {
    // Beast's time-out handler and the operation it times out must not run at once: on a
    // multi-threaded pool the operation could see the closed socket before the time-out is
    // marked, and a time-out would read as "Operation canceled". A strand serialises them.
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(
        asio::make_strand(executor),
        exchange(std::move(url_text), std::move(body), std::move(basic_auth)),
        asio::use_awaitable);
}

namespace {

// The peer closed the connection (end of stream, reset, broken pipe) rather than the
// exchange timing out or the answer being unreadable.
bool closed_by_peer(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == http::error::end_of_stream ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

// Resolves (host names only) and connects `stream`, all within `deadline`.
asio::awaitable<std::optional<HttpError>> open_connection(beast::tcp_stream& stream, const HttpUrl& peer,
                                                          MonotonicTime deadline, NameLookups& lookups) {
    tcp::resolver::results_type endpoints;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(peer.host, ec);
    if (!ec) {
        endpoints = tcp::resolver::results_type::create(tcp::endpoint(address, peer.port),
                                                        peer.host, std::to_string(peer.port));
    } else {
        auto resolved = co_await lookups.resolve(peer.host, std::to_string(peer.port), deadline);
        if (!resolved) co_return std::move(resolved.error());
        endpoints = std::move(*resolved);
    }
    // Each address in turn, as Asio's range connect does, but with the socket opened here:
    // that connect reports a socket it could not open (no descriptor left, say) as
    // "Operation canceled", as if the call had been abandoned.
    stream.expires_at(deadline);
    boost::system::error_code failure = asio::error::not_found;
    for (const auto& entry : endpoints) {
        const tcp::endpoint endpoint = entry.endpoint();
        stream.socket().close(ec);
        if (stream.socket().open(endpoint.protocol(), failure); failure) continue;
        auto [connect_ec] = co_await stream.async_connect(endpoint, use_tuple);
        if (!connect_ec) {
            stream.socket().set_option(tcp::no_delay(true), ec);
            co_return std::nullopt;
        }
        failure = connect_ec;
        if (failure == beast::error::timeout) break;
    }
    co_return error_from_code(HttpError::Kind::Connect, failure);
}

// One request and its answer on a connected stream.
struct Attempt {
    std::expected<HttpReply, HttpError> outcome;
    // The peer closed the connection before a single byte of the answer arrived.
    bool closed_unanswered = false;
    // The whole request went out, so the peer may have read it and acted on it.
    bool written = false;
    // The connection can carry the next request.
    bool reusable = false;
};

// A string body whose growth can fail without an exception: memory that cannot be had
// for an answer is an error of that answer, not an exception thrown out of the read (it
// would surface in whichever thread runs the I/O, far from the call). The memory for an
// announced length is set aside before the read (see send_request).
struct HeldBody {
    using value_type = std::string;

    class reader {
    public:
        template <bool is_request, class Fields>
        reader(http::header<is_request, Fields>&, std::string& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

        template <class Buffers>
        std::size_t put(const Buffers& buffers, beast::error_code& ec) {
            const std::size_t extra = asio::buffer_size(buffers);
            const std::size_t size = body_.size();
            try {
                body_.resize(size + extra);
            } catch (const std::exception&) {  // std::bad_alloc or std::length_error
                ec = make_error_code(boost::system::errc::not_enough_memory);
                return 0;
            }
            asio::buffer_copy(asio::buffer(body_.data() + size, extra), buffers);
            ec = {};
            return extra;
        }

        void finish(beast::error_code& ec) { ec = {}; }

    private:
        std::string& body_;
    };
};

std::string too_large_text() {
    return fmt::format("the node sent a body of more than {} bytes, more than the bridge can hold",
                       HttpClient::MAX_BODY_BYTES);
}

// Which part of the head outgrew the limit. The parser takes the status line once the
// line is whole, if more of the head came with it; otherwise it holds the line until the
// whole head has come. So the status line is past when the parser took bytes of this head
// or when the line's end is among the bytes it looked at.
std::string head_too_large_text(const beast::flat_buffer& buffer, std::size_t taken, std::size_t limit,
                                std::size_t interim_heads) {
    std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
    held = held.substr(0, limit);
    const std::string_view part =
        taken > 0 || held.find("\r\n") != std::string_view::npos ? "header fields" : "a status line";
    if (interim_heads == 0)
        return fmt::format("the node sent {} of more than {} bytes, more than the bridge reads", part,
                           HttpClient::MAX_HEAD_BYTES);
    if (limit == 0)
        return fmt::format("the node sent {} interim 1xx heads of {} bytes or more in all, more than the bridge reads",
                           interim_heads, HttpClient::MAX_HEAD_BYTES);
    return fmt::format("the node sent {} interim 1xx heads, then {}, of more than {} bytes in all, more than the "
                       "bridge reads",
                       interim_heads, part, HttpClient::MAX_HEAD_BYTES);
}

// Which part of a chunked body outgrew the buffer. What stays unparsed there is a
// chunk-size line (with its extensions) until its line ends, and after the last chunk's
// line the trailer, until the blank line that ends it.
std::string pending_too_large_text(const beast::flat_buffer& buffer) {
    std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (held.starts_with("\r\n")) held.remove_prefix(2);  // the end of the chunk before
    return fmt::format("the node sent {} of more than {} bytes, more than the bridge reads",
                       held.find("\r\n") == std::string_view::npos ? "a chunk-size line" : "a trailer",
                       HttpClient::MAX_PENDING_BYTES);
}

// Beast's expiry only fires while a read waits, and a node that keeps the socket full never
// lets one wait. This timer races the whole answer instead and closes the connection at the
// deadline, as Asio's own time-out examples do, so that Beast reads the answer as fast as it
// comes. The exchange runs on a strand of its own, the stream's executor, so the timer's
// handler never runs while a read step does.
class Watchdog {
public:
    Watchdog(beast::tcp_stream& stream, MonotonicTime deadline)
        : timer_(stream.get_executor(), deadline), state_(std::make_shared<State>()) {
        timer_.async_wait([state = state_, &stream](boost::system::error_code ec) {
            if (ec || state->over) return;
            state->fired = true;
            stream.close();
        });
    }
    ~Watchdog() { state_->over = true; }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // A read that failed because the deadline passed is the call's time-out.
    boost::system::error_code judged(boost::system::error_code ec) const {
        return ec && state_->fired ? beast::error::timeout : ec;
    }

private:
    struct State {
        bool over = false;
        bool fired = false;
    };
    asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

// Obsolete line folding: a header field continued on the next line, which begins with a
// space or a tab. Beast joins a folded value in a buffer of 4 KiB and reports a longer one
// as a head over its limit; a client is to take each fold as spaces instead. So each fold,
// its CR LF with the spaces and tabs around it, becomes spaces in the bytes of the head
// before Beast parses them: the field reads as one line, and the head counts as many bytes.
class HeadUnfolder {
public:
    // `bytes` hold the head from its offset `first` on, as far as it has come (the parser
    // has taken what came before). Bytes looked at before are left as they were left.
    void unfold(char* bytes, std::size_t size, std::size_t first) {
        const std::size_t end = first + size;
        next_ = std::max(next_, first);
        auto at = [&](std::size_t offset) -> char& { return bytes[offset - first]; };
        while (next_ < end) {
            switch (state_) {
                case State::StatusLine:
                case State::InLine: {
                    const void* cr = std::memchr(&at(next_), '\r', end - next_);
                    if (cr == nullptr) {
                        next_ = end;
                        return;
                    }
                    const std::size_t line_end = first + (static_cast<const char*>(cr) - bytes);
                    // The status line ends at its CR LF; a field's line only where the
                    // next byte is not a space or a tab, so that one is needed too.
                    const std::size_t needed = state_ == State::StatusLine ? 2 : 3;
                    if (end - line_end < needed) {
                        next_ = line_end;
                        return;
                    }
                    next_ = line_end + 1;
                    if (at(next_) != '\n') continue;  // a bare CR: the parser's to refuse
                    ++next_;
                    if (state_ == State::InLine && (at(next_) == ' ' || at(next_) == '\t')) {
                        for (std::size_t blank = line_end; blank > std::max(line_from_, first) &&
                                                           (at(blank - 1) == ' ' || at(blank - 1) == '\t');)
                            at(--blank) = ' ';
                        at(line_end) = ' ';
                        at(line_end + 1) = ' ';
                        state_ = State::InFold;
                    } else {
                        state_ = State::LineStart;
                    }
                    break;
                }
                case State::InFold:
                    if (at(next_) != ' ' && at(next_) != '\t') {
                        state_ = State::InLine;
                        line_from_ = next_;
                        break;
                    }
                    at(next_++) = ' ';
                    break;
                case State::LineStart:
                    // An empty line ends the head: what follows is the body's.
                    if (at(next_) == '\r') return;
                    state_ = State::InLine;
                    line_from_ = next_;
                    break;
            }
        }
    }

private:
    enum class State { StatusLine, LineStart, InLine, InFold };
    State state_ = State::StatusLine;
    std::size_t next_ = 0;       // the offset of the first byte not looked at
    std::size_t line_from_ = 0;  // where the line, or what follows its last fold, begins
};

// Reads one head into `parser`, as Beast's async_read_header does, with its folds made
// spaces. Gives the error and the bytes of the head the parser took.
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_head(
    beast::tcp_stream& stream, beast::flat_buffer& buffer, http::response_parser<HeldBody>& parser) {
    HeadUnfolder unfolder;
    std::size_t taken = 0;
    for (;;) {
        if (buffer.size() > 0) {
            const asio::mutable_buffer held = buffer.data();
            unfolder.unfold(static_cast<char*>(held.data()), held.size(), taken);
            boost::system::error_code ec;
            const std::size_t used = parser.put(held, ec);
            taken += used;
            buffer.consume(used);
            if (ec != http::error::need_more) co_return std::pair(ec, taken);
        }
        const std::size_t room = beast::read_size(buffer, READ_BUFFER_SIZE);
        if (room == 0) co_return std::pair(make_error_code(http::error::buffer_overflow), taken);
        auto [read_ec, read] = co_await stream.async_read_some(buffer.prepare(room), use_tuple);
        buffer.commit(read);
        if (read_ec == asio::error::eof) {
            if (!parser.got_some()) co_return std::pair(make_error_code(http::error::end_of_stream), taken);
            boost::system::error_code eof_ec;
            parser.put_eof(eof_ec);
            co_return std::pair(eof_ec, taken);
        }
        if (read_ec) co_return std::pair(read_ec, taken);
    }
}

// The head of the final answer, or why there is none. Interim heads (100 Continue, 102
// Processing, 103 Early Hints) may come first, asked for or not: each is read whole and
// skipped. All the heads of one exchange share the one bound, so an endless run of them
// ends there, or at the deadline.
struct FinalHead {
    boost::system::error_code error;
    std::optional<HttpError> failure;  // a head that is no answer of ours
    std::size_t interim_heads = 0;
};

asio::awaitable<FinalHead> read_final_head(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                           std::optional<http::response_parser<HeldBody>>& parser,
                                           const Watchdog& watchdog) {
    FinalHead head;
    std::size_t head_bytes = 0;
    for (;;) {
        const std::size_t limit = HttpClient::MAX_HEAD_BYTES - head_bytes;
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(limit));
        // No body limit yet, so that an announced length too large is judged with the
        // status known.
        parser->body_limit(boost::none);
        auto [ec, taken] = co_await read_head(stream, buffer, *parser);
        ec = watchdog.judged(ec);
        // Beast bounds the status line and the fields apart, each by the limit: a head
        // whose two parts fit it alone can still be longer than the limit in all.
        if (ec == http::error::header_limit || (!ec && taken > limit)) {
            head.failure = HttpError{HttpError::Kind::Other,
                                     head_too_large_text(buffer, taken, limit, head.interim_heads)};
            co_return head;
        }
        if (ec) {
            head.error = ec;
            co_return head;
        }
        const unsigned status = parser->get().result_int();
        if (status / 100 != 1) co_return head;
        if (status == 101) {
            head.failure = HttpError{HttpError::Kind::Other,
                                     "the node answered 101 Switching Protocols, but the bridge speaks only "
                                     "HTTP/1.1 to it"};
            co_return head;
        }
        ++head.interim_heads;
        head_bytes += taken;
        if (head_bytes >= HttpClient::MAX_HEAD_BYTES) {
            head.failure = HttpError{HttpError::Kind::Other,
                                     head_too_large_text(buffer, 0, 0, head.interim_heads)};
            co_return head;
        }
    }
}

// Sends `request` and reads the answer. The body is read into `body_memory`, which the
// reply takes; when there is no body to give (a 401, a failure) the memory stays there.
asio::awaitable<Attempt> send_request(beast::tcp_stream& stream,
                                      const http::request<http::string_body>& request,
                                      MonotonicTime deadline, std::string& body_memory) {
    stream.expires_at(deadline);
    if (auto [write_ec, written] = co_await http::async_write(stream, request, use_tuple); write_ec)
        co_return Attempt{.outcome = std::unexpected(error_from_code(HttpError::Kind::Other, write_ec)),
                          .closed_unanswered = closed_by_peer(write_ec)};

    // Beast reads as much as the buffer has room for, up to 64 KiB a read: an empty
    // buffer would take a full block's template 512 bytes at a time. Its limit bounds
    // what the parser holds unparsed; the body itself goes straight into its memory.
    beast::flat_buffer buffer(HttpClient::MAX_PENDING_BYTES);
    buffer.reserve(READ_BUFFER_SIZE);
    const Watchdog watchdog(stream, deadline);
    std::optional<http::response_parser<HeldBody>> final_parser;
    const FinalHead head = co_await read_final_head(stream, buffer, final_parser, watchdog);
    if (head.failure) co_return Attempt{.outcome = std::unexpected(*head.failure), .written = true};
    if (head.error)
        co_return Attempt{.outcome = std::unexpected(error_from_code(HttpError::Kind::Other, head.error)),
                          .closed_unanswered = closed_by_peer(head.error) && head.interim_heads == 0 &&
                                               !final_parser->got_some() && buffer.size() == 0,
                          .written = true};
    http::response_parser<HeldBody>& parser = *final_parser;

    HttpReply reply;
    reply.status = parser.get().result_int();
    reply.status_text = status_text(reply.status);
    if (reply.status == 401) co_return Attempt{.outcome = std::move(reply), .written = true};

    const auto length = parser.content_length();
    if (length && *length > HttpClient::MAX_BODY_BYTES) {
        reply.body_error = HttpError{HttpError::Kind::Other,
                                     fmt::format("the node announced a body of {} bytes, more than the bridge "
                                                 "can hold ({} bytes)",
                                                 *length, HttpClient::MAX_BODY_BYTES)};
        co_return Attempt{.outcome = std::move(reply), .written = true};
    }
    // Chunks and a body that runs to the close count against the limit as they arrive.
    parser.body_limit(HttpClient::MAX_BODY_BYTES);

    // The body in one allocation, with room past its end for the JSON parser's wide reads
    // (it then reads the body in place).
    std::string& body = parser.get().body();
    body = std::move(body_memory);
    body.clear();
    auto give_back = [&] { body_memory = std::move(body); };
    if (length) {
        const std::size_t wanted = static_cast<std::size_t>(*length) + template_reply_padding();
        try {
            body.reserve(wanted);
        } catch (const std::exception&) {
            give_back();
            reply.body_error = HttpError{HttpError::Kind::Other,
                                         fmt::format("the bridge could not set aside {} bytes for the node's "
                                                     "answer",
                                                     wanted)};
            co_return Attempt{.outcome = std::move(reply), .written = true};
        }
    }

    auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (const auto body_ec = watchdog.judged(read_ec)) {
        give_back();
        // The call's time limit ran out: that is the call's failure, wherever the answer was.
        if (body_ec == beast::error::timeout)
            co_return Attempt{.outcome = std::unexpected(error_from_code(HttpError::Kind::Other, body_ec)),
                              .written = true};
        if (body_ec == http::error::body_limit)
            reply.body_error = HttpError{HttpError::Kind::Other, too_large_text()};
        else if (body_ec == http::error::buffer_overflow)
            reply.body_error = HttpError{HttpError::Kind::Other, pending_too_large_text(buffer)};
        else if (body_ec == boost::system::errc::not_enough_memory)
            reply.body_error = HttpError{HttpError::Kind::Other,
                                         fmt::format("the bridge could not set aside memory for the node's "
                                                     "answer past its first {} bytes",
                                                     body_memory.size())};
        else
            reply.body_error = error_from_code(HttpError::Kind::Other, body_ec);
        co_return Attempt{.outcome = std::move(reply), .written = true};
    }
    reply.body = std::move(body);
    bool reusable = parser.keep_alive() && buffer.size() == 0;
    co_return Attempt{.outcome = std::move(reply), .written = true, .reusable = reusable};
}

}  // namespace

std::string HttpClient::take_spare_body() {
    std::lock_guard lock(pool_->mutex);
    return std::exchange(pool_->spare_body, std::string());
}

asio::awaitable<std::expected<HttpReply, HttpError>> HttpClient::exchange(
    std::string url_text, std::string body, std::optional<std::string> basic_auth) {
    const MonotonicTime deadline = deadline_in(time_limit_secs_);
    auto url = parse_http_url(url_text);
    if (!url) co_return std::unexpected(HttpError{HttpError::Kind::Other, url.error()});

    bool via_proxy = proxy_.proxy.has_value() && !proxy_.bypasses(url->host);
    const HttpUrl& peer = via_proxy ? *proxy_.proxy : *url;
    std::string endpoint = fmt::format("{}:{}", peer.host, peer.port);

    http::request<http::string_body> request;
    request.method(http::verb::post);
    request.version(11);
    request.target(via_proxy ? fmt::format("http://{}{}", url->host_header, url->target)
                             : url->target);
    request.set(http::field::host, url->host_header);
    request.set(http::field::content_type, "application/json");
    if (basic_auth) request.set(http::field::authorization, "Basic " + base64_encode(*basic_auth));
    if (via_proxy && peer.userinfo)
        request.set(http::field::proxy_authorization,
                    "Basic " + base64_encode(percent_decode(*peer.userinfo)));
    request.body() = std::move(body);
    request.prepare_payload();

    auto executor = co_await asio::this_coro::executor;
    // Memory for the answer's body, taken once for the exchange: whatever the reply does
    // not carry out is given back at the end.
    std::string body_memory = take_spare_body();
    std::optional<Attempt> attempt;
    bool sent_twice = false;
    beast::tcp_stream stream(executor);
    if (auto idle = pool_->take(endpoint)) {
        boost::system::error_code ec;
        stream.socket().assign(idle->v6 ? tcp::v6() : tcp::v4(), idle->descriptor, ec);
        if (ec) {
            ::close(idle->descriptor);
        } else {
            attempt = co_await send_request(stream, request, deadline, body_memory);
            // A kept-alive connection can close at any moment: a keep-alive time-out or a
            // request limit on the node's side, crossing our request, or a node that read
            // the request, acted on it and went down before answering. When nothing of the
            // answer came, the request goes out once more on a new connection, and only
            // once, within the same deadline. Even a block is safe to repeat, as the node
            // answers a second copy "duplicate"; a block not sent is lost. Only a copy
            // written whole can have reached the node.
            if (attempt->closed_unanswered) {
                sent_twice = attempt->written;
                if (attempt->written)
                    LOG_DEBUG(log::NODE,
                              "the node closed a kept-alive connection before answering a request it may "
                              "have read, sending the request again on a new connection",
                              log::text("cause", attempt->outcome.error().cause));
                else
                    LOG_DEBUG(log::NODE,
                              "the node closed a kept-alive connection before the request was written whole, "
                              "sending the request again on a new connection",
                              log::text("cause", attempt->outcome.error().cause));
                attempt.reset();
                stream.close();
            }
        }
    }
    if (!attempt) {
        if (auto failure = co_await open_connection(stream, peer, deadline, pool_->lookups)) {
            keep_spare_body(std::move(body_memory));
            co_return std::unexpected(std::move(*failure));
        }
        attempt = co_await send_request(stream, request, deadline, body_memory);
    }
    keep_spare_body(std::move(body_memory));

    // A proxy is not reused: one may close the connection after every reply without
    // saying so (tinyproxy does), and a close that arrives after the check in
    // Pool::take would cost the next request.
    if (attempt->reusable && !via_proxy) {
        stream.expires_never();
        boost::system::error_code ec;
        bool v6 = stream.socket().local_endpoint(ec).protocol() == tcp::v6();
        int descriptor = stream.socket().release(ec);
        if (!ec) pool_->put(std::move(endpoint), descriptor, v6);
    }
    if (attempt->outcome) attempt->outcome->sent_twice = sent_twice;
    co_return std::move(attempt->outcome);
}

}  // namespace qb
