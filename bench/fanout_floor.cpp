// The floor of a job fan-out: what it costs one thread to write one job-sized line to each
// of N loopback TCP connections, with nothing else in the way (no JSON, no job store, no
// scheduler). The readers live in a forked child that reads and discards with epoll, on
// other cores (--drain-cpus), so the writer pays only for its own writes.
//
//   fanout_floor --connections 10000 [--rounds 5] [--line-bytes 460] [--drain-cpus 4-7]
//
// Each round writes the line once to every connection, then waits until the child has read
// all of it. Printed per round, then a summary line that bench/fanout.py reads:
//   FLOOR connections=N rounds=R line_bytes=B cpu_us_per_write=... wall_ms=... drained_ms=...
//         drain_cpu_us_per_line=...
// (medians over the rounds; cpu is the writer thread's own CPU time, user and system;
// drained is the time from the first write to the last byte read; the drain CPU is the
// readers' process per line, the cost of the cheapest possible client).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

const char* const fanout::PROGRAM = "fanout_floor";

namespace {

using fanout::clock_ns;
using fanout::die;
using fanout::raise_fd_limit;

constexpr int MAX_SECONDS = 600;  // the whole run, child included, never takes longer

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// "4-7" or "4,6,8-9"; an empty text leaves the affinity alone.
void pin_to(const std::string& cpus) {
    if (cpus.empty()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    std::size_t at = 0;
    while (at < cpus.size()) {
        std::size_t end = cpus.find(',', at);
        if (end == std::string::npos) end = cpus.size();
        std::string part = cpus.substr(at, end - at);
        std::size_t dash = part.find('-');
        int low = std::atoi(part.c_str());
        int high = dash == std::string::npos ? low : std::atoi(part.c_str() + dash + 1);
        for (int cpu = low; cpu <= high; ++cpu) CPU_SET(cpu, &set);
        at = end + 1;
    }
    if (sched_setaffinity(0, sizeof set, &set) != 0) die("sched_setaffinity");
}

void write_all(int fd, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) die("write");
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

// One report of the readers: when they had read everything so far, and their CPU time then.
struct Report {
    std::int64_t monotonic_ns = 0;
    std::int64_t cpu_ns = 0;
};

// Reads exactly one report from the pipe, waiting at most `timeout_ms`.
Report read_report(int fd, int timeout_ms) {
    Report value;
    std::size_t have = 0;
    while (have < sizeof value) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, timeout_ms);
        if (ready == 0) {
            std::fprintf(stderr, "fanout_floor: the readers did not report within %d ms\n", timeout_ms);
            std::exit(1);
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            die("poll");
        }
        ssize_t got = ::read(fd, reinterpret_cast<char*>(&value) + have, sizeof value - have);
        if (got <= 0) die("the readers' pipe closed");
        have += static_cast<std::size_t>(got);
    }
    return value;
}

// The child: opens the connections, then reads and discards everything, reporting on
// `report` the monotonic time at which each round's bytes had all arrived (and its own CPU
// time then, for the cost of the cheapest reader). It ends when
// `commands` closes.
[[noreturn]] void drain(int port, std::size_t connections, std::size_t round_bytes, int commands, int report) {
    int epoll = epoll_create1(0);
    if (epoll < 0) die("epoll_create1");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (std::size_t i = 0; i < connections; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) die("socket");
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("connect");
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) die("epoll_ctl");
    }
    epoll_event command_event{};
    command_event.events = EPOLLIN;
    command_event.data.fd = commands;
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, commands, &command_event) != 0) die("epoll_ctl");
    std::int64_t connected[2] = {clock_ns(CLOCK_MONOTONIC), clock_ns(CLOCK_PROCESS_CPUTIME_ID)};
    write_all(report, connected, sizeof connected);

    std::vector<epoll_event> events(1024);
    std::vector<char> sink(1 << 16);
    std::size_t received = 0;
    for (;;) {
        int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 1000);
        if (ready < 0) {
            if (errno == EINTR) continue;
            die("epoll_wait");
        }
        for (int i = 0; i < ready; ++i) {
            int fd = events[static_cast<std::size_t>(i)].data.fd;
            if (fd == commands) _exit(0);  // the writer is done (EOF) or gone
            for (;;) {
                ssize_t got = ::read(fd, sink.data(), sink.size());
                if (got > 0) {
                    received += static_cast<std::size_t>(got);
                    continue;
                }
                if (got == 0) _exit(0);  // the writer closed its side
                if (errno == EINTR) continue;
                if (errno == EAGAIN) break;
                die("read");
            }
        }
        while (received >= round_bytes) {
            received -= round_bytes;
            std::int64_t done[2] = {clock_ns(CLOCK_MONOTONIC), clock_ns(CLOCK_PROCESS_CPUTIME_ID)};
            write_all(report, done, sizeof done);
        }
    }
}

