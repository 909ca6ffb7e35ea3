// The session loop against real sockets: admission, framing, time-outs, pushes and the
// end of a session.
#include "stratum/server.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstddef>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/stratum/stratum_fixture.h"

namespace qb {
namespace {

using namespace qb::testing;
using nlohmann::json;

class SessionLoopTest : public StratumServerFixture {};

TEST_F(SessionLoopTest, LoginGivesAJobAndEveryNewTemplateIsPushed) {
    start();
    publish(job_template(1, U256{}));
    auto miner = connect();
    const json result = login(*miner);
    ASSERT_TRUE(result.contains("job"));
    EXPECT_EQ(result["job"]["height"], 7001);

    publish(job_template(2, U256{}));
    const json push = miner->read_json();
    EXPECT_EQ(push["method"], "job");
    EXPECT_EQ(push["params"]["height"], 7002);
    EXPECT_NE(push["params"]["job_id"], result["job"]["job_id"]);
    EXPECT_TRUE(wait_for_log({"DEBUG", "pushing a new job", "miner=\"rig\"", "height=7002"}));

    const json alive = miner->call("keepalived", json{{"id", result["id"]}}, 7);
    EXPECT_EQ(alive["id"], 7);
    EXPECT_EQ(alive["result"]["status"], "KEEPALIVED");
}

TEST_F(SessionLoopTest, TemplatesBeforeTheLoginAreNotPushedAndTheLoginUsesTheLatest) {
    start();
    auto miner = connect();
    // The session is waiting before these arrive, so it sees them and must ignore them.
    ASSERT_TRUE(wait_for_log({"miner connected"}));
    publish(job_template(1, U256{}));
    publish(job_template(2, U256{}));
    const json reply = miner->call("keepalived", json{{"id", "x"}});
    EXPECT_EQ(reply["error"]["message"], "Unauthenticated") << "no job push came before the reply";
    const json result = login(*miner);
    EXPECT_EQ(result["job"]["height"], 7002);
}

// Runs the io_context's ready handlers, at most `limit` of them; gives how many ran.
std::size_t run_ready(boost::asio::io_context& io, std::size_t limit) {
    std::size_t ran = 0;
    while (ran < limit && io.poll_one() > 0) ++ran;
    return ran;
}

TEST_F(SessionLoopTest, ALoggedOutMinerIsWokenOnlyOncePerTemplate) {
    // No worker threads: the test runs every handler itself and counts them. A wake-up of
    // the session costs the same few handlers on any machine; a template left unseen would
    // make it ready again at once, for ever, and the limit would be reached.
    constexpr std::size_t LIMIT = 1000;
    start(test_config(), 0);
    auto miner = connect();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count_logs({"miner connected"}) == 0 && std::chrono::steady_clock::now() < until) {
        if (io_.poll_one() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(count_logs({"miner connected"}), 1u);
    ASSERT_LT(run_ready(io_, LIMIT), LIMIT);

    for (std::uint64_t serial = 1; serial <= 100; ++serial) {
        SCOPED_TRACE(serial);
        publish(job_template(serial, U256{}));
        const std::size_t ran = run_ready(io_, LIMIT);
        ASSERT_GT(ran, 0u) << "the session saw the template";
        ASSERT_LT(ran, LIMIT) << "the session kept waking up";
    }
}

TEST_F(SessionLoopTest, UnknownMethodsAndNonRequestsKeepTheConnection) {
    start();
    auto miner = connect();
    for (std::string_view method : {"Login", "mining.subscribe", ""}) {
        SCOPED_TRACE(method);
        const json reply = miner->call(method, json::object(), 3);
        EXPECT_EQ(reply, json::parse(R"({"id":3,"jsonrpc":"2.0","error":{"code":-1,"message":"Unknown method"}})"));
    }
    EXPECT_TRUE(wait_for_log({"WARN", "a miner called a method the bridge does not have", "method=\"Login\""}));

    // Blank lines, white space (a no-break space too) and non-requests get no answer; a
    // request behind a no-break space is no request.
    miner->send("\n \t\r\n\xc2\xa0\nnot json\n\xc2\xa0{\"id\":1,\"method\":\"login\"}\n");
    const json reply = miner->call("keepalived", json{{"id", "x"}}, 9);
    EXPECT_EQ(reply["id"], 9) << "the first answer after those lines is this one";
    EXPECT_EQ(count_logs({"WARN", "ignoring a message that is not a request"}), 2u);
}

// Lengths around the 4096-byte limit; the carriage return counts.
struct LineCase {
    std::size_t length;  // bytes before the terminator
    const char* terminator;
    bool accepted;
};
constexpr LineCase LINE_CASES[] = {
    {4096, "\n", true},
    {4095, "\r\n", true},
    {4096, "\r\n", false},
    {4097, "", false},
};

TEST_F(SessionLoopTest, RequestLinesAreLimitedTo4096Bytes) {
    start();
    for (const auto& c : LINE_CASES) {
        SCOPED_TRACE(::testing::Message() << c.length << " + " << std::string_view(c.terminator).size());
        auto miner = connect();
        std::string line = R"({"id":5,"method":"keepalived","params":{"id":"x"}})";
        line.resize(c.length, ' ');
        miner->send(line + c.terminator);
        if (c.accepted) {
            const json reply = miner->read_json();
            EXPECT_EQ(reply["id"], 5);
        } else {
            EXPECT_FALSE(miner->read_line().has_value()) << "closed without an answer";
            EXPECT_TRUE(wait_for_log({"DEBUG", "miner disconnected", "error=\"request line too long\""}));
        }
    }
}

TEST_F(SessionLoopTest, ALineSentInPiecesAndTheLastLineWithoutNewlineAreRead) {
    start();
    auto miner = connect();
    miner->send(R"({"id":1,"method":"keep)");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    miner->send(R"(alived","params":{}})");
    miner->send("\n");
    EXPECT_EQ(miner->read_json()["id"], 1);

    miner->send(R"({"id":2,"method":"keepalived"})");
    miner->close_write();
    EXPECT_EQ(miner->read_json()["id"], 2);
    EXPECT_TRUE(miner->closed()) << all_logs();
}

TEST_F(SessionLoopTest, LoginAndIdleTimeOutsCloseSilentConnections) {
    StratumConfig config = test_config();
    config.login_timeout_secs = 1;
    config.idle_timeout_secs = 3;  // lines come every second: two seconds of margin
    start(config);
    publish(job_template(1, U256{}));

    auto silent = connect();
    EXPECT_TRUE(silent->closed());
    EXPECT_TRUE(wait_for_log({"DEBUG", "closing a connection that sent nothing", "miner=\"\""}));

    // Lines of any kind restart the time-out; pushes do not.
    auto miner = connect();
    const json result = login(*miner);
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        if (i == 1) publish(job_template(2 + i, U256{}));
        miner->send_line(i == 0 ? "" : "garbage");
    }
    EXPECT_EQ(miner->read_json()["method"], "job") << "the push sent between the lines";
    const json alive = miner->call("keepalived", json{{"id", result["id"]}}, 4);
    ASSERT_EQ(alive["id"], 4) << "still connected after three seconds of lines";
    const auto before = std::chrono::steady_clock::now();
    publish(job_template(9, U256{}));
    EXPECT_EQ(miner->read_json()["method"], "job");
    EXPECT_FALSE(miner->read_line().has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    EXPECT_TRUE(wait_for_log({"closing a connection that sent nothing", "miner=\"rig\""}));
}

TEST_F(SessionLoopTest, JobPushesAloneDoNotKeepALoggedInMinerConnected) {
    StratumConfig config = test_config();
    config.idle_timeout_secs = 2;
    start(config);
    publish(job_template(1, U256{}));
    auto miner = connect();
    login(*miner);

    // A push every quarter of a second, for up to 15 seconds or until the session ends.
    bool closed = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (std::uint64_t serial = 2; !closed && std::chrono::steady_clock::now() < until; ++serial) {
        publish(job_template(serial, U256{}));
        const auto line = miner->read_line();
        closed = !line.has_value();
        if (line) {
            EXPECT_EQ(json::parse(*line)["method"], "job");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_TRUE(closed) << "the pushes kept the session open";
    EXPECT_TRUE(wait_for_log({"DEBUG", "closing a connection that sent nothing", "miner=\"rig\""}));
}

// Bytes the peer's kernel has not yet acknowledged: none once they are in its socket.
int unacknowledged(const Miner& miner) {
    int bytes = -1;
    return ::ioctl(miner.fd(), SIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

// With no time for a login, a first wait that polls the timer before the line closes the
// connection, and one that polls the line first answers it. Every login is in the
// server's socket before any worker runs, so only the wait's random start decides.
TEST_F(SessionLoopTest, ZeroTimeOutsStillLetAWholeWriteThroughAndCloseASilentMiner) {
    constexpr int MINERS = 30;
    StratumConfig config = test_config();
    config.write_timeout_secs = 0;
    config.login_timeout_secs = 0;
    config.max_connections_per_address = MINERS + 1;
    config.max_connections = MINERS + 1;
    start(config, 0);
    publish(job_template(1, U256{}));
    std::vector<std::unique_ptr<Miner>> miners;
    for (int i = 0; i < MINERS; ++i) {
        miners.push_back(connect());
        ASSERT_TRUE(miners.back()->connected());
        miners.back()->send_line(
            json{{"id", i}, {"method", "login"}, {"params", {{"login", "rig"}, {"pass", "x"}}}}.dump());
    }
    for (const auto& miner : miners) ASSERT_TRUE(wait_until([&] { return unacknowledged(*miner) == 0; }));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });

    int answered = 0;
    for (int i = 0; i < MINERS; ++i) {
        SCOPED_TRACE(i);
        // A reply the socket takes at the first attempt is written even with no time at all.
        if (auto line = miners[i]->read_line()) {
            const json reply = json::parse(*line);
            EXPECT_EQ(reply["id"], i);
            EXPECT_EQ(reply["result"]["job"]["height"], 7001) << *line;
            ++answered;
        } else {
            EXPECT_TRUE(miners[i]->closed());
        }
    }
    RecordProperty("answered", answered);
    EXPECT_GE(answered, 1) << "a login already in the socket is answered when the line is polled first";
    auto silent = connect();
    EXPECT_TRUE(silent->closed());
    EXPECT_TRUE(wait_until([&] {
        return count_logs({"DEBUG", "closing a connection that sent nothing"}) == std::size_t(MINERS - answered + 1);
    })) << all_logs();
    EXPECT_EQ(count_logs({"writing to the miner timed out"}), 0u);
}

TEST_F(SessionLoopTest, RefusedConnectionsGetNoByte) {
    StratumConfig config = test_config();
    config.max_connections_per_address = 1;
    start(config);
    auto first = connect();
    ASSERT_TRUE(wait_for_log({"miner connected"}));
    auto second = connect();
    EXPECT_TRUE(second->closed());
    EXPECT_TRUE(wait_for_log({"WARN", "refusing a miner", "peer=127.0.0.1:",
                              "reason=\"max_connections_per_address reached\""}));
    EXPECT_EQ(count_logs({"miner connected"}), 1u);

    // The slot comes back when the first ends.
    first.reset();
    ASSERT_TRUE(wait_for_log({"INFO", "miner disconnected"}));
    auto third = connect();
    EXPECT_EQ(third->call("keepalived", json::object())["error"]["message"], "Unauthenticated");
}

TEST_F(SessionLoopTest, TheEndOfTheTemplateTaskEndsEverySessionQuietly) {
    start();
    publish(job_template(1, U256{}));
    auto logged_in = connect();
    login(*logged_in);
    auto logged_out = connect();
    ASSERT_TRUE(wait_for_log({"miner connected"}));
    ASSERT_TRUE(wait_for_log({"miner logged in"}));
    end_template_task();
    EXPECT_TRUE(logged_in->closed());
    EXPECT_TRUE(logged_out->closed());
    ASSERT_TRUE(wait_for_log({"INFO", "miner disconnected"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(count_logs({"INFO", "miner disconnected"}), 2u);
    EXPECT_EQ(count_logs({"DEBUG", "miner disconnected"}), 0u);
}

TEST_F(SessionLoopTest, ADisconnectRemovesTheSessionsJobsAndReleasesItsSlot) {
    start();
    publish(job_template(1, U256{}));
    {
        auto miner = connect();
        login(*miner);
        EXPECT_EQ(job_store_->read([](const JobStore::State& s) { return s.jobs.size(); }), 1u);
    }
    ASSERT_TRUE(wait_for_log({"INFO", "miner disconnected"}));
    EXPECT_TRUE(job_store_->read([](const JobStore::State& s) { return s.jobs.empty(); }));
    EXPECT_EQ(server_->peer_table.total(), 0u);
}

// Every later getrandom of the calling thread fails with EIO, as on a kernel that cannot
// give randomness; other threads draw as before. False when the filter is refused.
bool fail_getrandom_on_this_thread() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A session that ends by an exception (its job cutting, here, when the system randomness
// fails as its pool refills) still removes its jobs and gives back its peer slot, and
// says so; so does one whose very start throws.
TEST_F(SessionLoopTest, ASessionEndedByAnExceptionRemovesItsJobsAndReleasesItsSlot) {
    StratumConfig config = test_config();
    config.max_connections_per_address = 1;
    start(config, 1);  // every handler runs on the one worker, the thread without randomness
    publish(job_template(1, U256{}));
    auto miner = connect();
    login(*miner);
    std::promise<bool> filtered;
    boost::asio::post(io_, [&] { filtered.set_value(fail_getrandom_on_this_thread()); });
    ASSERT_TRUE(filtered.get_future().get());

    // The pool was filled at the login's job; a block's worth of jobs later it refills.
    std::size_t held = 0;
    bool ended = false;
    for (std::uint64_t serial = 2; !ended && serial <= RandomPool::BLOCK + 2; ++serial) {
        held = job_store_->read([](const JobStore::State& s) { return s.jobs.size(); });
        publish(job_template(serial, U256{}));
        const auto push = miner->read_line();
        ended = !push.has_value();
    }
    ASSERT_TRUE(ended) << all_logs();
    EXPECT_GT(held, 0u) << "the session had jobs when it ended";
    ASSERT_TRUE(wait_for_log({"INFO", "miner disconnected"}));
    EXPECT_EQ(count_logs({"ERROR quorlan_bridge::stratum: the session ended by an error miner=\"rig\" peer=127.0.0.1:",
                          " error=\"getrandom: "}),
              1u)
        << all_logs();
    EXPECT_EQ(count_logs({"miner disconnected", "error="}), 0u) << "no ordinary end was logged";
    EXPECT_TRUE(job_store_->read([](const JobStore::State& s) { return s.jobs.empty() && s.sessions.empty(); }));
    EXPECT_EQ(server_->peer_table.total(), 0u);

    // The address's one slot is free: the next miner is admitted, and its session, which
    // cannot even draw its id, ends the same way.
    auto next = connect();
    EXPECT_TRUE(next->closed());
    EXPECT_TRUE(wait_until([&] { return count_logs({"INFO", "miner disconnected"}) == 2; }));
    EXPECT_EQ(count_logs({"the session ended by an error", "miner=\"\"", "error=\"getrandom: "}), 1u) << all_logs();
    EXPECT_EQ(count_logs({"refusing a miner"}), 0u);
    EXPECT_EQ(server_->peer_table.total(), 0u);
}

TEST_F(SessionLoopTest, AMinerThatStopsReadingIsDroppedAfterTheWriteTimeOut) {
    StratumConfig config = test_config();
    config.write_timeout_secs = 1;
    start(config);
    Miner miner(port_, 4096);
    ASSERT_TRUE(miner.connected());
    // Requests without reading a reply, until the server's replies fill both socket
    // buffers and a write cannot finish.
    ::fcntl(miner.fd(), F_SETFL, ::fcntl(miner.fd(), F_GETFL) | O_NONBLOCK);
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += R"({"id":1,"method":"keepalived","params":{"id":"x"}})" "\n";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool timed_out = false;
    while (!timed_out && std::chrono::steady_clock::now() < until) {
        (void)::send(miner.fd(), batch.data(), batch.size(), MSG_NOSIGNAL);
        timed_out = count_logs({"DEBUG", "miner disconnected", "error=\"writing to the miner timed out\""}) > 0;
        if (!timed_out) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(timed_out) << all_logs().substr(0, 2000);
}

// While a block's submit waits on the node, a template and a keepalive both arrive. The
// submit's reply comes first; then both are handled, one after the other, in either order.
TEST_F(SessionLoopTest, WhatArrivesDuringASubmitIsHandledAfterItsReply) {
    start();
    publish(job_template(1, U256::MAX));  // every share is a block
    auto miner = connect();
    const json result = login(*miner);
    json job = result["job"];
    for (std::uint32_t round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        node_.hold_blocks();
        const json params{{"id", result["id"]},
                          {"job_id", job["job_id"]},
                          {"nonce", nonce_hex(round)},
                          {"result", pow_hex(job, round)}};
        miner->send_line(json{{"id", 10 + round}, {"jsonrpc", "2.0"}, {"method", "submit"}, {"params", params}}.dump());
        ASSERT_TRUE(node_.wait_for_held_blocks(round + 1));  // counted over the whole test
        publish(job_template(2 + round, U256::MAX));
        miner->send_line(json{{"id", 20 + round}, {"method", "keepalived"}, {"params", {{"id", result["id"]}}}}.dump());
        // Long enough for the push and the keepalive to be there before the node answers.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        node_.release_blocks();

        const json reply = miner->read_json();
        EXPECT_EQ(reply["id"], 10 + round) << reply.dump();
        EXPECT_EQ(reply["result"]["status"], "OK");
        bool pushed = false, kept_alive = false;
        for (int i = 0; i < 2; ++i) {
            const json line = miner->read_json();
            if (line.value("method", "") == "job") {
                pushed = true;
                EXPECT_EQ(line["params"]["height"], 7002 + round);
                job = line["params"];
            } else {
                kept_alive = line["id"] == 20 + round && line["result"]["status"] == "KEEPALIVED";
            }
        }
        EXPECT_TRUE(pushed && kept_alive);
    }
}

// Enough connections for each of the shared strands to hold many sessions, within the
// process's descriptor limit.
std::size_t many_connections() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return std::min<std::size_t>(2000, (limit.rlim_cur - 200) / 2);
}

StratumConfig many_miners_config(std::size_t miners) {
    StratumConfig config = test_config();
    config.max_connections = miners + 10;
    config.max_connections_per_address = miners + 10;
    // Miners that only read: no time-out may end them while a slow build serves them all.
    config.login_timeout_secs = 600;
    config.idle_timeout_secs = 600;
    return config;
}

// One miner stops reading; its writes time out and end its session alone, while every
// other session gets every push.
TEST_F(SessionLoopTest, AMinerThatStopsReadingIsDroppedWhileThousandsOfOthersGetTheirJobs) {
    const std::size_t count = many_connections();
    StratumConfig config = many_miners_config(count);
    config.write_timeout_secs = 1;
    start(config);
    publish(job_template(1, U256{}));
    std::vector<std::unique_ptr<Miner>> miners;
    for (std::size_t i = 0; i < count; ++i) {
        miners.push_back(connect());
        ASSERT_TRUE(login(*miners.back()).contains("job")) << "miner " << i;
    }
    Miner stuck(port_, 4096);
    ASSERT_TRUE(login(stuck).contains("job"));
    ::fcntl(stuck.fd(), F_SETFL, ::fcntl(stuck.fd(), F_GETFL) | O_NONBLOCK);
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += R"({"id":1,"method":"keepalived","params":{"id":"x"}})" "\n";

    bool timed_out = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (std::uint64_t serial = 2; !timed_out && std::chrono::steady_clock::now() < until; ++serial) {
        (void)::send(stuck.fd(), batch.data(), batch.size(), MSG_NOSIGNAL);
        publish(job_template(serial, U256{}));
        for (std::size_t i = 0; i < miners.size(); ++i) {
            const json push = miners[i]->read_json();
            ASSERT_EQ(push["params"]["height"], 7000 + serial) << "miner " << i;
        }
        timed_out = count_logs({"DEBUG", "miner disconnected", "error=\"writing to the miner timed out\""}) > 0;
    }
    EXPECT_TRUE(timed_out) << all_logs().substr(0, 2000);
    EXPECT_EQ(count_logs({"DEBUG", "miner disconnected"}), 1u);
}

// Thousands of sessions parked in their wait when the server's context is destroyed: the
// sanitizer builds check that they unwind with nothing leaked and no race.
TEST_F(SessionLoopTest, ThousandsOfParkedSessionsEndWithTheContext) {
    const std::size_t count = many_connections();
    start(many_miners_config(count));
    publish(job_template(1, U256{}));
    std::vector<std::unique_ptr<Miner>> miners;
    for (std::size_t i = 0; i < count; ++i) {
        miners.push_back(connect());
        if (i % 2 == 0) {
            ASSERT_TRUE(login(*miners.back()).contains("job")) << "miner " << i;
        }
    }
    publish(job_template(2, U256{}));
    for (std::size_t i = 0; i < count; i += 2) ASSERT_EQ(miners[i]->read_json()["params"]["height"], 7002);
    EXPECT_TRUE(wait_until([&] { return count_logs({"INFO", "miner connected"}) == count; }));
    // TearDown stops the workers with every session parked; the context's end unwinds them.
}

TEST(LastBlockLockTest, ServesWaitersOneAtATimeInArrivalOrder) {
    boost::asio::io_context io;
    LastBlockLock lock;
    std::vector<int> order;
    auto holder = [&](int n) -> boost::asio::awaitable<void> {
        auto guard = co_await lock.lock();
        order.push_back(n);
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await pause.async_wait(boost::asio::use_awaitable);
        if (!*guard) *guard = 0;
        **guard += 1;
        order.push_back(-n);
    };
    for (int n = 1; n <= 3; ++n) boost::asio::co_spawn(io, holder(n), boost::asio::detached);
    io.run();
    EXPECT_EQ(order, (std::vector<int>{1, -1, 2, -2, 3, -3}));
}

}  // namespace
}  // namespace qb
