// The lookups of host names that the calls share. This program's getaddrinfo stands in
// for the C library's for one name: each lookup of it waits until the test lets it end,
// then fails or gives 127.0.0.1 as the test says. Every other name goes to the C library.
// The tests run each call's loop themselves, so that a call resumes only when they say.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <expected>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "node/http_client.h"
#include "scripted_server.h"

namespace {

constexpr const char* SCRIPTED_HOST = "scripted.invalid";

// What the lookups of SCRIPTED_HOST do; shared with the resolver's threads.
struct Script {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;           // lookups begun
    int released = 0;          // lookups let end, in the order they began
    std::vector<bool> failing;  // by the lookup's number: it fails as a resolver that timed out
};

Script& script() {
    static Script instance;
    return instance;
}

}  // namespace

extern "C" int getaddrinfo(const char* name, const char* service, const addrinfo* hints,
                           addrinfo** results) {
    using Function = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto next = reinterpret_cast<Function>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    if (name == nullptr || std::strcmp(name, SCRIPTED_HOST) != 0)
        return next(name, service, hints, results);
    Script& s = script();
    std::unique_lock lock(s.mutex);
    const int number = s.started++;
    s.changed.notify_all();
    s.changed.wait(lock, [&] { return s.released > number; });
    const bool fails = number < static_cast<int>(s.failing.size()) && s.failing[number];
    lock.unlock();
    return fails ? EAI_AGAIN : next("127.0.0.1", service, hints, results);
}

namespace qb {
namespace {

namespace asio = boost::asio;
using Outcome = std::expected<HttpReply, HttpError>;

// The script for one test: lookups numbered from 0, those in `failing` to fail. Every
// lookup is let end when the test ends, so that no resolver's thread stays blocked.
class ScriptedLookups {
public:
    explicit ScriptedLookups(std::vector<bool> failing) {
        std::lock_guard lock(script().mutex);
        script().started = 0;
        script().released = 0;
        script().failing = std::move(failing);
    }
    ~ScriptedLookups() { release(INT_MAX); }

    // Lets the lookups numbered below `count` end.
    void release(int count) {
        std::lock_guard lock(script().mutex);
        script().released = count;
        script().changed.notify_all();
    }
    int started() {
        std::lock_guard lock(script().mutex);
        return script().started;
    }
};

// Runs `context` one handler at a time until `done` holds or nothing is left to run.
template <class Done>
void run_until(asio::io_context& context, Done done) {
    context.restart();  // a loop that ran out of work before stays stopped until then
    while (!done() && context.run_one() > 0) {
    }
}

bool ready(const std::future<Outcome>& call) {
    return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

std::future<Outcome> start_call(asio::io_context& context, HttpClient& client, const std::string& url) {
    return asio::co_spawn(context, client.post_json(url, R"({"id":0})", std::nullopt), asio::use_future);
}

// A lookup that has ended is never joined, even while a call that waited for it still
// holds it (that call's loop has not run since the answer came). The answer here is a
// failure, which must not stick to the name: the next call asks afresh and reaches the node.
TEST(NameLookups, ACallAfterALookupEndedAsksAfresh) {
    testing::ScriptedServer node(
        [](const testing::SeenRequest&) { return testing::json_reply(R"({"result":1})"); });
    const std::string url = fmt::format("http://{}:{}/", SCRIPTED_HOST, node.port());
    asio::io_context first;
    asio::io_context second;
    HttpClient client(30, ProxySettings{});
    ScriptedLookups lookups({true, false});

    // One call starts the lookup on the first loop, one on the second waits for it too.
    auto starter = start_call(first, client, url);
    run_until(first, [&] { return client.lookup_waiters() == 1; });
    auto joiner = start_call(second, client, url);
    run_until(second, [&] { return client.lookup_waiters() == 2; });
    ASSERT_EQ(client.lookup_waiters(), 2u);

    // The lookup fails; the first call takes that answer, the second is not run yet.
    lookups.release(1);
    run_until(first, [&] { return ready(starter); });
    const Outcome failed = starter.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, HttpError::Kind::Connect);
    EXPECT_EQ(lookups.started(), 1);

    // The next call on the first loop gets the name's new answer and reaches the node.
    lookups.release(2);
    auto next = start_call(first, client, url);
    run_until(first, [&] { return ready(next); });
    const Outcome answered = next.get();
    ASSERT_TRUE(answered) << answered.error().cause;
    EXPECT_EQ(answered->status, 200u);
    EXPECT_EQ(lookups.started(), 2);
    EXPECT_EQ(node.requests().size(), 1u);

    // The call that waited for the failed lookup has its answer.
    second.restart();
    second.run();
    const Outcome joined = joiner.get();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().cause, failed.error().cause);
}

// Calls whose deadline passes while the lookup goes on stop waiting for it, and the lookup
// keeps nothing of them: a name that never answers holds no more for every call that tried.
TEST(NameLookups, ACallWhoseDeadlinePassesLeavesTheLookup) {
    asio::io_context context;
    HttpClient client(1, ProxySettings{});
    ScriptedLookups lookups({true});
    const std::string url = fmt::format("http://{}:18732/", SCRIPTED_HOST);

    std::vector<std::future<Outcome>> calls;
    for (int call = 0; call < 3; ++call) calls.push_back(start_call(context, client, url));
    run_until(context, [&] { return std::ranges::all_of(calls, ready); });
    EXPECT_EQ(client.lookup_waiters(), 0u);
    for (auto& call : calls) {
        const Outcome reply = call.get();
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, HttpError::Kind::Timeout);
        EXPECT_EQ(reply.error().cause, "operation timed out");
    }

    // The one lookup the three shared ends with no one waiting for it.
    lookups.release(1);
    context.restart();
    context.run();
    EXPECT_EQ(lookups.started(), 1);
    EXPECT_EQ(client.lookup_waiters(), 0u);
}

}  // namespace
}  // namespace qb