struct Options {
    std::size_t connections = 1000;
    int rounds = 5;
    std::size_t line_bytes = 460;
    std::string drain_cpus;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--help") {
            std::puts("usage: fanout_floor --connections N [--rounds R] [--line-bytes B] [--drain-cpus LIST]");
            std::exit(0);
        }
        if (value == nullptr) {
            std::fprintf(stderr, "fanout_floor: %s needs a value (--help)\n", argv[i]);
            std::exit(2);
        }
        if (arg == "--connections") {
            options.connections = std::strtoul(value, nullptr, 10);
        } else if (arg == "--rounds") {
            options.rounds = std::atoi(value);
        } else if (arg == "--line-bytes") {
            options.line_bytes = std::strtoul(value, nullptr, 10);
        } else if (arg == "--drain-cpus") {
            options.drain_cpus = value;
        } else {
            std::fprintf(stderr, "fanout_floor: unknown option %s (--help)\n", argv[i]);
            std::exit(2);
        }
        ++i;
    }
    if (options.connections == 0 || options.rounds < 1 || options.line_bytes < 16) {
        std::fprintf(stderr, "fanout_floor: connections and rounds must be at least 1, the line 16 bytes\n");
        std::exit(2);
    }
    return options;
}

// A line shaped like a job push: JSON text, then the newline.
std::string job_sized_line(std::size_t bytes) {
    std::string line = R"({"jsonrpc":"2.0","method":"job","params":{"job_id":"0000000000000001","blob":")";
    line.resize(std::max(line.size(), bytes - 3), '0');
    line += "\"}}";
    line.resize(bytes, '}');
    line += '\n';
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    raise_fd_limit(options.connections + 64);  // each process holds one end of every connection
    alarm(MAX_SECONDS);

    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) die("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
    if (::listen(listener, 4096) != 0) die("listen");
    socklen_t length = sizeof address;
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) die("getsockname");
    int port = ntohs(address.sin_port);

    const std::string line = job_sized_line(options.line_bytes);
    int commands[2], reports[2];
    if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(reports, O_CLOEXEC) != 0) die("pipe2");
    pid_t child = fork();
    if (child < 0) die("fork");
    if (child == 0) {
        ::close(listener);
        ::close(commands[1]);
        ::close(reports[0]);
        pin_to(options.drain_cpus);
        drain(port, options.connections, options.connections * line.size(), commands[0], reports[1]);
    }
    ::close(commands[0]);
    ::close(reports[1]);

    // The writer's ends are the accepted ones, as in a server.
    std::vector<int> sockets;
    sockets.reserve(options.connections);
    while (sockets.size() < options.connections) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            die("accept");
        }
        int on = 1;
        if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) die("TCP_NODELAY");
        sockets.push_back(fd);
    }
    Report previous = read_report(reports[0], 60'000);  // every reader connected

    std::vector<double> cpu_us_per_write, wall_ms, drained_ms, drain_cpu_us;
    // Round 0 warms the caches and the socket buffers and is not counted.
    for (int round = 0; round <= options.rounds; ++round) {
        std::int64_t cpu_start = clock_ns(CLOCK_THREAD_CPUTIME_ID);
        std::int64_t wall_start = clock_ns(CLOCK_MONOTONIC);
        for (int fd : sockets) {
            ssize_t written = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
            if (written != static_cast<ssize_t>(line.size())) die("send");
        }
        std::int64_t wall_end = clock_ns(CLOCK_MONOTONIC);
        std::int64_t cpu_end = clock_ns(CLOCK_THREAD_CPUTIME_ID);
        Report drained = read_report(reports[0], 60'000);
        double count = static_cast<double>(sockets.size());
        double cpu = static_cast<double>(cpu_end - cpu_start) / 1000.0 / count;
        double wall = static_cast<double>(wall_end - wall_start) / 1e6;
        double last = static_cast<double>(drained.monotonic_ns - wall_start) / 1e6;
        double reader = static_cast<double>(drained.cpu_ns - previous.cpu_ns) / 1000.0 / count;
        previous = drained;
        std::printf("ROUND %d cpu_us_per_write=%.3f wall_ms=%.3f drained_ms=%.3f drain_cpu_us_per_line=%.3f%s\n",
                    round, cpu, wall, last, reader, round == 0 ? " (warm-up)" : "");
        if (round > 0) {
            cpu_us_per_write.push_back(cpu);
            wall_ms.push_back(wall);
            drained_ms.push_back(last);
            drain_cpu_us.push_back(reader);
        }
        std::fflush(stdout);
        usleep(100'000);  // quiet between rounds, as between templates
    }
    std::printf("FLOOR connections=%zu rounds=%d line_bytes=%zu cpu_us_per_write=%.3f cpu_us_min=%.3f "
                "cpu_us_max=%.3f wall_ms=%.3f wall_ms_min=%.3f wall_ms_max=%.3f drained_ms=%.3f drain_cpu_us_per_line=%.3f\n",
                sockets.size(), options.rounds, line.size(), median(cpu_us_per_write),
                *std::min_element(cpu_us_per_write.begin(), cpu_us_per_write.end()),
                *std::max_element(cpu_us_per_write.begin(), cpu_us_per_write.end()), median(wall_ms),
                *std::min_element(wall_ms.begin(), wall_ms.end()), *std::max_element(wall_ms.begin(), wall_ms.end()),
                median(drained_ms), median(drain_cpu_us));
    std::fflush(stdout);

    ::close(commands[1]);
    for (int fd : sockets) ::close(fd);
    int status = 0;
    waitpid(child, &status, 0);
    return 0;
}
