// A running stratum server on a loopback port for the connection and share tests: the
// real server with a real proof-of-work service, a template watch the test feeds, a
// scripted node that records submitted blocks, and blocking miner sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "job/header.h"
#include "job/target.h"
#include "log/log.h"
#include "stratum/server.h"
#include "stratum/shares.h"
#include "tests/unit/node/scripted_server.h"

namespace qb::testing {

using nlohmann::json;

inline Bytes32 test_seed() {
    Bytes32 seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0x30 + i);
    return seed;
}

// A template with two transactions; every share meets `share_target`, and is a block
// when it meets `network_target`.
inline SharedJobTemplate job_template(std::uint64_t serial, U256 network_target, U256 share_target = U256::MAX,
                                      Algorithm algorithm = Algorithm::V1) {
    auto block = std::make_shared<BlockTemplate>();
    block->version = 4;
    block->coinbasetxn.data = {0x01, 0x02, 0x03};
    block->coinbasetxn.hash[0] = 0x77;
    for (std::uint8_t i = 0; i < 2; ++i) {
        TransactionTemplate tx;
        tx.data.assign(4, static_cast<std::uint8_t>(0xa0 + i));
        tx.hash[0] = static_cast<std::uint8_t>(0xb0 + i);
        block->transactions.push_back(tx);
    }
    block->defaultroots.merkleroot = merkle_root(merkle_leaves(*block));
    block->mintime = 100;
    block->curtime = 150;
    block->maxtime = 200;
    block->bits = 0x207fffff;
    block->height = 7000 + static_cast<std::uint32_t>(serial);
    return std::make_shared<const JobTemplate>(JobTemplate{
        .block_template = block,
        .seed_hash = test_seed(),
        .network_target = network_target,
        .share_target = share_target,
        .serial = serial,
        .algorithm = algorithm,
    });
}

inline std::string hex(std::span<const std::uint8_t> bytes) { return bytes_hex(bytes); }

inline HeaderBlob blob_of(const std::string& blob_hex) {
    HeaderBlob blob;
    for (std::size_t i = 0; i < HeaderBlob::SIZE; ++i)
        blob.bytes[i] = static_cast<std::uint8_t>(std::stoul(blob_hex.substr(2 * i, 2), nullptr, 16));
    return blob;
}

// The nonce as a miner writes it: the four header bytes in order.
inline std::string nonce_hex(std::uint32_t nonce) {
    const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(nonce), static_cast<std::uint8_t>(nonce >> 8),
                                            static_cast<std::uint8_t>(nonce >> 16),
                                            static_cast<std::uint8_t>(nonce >> 24)};
    return hex(bytes);
}

