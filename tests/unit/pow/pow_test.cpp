// The proof-of-work service: the thread "randomx" with its one machine, driven through
// real handles, with log lines captured.
#include "pow/pow.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "log/log.h"
#include "runtime/runtime.h"
#include "tests/deny_write_execute.h"
#include "tests/unit/address_space.h"

namespace qb {
namespace {

using namespace std::chrono_literals;

// Exercises the proof-of-work service through PowHandle: requests for prepare and hash go to the
// service thread, and the tests watch for results in two ways, the log lines LogLines captures and
// the replies delivered through promises or coroutines. Replies are compared with values from
// machines built directly with new_cache and new_vm, so the service must reproduce them exactly.
// Order matters throughout: a hash queued behind other requests acts as a barrier, since its reply
// comes only after they have been served. Failure cases run in death-test children with a lowered
// address-space limit, and the last test checks the fallback from compiled to interpreted RandomX.
Bytes32 key_of(std::uint8_t first) {
    Bytes32 key{};
    key[0] = first;
    key[31] = 0x5a;
    return key;
}

HeaderBlob header_with_nonce(std::uint32_t nonce) {
    HeaderBlob header;
    // A fixed pattern (byte i holds i*7 mod 256, so byte 40 holds 24) makes headers with equal
    // nonces equal, and headers with different nonces differ only where set_nonce writes.
    for (std::size_t i = 0; i < header.bytes.size(); ++i) header.bytes[i] = static_cast<std::uint8_t>(i * 7);
    header.set_nonce(nonce);
    return header;
}

// Collects the pow log lines the service writes.
class LogLines {
public:
    LogLines() {
        // Debug level lets every pow line reach lines_. The sink may run on the service thread
        // while the test calls take, hence the mutex.
        log::install(log::Settings{
            .filter = *log::parse_filter("debug"),
            .color = false,
            .stream = stderr,
            .sink = [this](std::string_view line) {
                std::lock_guard lock(mutex_);
                lines_.emplace_back(line);
            },
        });
    }
    // Reinstalls settings with an empty filter so that the sink, which captures this, no longer
    // points at the destroyed object.
    ~LogLines() {
        log::Settings quiet;
        quiet.filter = {};
        log::install(std::move(quiet));
    }

