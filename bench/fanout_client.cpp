// Many cheap stratum miners in one thread: a load client for the bridge that costs far less
// CPU than the bridge it loads. It opens its connections from 127.0.0.1 with at most
// --window of them connecting or logging in at once (below the bridge's listen backlog),
// logs each in as a miner does, and then runs one of two modes.
//
//   fanout_client --port P --connections N [--window 100] fanout [--nap-us 200]
//     Prints "READY connections=N seconds=S logins_per_s=R" once all are logged in, then,
//     for every new template, "JOBS round=K first_ns=T0 last_ns=T1 cpu_ns=C" when all N
//     connections have received their K-th job push: T0 and T1 are the CLOCK_REALTIME times
//     (comparable with the bridge's UTC log times) at which the first and the last of them
//     read it, C this process's CPU time since the previous report. Reads commands on
//     standard input: "QUIT" (or the end of input) ends it.
//
//   fanout_client --port P --connections F flood [--pipeline 16] [--probes 4]
//                 [--quiet-seconds 2] [--seconds 5] [--refusal invalid-job|low-difficulty]
//     The F connections send "submit" requests that the bridge refuses before any proof of
//     work (a job id it never issued, or a result above the share target; neither counts as
//     a bad share), each with --pipeline of them in flight; --probes more connections send
//     "keepalived" every 5 ms and time the answers, first with the flood off
//     (--quiet-seconds), then on (--seconds). Prints one "FLOOD ..." line and ends.
//
// Every wait is bounded (--timeout seconds, and the whole run by --max-seconds).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "fanout_common.h"

const char* const fanout::PROGRAM = "fanout_client";

namespace {

using fanout::clock_ns;
using fanout::die;
using fanout::raise_fd_limit;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "fanout_client: %s\n", message.c_str());
    std::exit(1);
}

bool contains(std::string_view text, std::string_view needle) {
    return memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

// The text of a string value that follows `key` (such as "\"job_id\":\""), or empty.
std::string string_after(std::string_view text, std::string_view key) {
    const void* found = memmem(text.data(), text.size(), key.data(), key.size());
    if (found == nullptr) return {};
    std::size_t start = static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) + key.size();
    std::size_t end = text.find('"', start);
    return end == std::string_view::npos ? std::string{} : std::string(text.substr(start, end - start));
}

enum class Mode { Fanout, Flood };
enum class Refusal { InvalidJob, LowDifficulty };

struct Options {
    int port = 0;
    std::size_t connections = 1000;
    std::size_t window = 100;
    int timeout_secs = 120;
    int max_seconds = 1800;
    int nap_us = 200;
    Mode mode = Mode::Fanout;
    int pipeline = 16;
    std::size_t probes = 4;
    double quiet_seconds = 2;
    double seconds = 5;
    // Submits per second over all flooding connections; 0 keeps `pipeline` in flight on
    // each, so a faster bridge gets more of them.
    double rate = 0;
    Refusal refusal = Refusal::InvalidJob;
};

[[noreturn]] void usage(int status) {
    std::fputs("usage: fanout_client --port P --connections N [--window W] [--timeout S] [--max-seconds S]\n"
               "                     (fanout [--nap-us U] | flood [--pipeline K] [--probes K] [--quiet-seconds S]\n"
               "                                     [--seconds S] [--rate R] [--refusal invalid-job|low-difficulty])\n",
               status == 0 ? stdout : stderr);
    std::exit(status);
}

Options parse(int argc, char** argv) {
    Options options;
    bool have_mode = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help") usage(0);
        if (arg == "fanout" || arg == "flood") {
            options.mode = arg == "fanout" ? Mode::Fanout : Mode::Flood;
            have_mode = true;
            continue;
        }
        if (i + 1 >= argc) usage(2);
        const char* value = argv[++i];
        if (arg == "--port") {
            options.port = std::atoi(value);
        } else if (arg == "--connections") {
            options.connections = std::strtoul(value, nullptr, 10);
        } else if (arg == "--window") {
            options.window = std::max<std::size_t>(1, std::strtoul(value, nullptr, 10));
        } else if (arg == "--timeout") {
            options.timeout_secs = std::atoi(value);
        } else if (arg == "--max-seconds") {
            options.max_seconds = std::atoi(value);
        } else if (arg == "--nap-us") {
            options.nap_us = std::max(0, std::atoi(value));
        } else if (arg == "--pipeline") {
            options.pipeline = std::max(1, std::atoi(value));
        } else if (arg == "--probes") {
            options.probes = std::strtoul(value, nullptr, 10);
        } else if (arg == "--quiet-seconds") {
            options.quiet_seconds = std::atof(value);
        } else if (arg == "--seconds") {
            options.seconds = std::atof(value);
        } else if (arg == "--rate") {
            options.rate = std::max(0.0, std::atof(value));
        } else if (arg == "--refusal") {
            std::string_view name = value;
            if (name == "invalid-job") {
                options.refusal = Refusal::InvalidJob;
            } else if (name == "low-difficulty") {
                options.refusal = Refusal::LowDifficulty;
            } else {
                usage(2);
            }
        } else {
            usage(2);
        }
    }
    if (!have_mode || options.port <= 0 || options.connections == 0) usage(2);
    return options;
}