// A blocking client socket with a read time-out, so a broken server fails the test
// instead of hanging it.
class Miner {
public:
    explicit Miner(std::uint16_t port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval timeout{15, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Miner() {
        if (fd_ >= 0) ::close(fd_);
    }
    Miner(const Miner&) = delete;
    Miner& operator=(const Miner&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void send_line(std::string_view line) { send(std::string(line) + "\n"); }
    void close_write() { ::shutdown(fd_, SHUT_WR); }

    // The next line without its "\n"; none at the end of the stream, an error or the
    // read time-out.
    std::optional<std::string> read_line() {
        for (;;) {
            const auto end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return std::nullopt;
            pending_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    json read_json() {
        auto line = read_line();
        if (!line) {
            ADD_FAILURE() << "the connection ended before a line came";
            return json();
        }
        return json::parse(*line);
    }

    // Sends a request and reads the next line as JSON.
    json call(std::string_view method, json params, int id = 1) {
        send_line(json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}}.dump());
        return read_json();
    }

    // True when the server closes the connection with nothing (more) to read.
    bool closed() {
        if (!pending_.empty()) return false;
        char byte;
        return ::recv(fd_, &byte, 1, 0) == 0;
    }

    std::string pending() const { return pending_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string pending_;
};

// The node's side: records submitblock parameters and answers from a script.
class FakeNode {
public:
    FakeNode()
        : server_([this](const SeenRequest& request) { return answer(request); }) {}
    // A held answer must not keep the server's connection thread from ending.
    ~FakeNode() { release_blocks(); }
    FakeNode(const FakeNode&) = delete;
    FakeNode& operator=(const FakeNode&) = delete;

    std::string url() const { return server_.url(); }

    // Next submitblock answers, used in order; then every block is accepted (null).
    void script(std::vector<std::optional<std::string>> answers) {
        std::lock_guard lock(mutex_);
        for (auto& a : answers) answers_.push_back(std::move(a));
    }
    // The next submitblock gets its connection dropped (a NodeError for the bridge).
    void drop_next() {
        std::lock_guard lock(mutex_);
        drops_ += 1;
    }
    std::vector<std::string> submitted() const {
        std::lock_guard lock(mutex_);
        return submitted_;
    }
    // Every later submitblock is recorded at once and answered only after release_blocks().
    void hold_blocks() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    void release_blocks() {
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
        }
        changed_.notify_all();
    }
    // Waits for the node to hold `count` submitblocks in all; false after ten seconds.
    bool wait_for_held_blocks(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ >= count; });
    }

private:
    Reply answer(const SeenRequest& request) {
        const json body = json::parse(request.body, nullptr, false);
        const json id = body.is_object() && body.contains("id") ? body["id"] : json();
        std::unique_lock lock(mutex_);
        if (body.value("method", "") != "submitblock")
            return json_reply(json{{"result", nullptr}, {"error", {{"code", -32601}, {"message", "no"}}}, {"id", id}}.dump());
        if (drops_ > 0) {
            drops_ -= 1;
            return Reply{.raw = {}, .delay_secs = 0, .drop = true};
        }
        submitted_.push_back(body["params"][0].get<std::string>());
        json result = nullptr;
        if (!answers_.empty()) {
            if (answers_.front()) result = *answers_.front();
            answers_.pop_front();
        }
        if (holding_) {
            held_ += 1;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !holding_; });
        }
        return json_reply(json{{"result", result}, {"error", nullptr}, {"id", id}}.dump());
    }

    mutable std::mutex mutex_;
    std::deque<std::optional<std::string>> answers_;
    int drops_ = 0;
    bool holding_ = false;
    std::size_t held_ = 0;
    std::condition_variable changed_;
    std::vector<std::string> submitted_;
    ScriptedServer server_;
};

// A small config: short time-outs, one job store for all.
inline StratumConfig test_config() {
    StratumConfig config;
    config.login_timeout_secs = 30;
    config.idle_timeout_secs = 30;
    config.write_timeout_secs = 5;
    config.ban_after_bad_shares = 0;
    config.ban_secs = 60;
    return config;
}

class StratumServerFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = PowHandle::start();
        ASSERT_TRUE(started.has_value()) << started.error().text();
        pow_ = new PowHandle(*started);
    }
    static void TearDownTestSuite() {
        delete pow_;
        pow_ = nullptr;
    }

    StratumServerFixture() : work_(boost::asio::make_work_guard(io_)) {}

    void SetUp() override {
        log::install(log::Settings{.filter = {{"", log::Level::Debug}},
                                   .color = false,
                                   .stream = stdout,
                                   .sink = [this](std::string_view line) {
                                       std::lock_guard lock(lines_mutex_);
                                       lines_.emplace_back(line);
                                   }});
    }

    void TearDown() override {
        // The proof-of-work thread outlives this test's io_context: one last request on
        // its queue returns only after it has let go of every earlier reply's executor.
        // Its own reply is taken on that thread through no executor: that thread is still
        // inside the wake-up of an executor it posted to when the waiter wakes, and after
        // the last test the program's exit destroys the executor under it.
        std::promise<void> drained;
        std::future<void> done = drained.get_future();
        pow_->send_hash(Algorithm::V1, test_seed(), HeaderBlob{},
                        PowReplySender([drained = std::move(drained)](PowReply) mutable { drained.set_value(); }));
        done.wait();
        work_.reset();
        io_.stop();
        for (auto& thread : threads_) thread.join();
        log::install(log::Settings{.filter = {{"", log::Level::Warn}}, .color = false, .stream = stdout, .sink = {}});
    }

    // Starts the server and its accept loop on `workers` threads; with none, the test
    // runs the io_context itself. `pow` replaces the shared proof-of-work service.
    void start(StratumConfig config = test_config(), int workers = 2, std::optional<PowHandle> pow = std::nullopt) {
        auto [sender, receiver] = new_template_watch();
        sender_.emplace(std::move(sender));
        job_store_ = std::make_shared<JobStore>(64, 8);
        job_store_->set_max_nonces(config.max_nonces_per_job);
        NodeConfig node_config;
        node_config.rpc_url = node_.url();
        node_config.rpc_user = "user";
        node_config.rpc_password = "password";
        auto node = new_node_client(node_config);
        ASSERT_TRUE(node.has_value());
        server_ = new_stratum_server(config, pow ? *pow : *pow_, job_store_, std::move(receiver), *node);
        listener_.emplace(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        port_ = listener_->local_endpoint().port();
        boost::asio::co_spawn(io_, accept_miners(*listener_, server_, io_.get_executor()), boost::asio::detached);
        for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
    }

    void publish(SharedJobTemplate t) { ASSERT_TRUE(sender_->send(std::move(t)).has_value()); }
    void end_template_task() { sender_.reset(); }

    std::unique_ptr<Miner> connect() { return std::make_unique<Miner>(port_); }

    // Logs in and gives the login result (id and job).
    json login(Miner& miner, std::string name = "rig") {
        json reply = miner.call("login", json{{"login", name}, {"pass", "x"}, {"agent", "test/1.0"}});
        EXPECT_TRUE(reply.contains("result") && reply["result"].is_object()) << reply.dump();
        return reply.contains("result") ? reply["result"] : json();
    }

    // The claimed result a correct miner would send for `job` and `nonce`.
    std::string pow_hex(const json& job, std::uint32_t nonce, Algorithm algorithm = Algorithm::V1) {
        HeaderBlob header = blob_of(job["blob"].get<std::string>());
        header.set_nonce(nonce);
        auto future = boost::asio::co_spawn(io_, pow_->hash(algorithm, test_seed(), header), boost::asio::use_future);
        auto value = future.get();
        EXPECT_TRUE(value.has_value());
        return value ? hex(*value) : std::string(64, '0');
    }

    static json share(const json& login_result, const json& job, std::uint32_t nonce, std::string result) {
        return json{{"id", login_result["id"]},
                    {"job_id", job["job_id"]},
                    {"nonce", nonce_hex(nonce)},
                    {"result", std::move(result)}};
    }

    // Waits up to ten seconds for `done` to hold: for changes the server makes without a log line.
    template <typename Predicate>
    static bool wait_until(Predicate done, int seconds = 10) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Waits up to ten seconds for a log line holding every one of `parts`.
    bool wait_for_log(std::initializer_list<std::string_view> parts, int seconds = 10) {
        return wait_until([&] { return count_logs(parts) > 0; }, seconds);
    }

    std::size_t count_logs(std::initializer_list<std::string_view> parts) {
        std::lock_guard lock(lines_mutex_);
        std::size_t count = 0;
        for (const auto& line : lines_) {
            bool all = true;
            for (auto part : parts) all = all && line.find(part) != std::string::npos;
            count += all;
        }
        return count;
    }

    std::string all_logs() {
        std::lock_guard lock(lines_mutex_);
        std::string text;
        for (const auto& line : lines_) text += line;
        return text;
    }

    static inline PowHandle* pow_ = nullptr;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    FakeNode node_;
    std::optional<TemplateSender> sender_;
    SharedJobStore job_store_;
    std::shared_ptr<StratumServer> server_;
    std::optional<tcp::acceptor> listener_;
    std::uint16_t port_ = 0;
    std::mutex lines_mutex_;
    std::vector<std::string> lines_;
};

}  // namespace qb::testing