    // Returns the lines and clears them, so each check sees only what was logged since the last
    // take or since the fixture was built.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Awaits one hash on the calling thread through the callback form.
PowReply hash_now(const PowHandle& pow, Algorithm algorithm, const Bytes32& key,
                  const HeaderBlob& header) {
    // The promise is captured by reference, which holds because future.get() does not return until
    // the callback has set it.
    std::promise<PowReply> promise;
    auto future = promise.get_future();
    pow.send_hash(algorithm, key, header,
                  PowReplySender([&promise](PowReply reply) { promise.set_value(std::move(reply)); }));
    return future.get();
}

class PowServiceTest : public ::testing::Test {
protected:
    // One service is started for the whole suite and shared by every test, so machines built by
    // earlier tests may still be held; each test therefore uses keys of its own.
    static void SetUpTestSuite() {
        auto started = PowHandle::start();
        ASSERT_TRUE(started.has_value()) << started.error().text();
        pow = new PowHandle(*started);
    }
    static void TearDownTestSuite() {
        delete pow;
        pow = nullptr;
    }
    static PowHandle* pow;
    // Built per test, so each test captures only its own log lines.
    LogLines logs;
};
PowHandle* PowServiceTest::pow = nullptr;

TEST_F(PowServiceTest, PrepareBuildsOnceAndLogsTheBuild) {
    pow->prepare(Algorithm::V1, key_of(1));
    // The second prepare names the pair already held, so it must neither build nor log.
    pow->prepare(Algorithm::V1, key_of(1));
    // A hash behind the prepares tells when both have been served.
    ASSERT_TRUE(hash_now(*pow, Algorithm::V1, key_of(1), header_with_nonce(0)).has_value());

    std::vector<std::string> lines = logs.take();
    ASSERT_EQ(lines.size(), 1u) << "the second prepare for the held pair logs nothing";
    // The key is printed as 64 hex digits: first byte 01 and last byte 5a, as key_of(1) sets them.
    EXPECT_NE(lines[0].find(" INFO quorlan_bridge::pow: built a RandomX light-mode machine "
                            "algorithm=rx/quorlan key=01000000000000000000000000000000000000000000"
                            "0000000000000000005a millis="),
              std::string::npos)
        << lines[0];
}

TEST_F(PowServiceTest, HashForAnotherPairRebuildsSilently) {
    HeaderBlob header = header_with_nonce(7);
    // V1, then V2 with the same key, then V1 again: each change of algorithm forces a rebuild, yet
    // v1_again must equal v1.
    auto v1 = hash_now(*pow, Algorithm::V1, key_of(2), header);
    auto v2 = hash_now(*pow, Algorithm::V2, key_of(2), header);
    auto v1_again = hash_now(*pow, Algorithm::V1, key_of(2), header);
    // The nested conditional prints the error of the first reply that failed; it is evaluated only
    // on failure.
    ASSERT_TRUE(v1 && v2 && v1_again) << (v1 ? v2 ? v1_again.error() : v2.error() : v1.error()).text();
    EXPECT_NE(*v1, *v2) << "the two algorithms give different values";
    EXPECT_EQ(*v1, *v1_again);
    // After the last hash the held pair is V1 with key 2, so this prepare finds it built.
    pow->prepare(Algorithm::V1, key_of(2));
    ASSERT_TRUE(hash_now(*pow, Algorithm::V1, key_of(2), header).has_value());
    EXPECT_TRUE(logs.take().empty()) << "hash requests build without logging; the held pair "
                                        "is not built again";
}

TEST_F(PowServiceTest, ValuesAreTheHashForV1AndTheCommitmentForV2) {
    HeaderBlob header = header_with_nonce(0x01020304);
    // A cache and two machines built here, outside the service, give the reference values.
    auto cache = new_cache(randomx::RandomXFlags::recommended(), key_of(3));
    ASSERT_TRUE(cache.has_value());
    auto v1_vm = new_vm(randomx::RandomXFlags::recommended(), Algorithm::V1, *cache);
    auto v2_vm = new_vm(randomx::RandomXFlags::recommended(), Algorithm::V2, *cache);
    ASSERT_TRUE(v1_vm && v2_vm);
    auto v1_hash = v1_vm->hash(header.bytes);
    auto v2_both = v2_vm->hash_and_commitment(header.bytes);
    ASSERT_TRUE(v1_hash && v2_both);

    auto v1 = hash_now(*pow, Algorithm::V1, key_of(3), header);
    auto v2 = hash_now(*pow, Algorithm::V2, key_of(3), header);
    ASSERT_TRUE(v1 && v2);
    // The V1 reply is compared element by element with the direct hash.
    EXPECT_TRUE(std::equal(v1->begin(), v1->end(), v1_hash->begin()));
    // For V2 the service answers with the commitment, the second of the pair, not the hash.
    EXPECT_EQ(*v2, v2_both->second);
}

TEST_F(PowServiceTest, AbandonedHashIsStillComputed) {
    // Nobody waits for this reply; the machine it builds is kept all the same.
    pow->send_hash(Algorithm::V2, key_of(4), header_with_nonce(1), PowReplySender([](PowReply) {}));
    // Queued behind the abandoned hash: had the service dropped that request or its machine, this
    // prepare would build and log a line.
    pow->prepare(Algorithm::V2, key_of(4));
    ASSERT_TRUE(hash_now(*pow, Algorithm::V2, key_of(4), header_with_nonce(2)).has_value());
    EXPECT_TRUE(logs.take().empty()) << "the prepare found the machine the abandoned hash built";
}

TEST_F(PowServiceTest, APrepareWithAnotherQueuedBehindItIsSkipped) {
    // The thread is held inside a reply until the whole run is queued, as keys that flip
    // queue it while a cache is being built.
    std::promise<void> holding;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // This reply blocks the service thread until release is set, so every request below is queued
    // before any of them is served.
    pow->send_hash(Algorithm::V1, key_of(20), header_with_nonce(0), PowReplySender([&](PowReply) {
                       holding.set_value();
                       released.wait();
                   }));
    holding.get_future().wait();
    const HeaderBlob header = header_with_nonce(5);
    std::promise<PowReply> between;
    // Queue order: prepare 21, hash V2/21, then prepares 22, 21, 22, 21, 22, which makes six
    // prepares with the hash after the first.
    pow->prepare(Algorithm::V1, key_of(21));
    pow->send_hash(Algorithm::V2, key_of(21), header, PowReplySender([&](PowReply reply) {
                       between.set_value(std::move(reply));
                   }));
    // The keys alternate and end on 22, which prints as 16 in hex; only this last prepare is
    // expected to be built and logged.
    for (std::uint8_t key : {22, 21, 22, 21, 22}) pow->prepare(Algorithm::V1, key_of(key));
    release.set_value();
    // Queued after the release, this hash for V1/22 also shows that everything before it has been
    // served.
    ASSERT_TRUE(hash_now(*pow, Algorithm::V1, key_of(22), header).has_value());

    std::vector<std::string> lines = logs.take();
    ASSERT_EQ(lines.size(), 1u) << "only the last of the six prepares is built";
    EXPECT_NE(lines[0].find("built a RandomX light-mode machine algorithm=rx/quorlan key=16"),
              std::string::npos)
        << lines[0];
    // The hash queued between them was computed under its own algorithm and key.
    PowReply value = between.get_future().get();
    ASSERT_TRUE(value.has_value()) << value.error().text();
    // A fresh request for V2/21 must give the same value, so the hash queued between the prepares
    // was served under its own pair.
    EXPECT_EQ(*value, *hash_now(*pow, Algorithm::V2, key_of(21), header));
}

TEST_F(PowServiceTest, ConcurrentCoroutinesAreAllAnsweredWhileThePoolStaysResponsive) {
    // Four worker threads serve 24 askers and one ticker. If each waiting asker held a thread, the
    // pool would stall and the ticker would not fire.
    auto pool = runtime::WorkerPool::start(4);
    ASSERT_TRUE(pool.has_value());
    auto executor = (*pool)->executor();
    const Bytes32 key = key_of(5);
    pow->prepare(Algorithm::V1, key);

    constexpr int kAskers = 24;
    std::atomic<int> ticks = 0;
    std::atomic<bool> done = false;
    auto ticker = boost::asio::co_spawn(
        executor,
        [&]() -> boost::asio::awaitable<void> {
            // The timer re-arms every 5 ms on the same pool, and each expiry counts one tick.
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            while (!done) {
                timer.expires_after(5ms);
                co_await timer.async_wait(boost::asio::use_awaitable);
                ++ticks;
            }
        },
        boost::asio::use_future);

    std::vector<std::future<PowReply>> answers;
    for (int i = 0; i < kAskers; ++i) {
        answers.push_back(boost::asio::co_spawn(
            executor,
            [&, i]() -> boost::asio::awaitable<PowReply> {
                co_return co_await pow->hash(Algorithm::V1, key, header_with_nonce(i));
            },
            boost::asio::use_future));
    }
    // The reference machine is built on the test thread while the askers are still waiting.
    auto cache = new_cache(randomx::RandomXFlags::recommended(), key);
    ASSERT_TRUE(cache.has_value());
    auto vm = new_vm(randomx::RandomXFlags::recommended(), Algorithm::V1, *cache);
    ASSERT_TRUE(vm.has_value());
    for (int i = 0; i < kAskers; ++i) {
        PowReply reply = answers[i].get();
        ASSERT_TRUE(reply.has_value()) << reply.error().text();
        // Asker i hashed the header with nonce i, so each reply is checked against its own
        // reference value.
        EXPECT_EQ(*reply, *checked_hash(*vm, header_with_nonce(i).bytes)) << "asker " << i;
    }
    // Stops the ticker after its current wait; ticker.get() then waits for the coroutine to finish
    // and rethrows anything it threw.
    done = true;
    ticker.get();
    EXPECT_GT(ticks.load(), 0) << "timers on the pool kept firing while hashes were computed";
}

// An operation created now and started later hashes what it was given, whatever the
// caller's variables (and the handle it was called on) hold by then.
TEST_F(PowServiceTest, HashTakesItsArgumentsWhenCalledNotWhenStarted) {
    boost::asio::io_context io;
    Bytes32 key = key_of(7);
    HeaderBlob header = header_with_nonce(9);
    const Bytes32 given_key = key;
    const HeaderBlob given_header = header;
    // A copy of the suite handle, so reset destroys only this copy.
    auto handle = std::make_unique<PowHandle>(*pow);
    // The operation is created here but not started; the key, the header and the handle all change
    // or go away before it runs.
    boost::asio::awaitable<PowReply> pending = handle->hash(Algorithm::V1, key, header);
    handle.reset();
    key = key_of(8);
    header = header_with_nonce(10);

    // io_context runs on this thread, and run returns once the single coroutine has completed.
    auto future = boost::asio::co_spawn(io, std::move(pending), boost::asio::use_future);
    io.run();
    PowReply reply = future.get();
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    // The reply must match the key and header given at the call, not the values the variables hold
    // now.
    EXPECT_EQ(*reply, *hash_now(*pow, Algorithm::V1, given_key, given_header));
}

TEST(PowServiceLifetime, QueuedRequestsAreServedAfterTheLastHandleIsDropped) {
    auto started = PowHandle::start();
    ASSERT_TRUE(started.has_value());
    std::promise<PowReply> promise;
    auto future = promise.get_future();
    {
        // The only handle is destroyed at the end of this block while its two requests are still
        // queued.
        PowHandle pow = std::move(*started);
        pow.prepare(Algorithm::V1, key_of(6));
        pow.send_hash(Algorithm::V1, key_of(6), header_with_nonce(3),
                      PowReplySender([&](PowReply reply) { promise.set_value(std::move(reply)); }));
    }
    // The 60 s bound turns a dropped request into a failure instead of a hang.
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(future.get().has_value());
}

// Leaves too little address space for another 256 MiB cache; gives the limit it replaced.
rlimit leave_no_room_for_a_cache() { return address_space::leave(64u << 20); }

TEST(PowServiceFailures, FailedBuildLogsOnceAndTheNextRequestRetries) {
    SKIP_WHERE_A_LIMIT_STARVES_THE_SANITIZER();
    // The threadsafe style runs the child as a fresh run of the test binary rather than a bare
    // fork, since this process may already have threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child starts the service before lowering the limit, so only the build fails. The
    // expected output holds one ERROR line, from the prepare, then the hash's own failed retry,
    // which logs nothing. Exit codes 3 and 4 mark a failed start and an unexpected success.
    EXPECT_EXIT(
        {
            auto started = PowHandle::start();
            if (!started) std::exit(3);
            leave_no_room_for_a_cache();
            log::Settings settings;
            settings.filter = *log::parse_filter("info");
            settings.color = false;
            settings.stream = stderr;
            log::install(std::move(settings));
            started->prepare(Algorithm::V1, key_of(7));
            PowReply reply = hash_now(*started, Algorithm::V1, key_of(7), header_with_nonce(0));
            if (reply) std::exit(4);
            std::fprintf(stderr, "hash answered: %s\n", reply.error().text().c_str());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "ERROR quorlan_bridge::pow: could not build a RandomX machine error=RandomX failed: "
        "Problem creating the RandomX object: Could not allocate cache\n"
        "hash answered: RandomX failed: Problem creating the RandomX object: Could not allocate "
        "cache");
}

TEST(PowServiceFailures, EveryFailedBuildIsToldToTheStarter) {
    SKIP_WHERE_A_LIMIT_STARVES_THE_SANITIZER();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The failed prepare for V2/30 and the failed hash for V1/31 must each be told once, giving
    // two "told" lines. The hash after the limit is restored succeeds, and its reply comes only
    // after both failures were told, so the list is complete when printed. Exit codes 3, 4 and 5
    // mark a failed start, an unexpected success and a failed retry.
    EXPECT_EXIT(
        {
            std::mutex mutex;
            std::vector<std::string> told;
            auto started = PowHandle::start([&](const PowError& error) {
                std::lock_guard lock(mutex);
                told.push_back(error.text());
            });
            if (!started) std::exit(3);
            const rlimit room = leave_no_room_for_a_cache();
            started->prepare(Algorithm::V2, key_of(30));
            PowReply reply = hash_now(*started, Algorithm::V1, key_of(31), header_with_nonce(0));
            if (reply) std::exit(4);
            std::fprintf(stderr, "hash answered: %s\n", reply.error().text().c_str());
            // With room again, the next build is no failure. Its answer comes after the
            // thread has told of the failures before it.
            setrlimit(RLIMIT_AS, &room);
            if (!hash_now(*started, Algorithm::V1, key_of(31), header_with_nonce(0))) std::exit(5);
            std::lock_guard lock(mutex);
            for (const std::string& text : told) std::fprintf(stderr, "told: %s\n", text.c_str());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^hash answered: RandomX failed: Problem creating the RandomX object: Could not allocate "
        "cache\n"
        "told: RandomX failed: Problem creating the RandomX object: Could not allocate cache\n"
        "told: RandomX failed: Problem creating the RandomX object: Could not allocate cache\n$");
}

// Whether this process may map memory both writable and executable, asked of the system
// itself rather than of the engine's own probe.
bool system_allows_write_execute() {
    // Maps one 4096-byte page that is readable, writable and executable. A failure means the
    // system refuses such memory; on success the page is unmapped at once.
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return false;
    munmap(page, 4096);
    return true;
}

TEST(PowServiceFlags, CompiledWhereTheSystemAllowsExecutableMemoryAndInterpretedWhereItRefuses) {
    if (!system_allows_write_execute()) GTEST_SKIP() << "this system refuses memory that is writable and executable";
    std::vector<std::string> lines;
    log::install(log::Settings{.filter = *log::parse_filter("info"), .color = false, .stream = stderr,
                               .sink = [&](std::string_view line) { lines.emplace_back(line); }});
    // Here such memory is allowed, so the JIT flag is set and nothing is logged.
    EXPECT_TRUE(service_flags().has(FLAG_JIT));
    EXPECT_EQ(lines, std::vector<std::string>{});
    // Default settings replace the sink that captures the local lines before it goes out of scope.
    log::install(log::Settings{});

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child installs a filter that denies writable-and-executable mappings. It then expects
    // the WARN line and "compiled: no"; the doubled backslashes escape the parentheses for the
    // regex.
    EXPECT_EXIT(
        {
            if (install_deny_write_execute_filter() != 0) std::exit(3);
            log::install(log::Settings{.filter = *log::parse_filter("info"), .color = false, .stream = stderr, .sink = {}});
            std::fprintf(stderr, "compiled: %s\n", service_flags().has(FLAG_JIT) ? "yes" : "no");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "WARN quorlan_bridge::pow: the system refuses memory that is writable and executable, so RandomX "
        "runs interpreted: the same values, several times slower. Under systemd, MemoryDenyWriteExecute=yes "
        "in the unit refuses it error=\"Operation not permitted \\(os error 1\\)\"\n"
        "compiled: no\n$");
}

}  // namespace
}  // namespace qb