enum class State { Connecting, LoggingIn, Ready };

struct Connection {
    int fd = -1;
    State state = State::Connecting;
    bool probe = false;
    std::string pending;   // an incomplete line
    std::string outgoing;  // bytes the socket did not take yet
    std::string session;   // the session id of the login reply
    std::string job_id;    // the current job
    std::uint32_t jobs = 0;  // job pushes read after the login
    int in_flight = 0;       // submits not answered yet
    std::int64_t probe_sent = 0;  // CLOCK_MONOTONIC of the keepalive in flight, 0 for none
    std::int64_t probe_due = 0;
    std::uint64_t next_id = 2;  // the login is request 1
};

struct Percentiles {
    std::size_t count = 0;
    double p50 = 0, p99 = 0, max = 0;
};

Percentiles percentiles(std::vector<double> samples) {
    Percentiles p;
    if (samples.empty()) return p;
    std::sort(samples.begin(), samples.end());
    p.count = samples.size();
    p.p50 = samples[samples.size() / 2];
    p.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    p.max = samples.back();
    return p;
}

class Client {
public:
    explicit Client(const Options& options) : options_(options) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) die("epoll_create1");
        address_.sin_family = AF_INET;
        address_.sin_port = htons(static_cast<std::uint16_t>(options.port));
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::size_t total = options.connections + (options.mode == Mode::Flood ? options.probes : 0);
        connections_.resize(total);
        for (std::size_t i = options.connections; i < total; ++i) connections_[i].probe = true;
        events_.resize(4096);
        scratch_.resize(1 << 16);
    }

    void log_in_all() {
        std::int64_t start = clock_ns(CLOCK_MONOTONIC);
        std::int64_t deadline = start + std::int64_t{options_.timeout_secs} * 1'000'000'000;
        std::size_t opened = 0;
        while (logged_in_ < connections_.size()) {
            while (opened < connections_.size() && opened - logged_in_ < options_.window) open(opened++);
            if (clock_ns(CLOCK_MONOTONIC) > deadline) {
                fail("only " + std::to_string(logged_in_) + " of " + std::to_string(connections_.size()) +
                     " connections logged in within the time-out");
            }
            poll_once(100);
        }
        double seconds = static_cast<double>(clock_ns(CLOCK_MONOTONIC) - start) / 1e9;
        std::printf("READY connections=%zu seconds=%.3f logins_per_s=%.0f\n", connections_.size(), seconds,
                    static_cast<double>(connections_.size()) / seconds);
        std::fflush(stdout);
    }

    // Fan-out mode: report each round of job pushes until told to quit. A short nap after
    // each batch lets the pushes pile up, so that one wake-up reads many of them (and a line
    // and its newline, written apart, in one read): the system calls, not the reading, are
    // most of this client's cost. A job's time stamp is then late by at most the nap.
    void watch_jobs() {
        add_to_epoll(STDIN_FILENO, STDIN_TAG, EPOLLIN);
        last_cpu_ = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
        while (!quit_) {
            if (poll_once(100) > 0 && options_.nap_us > 0) usleep(static_cast<useconds_t>(options_.nap_us));
        }
    }

    // Flood mode: keepalive probes alone, then with the submit flood.
    void flood() {
        run_probes_for(options_.quiet_seconds);
        quiet_samples_ = std::move(probe_samples_);
        probe_samples_.clear();

        flooding_ = true;
        std::int64_t cpu_start = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
        std::int64_t start = clock_ns(CLOCK_MONOTONIC);
        flood_start_ = start;
        if (options_.rate == 0) {
            for (std::size_t i = 0; i < options_.connections; ++i) {
                for (int k = 0; k < options_.pipeline; ++k) send_submit(connections_[i]);
            }
        }
        run_probes_for(options_.seconds);
        flooding_ = false;
        std::int64_t end = clock_ns(CLOCK_MONOTONIC);
        std::int64_t cpu_end = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
        std::uint64_t replies = replies_;  // answered while the flood was on

        // The submits still in flight are answered before the connections close.
        std::int64_t deadline = end + std::int64_t{options_.timeout_secs} * 1'000'000'000;
        while (in_flight_total() > 0) {
            if (clock_ns(CLOCK_MONOTONIC) > deadline) fail("submits still unanswered at the time-out");
            poll_once(100);
        }
        double seconds = static_cast<double>(end - start) / 1e9;
        Percentiles quiet = percentiles(quiet_samples_);
        Percentiles loud = percentiles(probe_samples_);
        std::printf("FLOOD flooders=%zu pipeline=%d rate=%.0f behind=%llu seconds=%.3f replies=%llu replies_per_s=%.0f "
                    "unexpected=%llu "
                    "client_cpu_share=%.3f client_cpu_ns_per_reply=%.0f "
                    "keepalive_quiet_n=%zu keepalive_quiet_us_p50=%.1f keepalive_quiet_us_p99=%.1f "
                    "keepalive_quiet_us_max=%.1f keepalive_flood_n=%zu keepalive_flood_us_p50=%.1f "
                    "keepalive_flood_us_p99=%.1f keepalive_flood_us_max=%.1f\n",
                    options_.connections, options_.pipeline, options_.rate, static_cast<unsigned long long>(behind_),
                    seconds, static_cast<unsigned long long>(replies),
                    static_cast<double>(replies) / seconds, static_cast<unsigned long long>(unexpected_),
                    static_cast<double>(cpu_end - cpu_start) / static_cast<double>(end - start),
                    replies ? static_cast<double>(cpu_end - cpu_start) / static_cast<double>(replies) : 0.0,
                    quiet.count, quiet.p50, quiet.p99, quiet.max, loud.count, loud.p50, loud.p99, loud.max);
        std::fflush(stdout);
        if (unexpected_ > 0) std::fprintf(stderr, "fanout_client: an unexpected reply: %s\n", first_unexpected_.c_str());
    }

