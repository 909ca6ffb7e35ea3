// A tiny HTTP/1.1 server on a loopback port for the node client's tests: it records
// every request and answers each with whatever the test's responder says, byte for byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

namespace qb::testing {

struct SeenRequest {
    std::string request_line;              // "POST /path HTTP/1.1"
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    int connection = 0;                    // which accepted connection carried it (1, 2, ...)

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct Reply {
    std::string raw;          // the whole response as sent
    int delay_secs = 0;       // wait before answering (cut short when the server stops)
    bool drop = false;        // close the connection without answering
    bool close_after = false; // close the connection once `raw` is sent, without saying so
    // Once `raw` is sent, close the connection the moment the next request arrives,
    // leaving it unread: the close crosses that request, and the client sees a reset.
    bool close_on_next_request = false;
    // Once `raw` is sent and the client has had a moment to read it, abort the connection
    // (a reset rather than an orderly close).
    bool reset_after = false;
    // Once `raw` is sent and the client has had a moment to read it, send this: an answer
    // that arrives in two pieces.
    std::string after_pause = {};
    // Once `raw` (and `after_pause`) is sent, send this again and again, as fast as the
    // client reads, until the client closes the connection (or 30 seconds pass).
    std::string endless = {};
};

inline std::string http_response(int status, std::string_view reason, std::string_view body,
                                 std::string_view content_type = "application/json") {
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}", status,
                       reason, content_type, body.size(), body);
}

inline Reply json_reply(std::string_view body) { return {http_response(200, "OK", body)}; }

class ScriptedServer {
public:
    using Responder = std::function<Reply(const SeenRequest&)>;

    explicit ScriptedServer(Responder responder) : responder_(std::move(responder)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 64) != 0)
            throw std::runtime_error("could not listen on loopback");
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~ScriptedServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        wake_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        for (auto& thread : connection_threads_) thread.join();
        ::close(listener_);
    }

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path = "") const {
        return fmt::format("http://127.0.0.1:{}{}", port_, path);
    }

    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int connections() const { return accepted_.load(); }

    // Closes every open connection, as a restarting node does.
    void close_connections() {
        std::lock_guard lock(mutex_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }

private:
    void accept_loop() {
        for (;;) {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            std::lock_guard lock(mutex_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            open_.push_back(fd);
            int number = ++accepted_;
            connection_threads_.emplace_back([this, fd, number] { serve(fd, number); });
        }
    }

    void serve(int fd, int number) {
        std::string buffer;
        char chunk[4096];
        auto fill = [&]() {
            ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(got));
            return true;
        };
        for (;;) {
            std::size_t head_end;
            while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
                if (!fill()) return finish(fd);
            SeenRequest request;
            request.connection = number;
            std::string head = buffer.substr(0, head_end);
            buffer.erase(0, head_end + 4);
            std::size_t line_end = head.find("\r\n");
            request.request_line = head.substr(0, line_end);
            std::size_t content_length = 0;
            for (std::size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
                std::size_t next = head.find("\r\n", pos + 2);
                std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
                pos = next;
                auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string name = line.substr(0, colon);
                for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                if (name == "content-length") content_length = std::stoul(value);
                request.headers[name] = value;
            }
            while (buffer.size() < content_length)
                if (!fill()) return finish(fd);
            request.body = buffer.substr(0, content_length);
            buffer.erase(0, content_length);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            Reply reply = responder_(request);
            if (reply.delay_secs > 0) {
                bool stopped;
                {
                    std::unique_lock lock(mutex_);
                    stopped = wake_.wait_for(lock, std::chrono::seconds(reply.delay_secs),
                                             [&] { return stopping_; });
                }
                if (stopped) return finish(fd);
            }
            if (reply.drop) return finish(fd);
            ::send(fd, reply.raw.data(), reply.raw.size(), MSG_NOSIGNAL);
            if (!reply.after_pause.empty()) {
                if (pause()) return finish(fd);
                ::send(fd, reply.after_pause.data(), reply.after_pause.size(), MSG_NOSIGNAL);
            }
            if (!reply.endless.empty()) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                std::size_t at = 0;  // the piece is sent whole, each time, however the kernel takes it
                for (ssize_t sent = 0; sent >= 0 && std::chrono::steady_clock::now() < until;) {
                    sent = ::send(fd, reply.endless.data() + at, reply.endless.size() - at, MSG_NOSIGNAL);
                    if (sent > 0) at = (at + static_cast<std::size_t>(sent)) % reply.endless.size();
                    if (sent == 0) break;
                }
                return finish(fd);
            }
            if (reply.close_after) return finish(fd);
            if (reply.close_on_next_request) {
                char byte;
                ::recv(fd, &byte, 1, MSG_PEEK);
                return finish(fd);
            }
            if (reply.reset_after) {
                pause();
                linger abort{.l_onoff = 1, .l_linger = 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                return finish(fd);
            }
        }
    }

    // A moment for the client to read what was sent; true when the server is stopping.
    bool pause() {
        std::unique_lock lock(mutex_);
        return wake_.wait_for(lock, std::chrono::milliseconds(300), [&] { return stopping_; });
    }

    void finish(int fd) {
        std::lock_guard lock(mutex_);
        std::erase(open_, fd);
        ::close(fd);
    }

    Responder responder_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<int> open_;
    std::vector<std::thread> connection_threads_;
    std::vector<SeenRequest> requests_;
    std::atomic<int> accepted_{0};
};

// Answers the first request of each connection with `first`, and every later one on the
// same connection with `later`: a peer that closes kept-alive connections on its own terms.
inline ScriptedServer::Responder first_per_connection(ScriptedServer::Responder first, Reply later) {
    auto counts = std::make_shared<std::pair<std::mutex, std::map<int, int>>>();
    return [counts, first = std::move(first), later = std::move(later)](const SeenRequest& request) {
        {
            std::lock_guard lock(counts->first);
            if (++counts->second[request.connection] > 1) return later;
        }
        return first(request);
    };
}

// Runs one coroutine to its end on a fresh io_context.
template <typename T>
T run_awaitable(boost::asio::awaitable<T> operation) {
    boost::asio::io_context context;
    auto future = boost::asio::co_spawn(context, std::move(operation), boost::asio::use_future);
    context.run();
    return future.get();
}

}  // namespace qb::testing