private:
    static constexpr std::uint64_t STDIN_TAG = ~std::uint64_t{0};
    static constexpr std::int64_t PROBE_PERIOD_NS = 5'000'000;

    void add_to_epoll(int fd, std::uint64_t tag, std::uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.u64 = tag;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) die("epoll_ctl");
    }

    void set_events(std::size_t index, std::uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.u64 = index;
        if (epoll_ctl(epoll_, EPOLL_CTL_MOD, connections_[index].fd, &event) != 0) die("epoll_ctl");
    }

    void open(std::size_t index) {
        Connection& c = connections_[index];
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) die("socket");
        int on = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (::connect(c.fd, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0 && errno != EINPROGRESS) {
            die("connect");
        }
        add_to_epoll(c.fd, index, EPOLLOUT | EPOLLIN);
    }

    void connected(std::size_t index) {
        Connection& c = connections_[index];
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            errno = error;
            die("connecting to the bridge");
        }
        c.state = State::LoggingIn;
        set_events(index, EPOLLIN);
        std::string name = (c.probe ? "probe-" : "fanout-") + std::to_string(index);
        send(index, R"({"id":1,"jsonrpc":"2.0","method":"login","params":{"login":")" + name +
                        R"(","pass":"x","agent":"fanout-client/1.0","algo":["rx/quorlan","rx/quorlan2"]}})" "\n");
    }

    void send(std::size_t index, const std::string& line) {
        Connection& c = connections_[index];
        if (!c.outgoing.empty()) {
            c.outgoing += line;
            return;
        }
        ssize_t written = ::send(c.fd, line.data(), line.size(), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno != EAGAIN) die("send");
            written = 0;
        }
        if (static_cast<std::size_t>(written) < line.size()) {
            c.outgoing.assign(line, static_cast<std::size_t>(written));
            set_events(index, EPOLLIN | EPOLLOUT);
        }
    }

    void flush(std::size_t index) {
        Connection& c = connections_[index];
        ssize_t written = ::send(c.fd, c.outgoing.data(), c.outgoing.size(), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EAGAIN) return;
            die("send");
        }
        c.outgoing.erase(0, static_cast<std::size_t>(written));
        if (c.outgoing.empty()) set_events(index, EPOLLIN);
    }

    void send_submit(Connection& c) {
        std::size_t index = static_cast<std::size_t>(&c - connections_.data());
        char nonce[9];
        std::snprintf(nonce, sizeof nonce, "%08x", static_cast<unsigned>(c.next_id));
        std::string line = "{\"id\":" + std::to_string(c.next_id++) +
                           R"(,"jsonrpc":"2.0","method":"submit","params":{"id":")" + c.session + R"(","job_id":")";
        if (options_.refusal == Refusal::InvalidJob) {
            line += R"(ffffffffffffffff","nonce":")";  // never issued: not a bad share
            line += nonce;
            line += R"(","result":")" + std::string(64, '0');
        } else {
            line += c.job_id + R"(","nonce":")";  // above any share target: not a bad share
            line += nonce;
            line += R"(","result":")" + std::string(64, 'f');
        }
        line += "\"}}\n";
        ++c.in_flight;
        send(index, line);
    }

    void send_probe(std::size_t index, std::int64_t now) {
        Connection& c = connections_[index];
        c.probe_sent = now;
        send(index, "{\"id\":" + std::to_string(c.next_id++) +
                        R"(,"jsonrpc":"2.0","method":"keepalived","params":{"id":")" + c.session + "\"}}\n");
    }

    void run_probes_for(double seconds) {
        std::int64_t end = clock_ns(CLOCK_MONOTONIC) + static_cast<std::int64_t>(seconds * 1e9);
        for (;;) {
            std::int64_t now = clock_ns(CLOCK_MONOTONIC);
            if (now >= end) break;
            if (flooding_ && options_.rate > 0) send_due_submits(now);
            for (std::size_t i = options_.connections; i < connections_.size(); ++i) {
                Connection& c = connections_[i];
                if (c.probe_sent == 0 && now >= c.probe_due) send_probe(i, now);
            }
            poll_once(1);
        }
        // A probe still in flight is dropped from the figures, not waited for.
        std::int64_t deadline = clock_ns(CLOCK_MONOTONIC) + std::int64_t{options_.timeout_secs} * 1'000'000'000;
        for (;;) {
            bool waiting = false;
            for (std::size_t i = options_.connections; i < connections_.size(); ++i) {
                waiting = waiting || connections_[i].probe_sent != 0;
            }
            if (!waiting) break;
            if (clock_ns(CLOCK_MONOTONIC) > deadline) fail("a keepalive went unanswered until the time-out");
            poll_once(10);
        }
        // The answers that came after the end still count: they were sent during it.
    }

    // The paced flood: what is due by now, round the flooding connections, each with at
    // most `pipeline` in flight; what finds every connection full is counted behind.
    void send_due_submits(std::int64_t now) {
        const auto due = static_cast<std::uint64_t>(options_.rate * static_cast<double>(now - flood_start_) / 1e9);
        while (paced_ < due) {
            bool sent = false;
            for (std::size_t tries = 0; tries < options_.connections && !sent; ++tries) {
                Connection& c = connections_[next_flooder_];
                next_flooder_ = (next_flooder_ + 1) % options_.connections;
                if (c.in_flight < options_.pipeline) {
                    send_submit(c);
                    sent = true;
                }
            }
            if (!sent) ++behind_;
            ++paced_;
        }
    }

    std::uint64_t in_flight_total() const {
        std::uint64_t total = 0;
        for (const Connection& c : connections_) total += static_cast<std::uint64_t>(c.in_flight);
        return total;
    }

    int poll_once(int timeout_ms) {
        int ready = epoll_wait(epoll_, events_.data(), static_cast<int>(events_.size()), timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) return 0;
            die("epoll_wait");
        }
        for (int i = 0; i < ready; ++i) {
            const epoll_event& event = events_[static_cast<std::size_t>(i)];
            if (event.data.u64 == STDIN_TAG) {
                read_command();
                continue;
            }
            std::size_t index = static_cast<std::size_t>(event.data.u64);
            Connection& c = connections_[index];
            if (c.state == State::Connecting) {
                if (event.events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) connected(index);
                continue;
            }
            if ((event.events & EPOLLOUT) && !c.outgoing.empty()) flush(index);
            if (event.events & (EPOLLIN | EPOLLERR | EPOLLHUP)) read_from(index);
        }
        return ready;
    }

    void read_command() {
        char buffer[256];
        ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            quit_ = true;  // the driver is gone
            return;
        }
        commands_.append(buffer, static_cast<std::size_t>(got));
        std::size_t end;
        while ((end = commands_.find('\n')) != std::string::npos) {
            std::string command = commands_.substr(0, end);
            commands_.erase(0, end + 1);
            if (command == "QUIT") quit_ = true;
        }
    }

    void read_from(std::size_t index) {
        Connection& c = connections_[index];
        for (;;) {
            ssize_t got = ::read(c.fd, scratch_.data(), scratch_.size());
            if (got < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) return;
                die("reading from the bridge");
            }
            if (got == 0) {
                fail("the bridge closed connection " + std::to_string(index) +
                     (c.state == State::Ready ? "" : " before its login was answered (refused? see its log)"));
            }
            std::int64_t now = clock_ns(CLOCK_REALTIME);
            std::string_view data(scratch_.data(), static_cast<std::size_t>(got));
            while (!data.empty()) {
                std::size_t end = data.find('\n');
                if (end == std::string_view::npos) {
                    c.pending.append(data);
                    break;
                }
                if (c.pending.empty()) {
                    line(index, data.substr(0, end), now);
                } else {
                    c.pending.append(data.substr(0, end));
                    std::string whole = std::move(c.pending);
                    c.pending.clear();
                    line(index, whole, now);
                }
                data.remove_prefix(end + 1);
            }
            if (static_cast<std::size_t>(got) < scratch_.size()) return;
        }
    }

    void line(std::size_t index, std::string_view text, std::int64_t realtime) {
        Connection& c = connections_[index];
        if (c.state == State::LoggingIn) {
            if (!contains(text, R"("error":null)")) fail("a login was refused: " + std::string(text));
            c.session = string_after(text, R"("result":{"id":")");
            c.job_id = string_after(text, R"("job_id":")");
            c.state = State::Ready;
            ++logged_in_;
            return;
        }
        if (contains(text, R"("method":"job")")) {
            if (options_.refusal == Refusal::LowDifficulty) c.job_id = string_after(text, R"("job_id":")");
            job_pushed(++c.jobs, realtime);
            return;
        }
        if (c.probe) {
            if (c.probe_sent != 0) {
                std::int64_t now = clock_ns(CLOCK_MONOTONIC);
                if (contains(text, "KEEPALIVED")) {
                    probe_samples_.push_back(static_cast<double>(now - c.probe_sent) / 1000.0);
                } else {
                    note_unexpected(text);
                }
                c.probe_due = c.probe_sent + PROBE_PERIOD_NS;
                c.probe_sent = 0;
            }
            return;
        }
        if (c.in_flight > 0) {
            --c.in_flight;
            ++replies_;
            std::string_view expected =
                options_.refusal == Refusal::InvalidJob ? R"("Invalid job id")" : R"("Low difficulty share")";
            if (!contains(text, expected)) note_unexpected(text);
            if (flooding_ && options_.rate == 0) send_submit(c);
            return;
        }
        note_unexpected(text);
    }

    void note_unexpected(std::string_view text) {
        if (unexpected_++ == 0) first_unexpected_ = std::string(text.substr(0, 300));
    }

    void job_pushed(std::uint32_t round, std::int64_t realtime) {
        if (round >= reached_.size()) {
            reached_.resize(round + 1, 0);
            first_.resize(round + 1, 0);
        }
        if (reached_[round]++ == 0) first_[round] = realtime;
        if (reached_[round] == options_.connections) {
            std::int64_t cpu = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
            std::printf("JOBS round=%u first_ns=%lld last_ns=%lld cpu_ns=%lld\n", round,
                        static_cast<long long>(first_[round]), static_cast<long long>(realtime),
                        static_cast<long long>(cpu - last_cpu_));
            std::fflush(stdout);
            last_cpu_ = cpu;
        }
    }

    const Options& options_;
    int epoll_ = -1;
    sockaddr_in address_{};
    std::vector<Connection> connections_;
    std::vector<epoll_event> events_;
    std::vector<char> scratch_;
    std::size_t logged_in_ = 0;
    std::vector<std::size_t> reached_;  // per round: connections that have read that many pushes
    std::vector<std::int64_t> first_;   // per round: when the first of them read it
    std::int64_t last_cpu_ = 0;
    std::string commands_;
    bool quit_ = false;
    bool flooding_ = false;
    std::int64_t flood_start_ = 0;
    std::uint64_t paced_ = 0, behind_ = 0;
    std::size_t next_flooder_ = 0;
    std::uint64_t replies_ = 0;
    std::uint64_t unexpected_ = 0;
    std::string first_unexpected_;
    std::vector<double> probe_samples_, quiet_samples_;
};

}  // namespace

int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    raise_fd_limit(options.connections + options.probes + 64);
    alarm(static_cast<unsigned>(options.max_seconds));
    Client client(options);
    client.log_in_all();
    if (options.mode == Mode::Fanout) {
        client.watch_jobs();
    } else {
        client.flood();
    }
    return 0;
}
