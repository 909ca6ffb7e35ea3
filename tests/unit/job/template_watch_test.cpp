// The template watch: a latest-value channel from the template task to every session.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "job/job_template.h"

namespace qb {
namespace {

namespace asio = boost::asio;

// Only the serial is set; it tells which send a receiver has read.
SharedJobTemplate job(std::uint64_t serial) {
    auto t = std::make_shared<JobTemplate>();
    t->serial = serial;
    return t;
}

// Runs what is ready; a context that ran out of work stops and must be restarted.
void run_ready(asio::io_context& ctx) {
    // poll() does nothing on a stopped context, and a context stops when it runs out of work, so
    // restart() comes first.
    ctx.restart();
    ctx.poll();
}

// One `changed` wait spawned on a single-threaded context; poll() runs what is ready, so
// "still waiting" is checked without any timing.
struct PendingChange {
    // The result stays empty while the wait is pending and is filled when changed() completes,
    // with success or SenderGone.
    std::optional<std::expected<void, SenderGone>> result;

    // The coroutine captures this and the receiver by reference, so both must outlive the
    // context's work; co_spawn only queues it, and it runs at the next poll.
    void start(asio::io_context& ctx, TemplateReceiver& receiver) {
        asio::co_spawn(
            ctx, [this, &receiver]() -> asio::awaitable<void> { result = co_await receiver.changed(); },
            asio::detached);
    }
};

TEST(TemplateWatch, FirstSendIsAChangeAndTheNextWaitWaits) {
    asio::io_context ctx;
    auto [sender, receiver] = new_template_watch();
    // Before any send the current value is null.
    EXPECT_EQ(receiver.borrow_and_mark_seen(), nullptr);

    PendingChange first;
    first.start(ctx, receiver);
    run_ready(ctx);
    // On a fresh watch, changed() waits for the first send.
    EXPECT_FALSE(first.result.has_value());

    const SharedJobTemplate one = job(1);
    ASSERT_TRUE(sender.send(one).has_value());
    run_ready(ctx);
    ASSERT_TRUE(first.result.has_value());
    EXPECT_TRUE(first.result->has_value());
    // borrow_and_mark_seen returns the current value and marks it seen, so the next changed()
    // waits for a later send.
    EXPECT_EQ(receiver.borrow_and_mark_seen(), one);

    PendingChange second;
    second.start(ctx, receiver);
    run_ready(ctx);
    EXPECT_FALSE(second.result.has_value());
    ASSERT_TRUE(sender.send(job(2)).has_value());
    run_ready(ctx);
    ASSERT_TRUE(second.result.has_value());
    EXPECT_EQ(receiver.borrow_and_mark_seen()->serial, 2u);
}

// Only the latest value is kept, so two sends before a wait give a single change showing serial 2.
TEST(TemplateWatch, TwoSendsBeforeLookingAreOneChange) {
    asio::io_context ctx;
    auto [sender, receiver] = new_template_watch();
    ASSERT_TRUE(sender.send(job(1)).has_value());
    ASSERT_TRUE(sender.send(job(2)).has_value());

    PendingChange change;
    change.start(ctx, receiver);
    run_ready(ctx);
    ASSERT_TRUE(change.result.has_value());
    EXPECT_EQ(receiver.borrow_and_mark_seen()->serial, 2u);

    PendingChange next;
    next.start(ctx, receiver);
    run_ready(ctx);
    EXPECT_FALSE(next.result.has_value());  // the first send is not reported on its own
    // This send completes the waiting coroutine, so it is not left suspended when the test ends.
    ASSERT_TRUE(sender.send(job(3)).has_value());
    run_ready(ctx);
}

TEST(TemplateWatch, DroppingTheSenderFailsPendingAndLaterWaits) {
    asio::io_context ctx;
    auto watch = new_template_watch();
    // Holding the sender in an optional lets the test destroy it at a chosen point with reset().
    std::optional<TemplateSender> sender(std::move(watch.first));
    TemplateReceiver receiver = std::move(watch.second);
    TemplateReceiver other = receiver.clone();
    ASSERT_TRUE(sender->send(job(1)).has_value());
    // Both receivers mark the value seen, so their waits pend rather than return at once.
    receiver.borrow_and_mark_seen();
    other.borrow_and_mark_seen();

    PendingChange pending_a, pending_b;
    pending_a.start(ctx, receiver);
    pending_b.start(ctx, other);
    run_ready(ctx);
    EXPECT_FALSE(pending_a.result.has_value());

    // Destroying the sender completes the pending waits on the receiver and on its clone.
    sender.reset();
    run_ready(ctx);
    ASSERT_TRUE(pending_a.result.has_value() && pending_b.result.has_value());
    EXPECT_EQ(*pending_a.result, std::unexpected(SenderGone{}));
    EXPECT_EQ(*pending_b.result, std::unexpected(SenderGone{}));

    // Even an unseen value does not hide the sender's end.
    PendingChange later;
    later.start(ctx, receiver);
    run_ready(ctx);
    ASSERT_TRUE(later.result.has_value());
    EXPECT_EQ(*later.result, std::unexpected(SenderGone{}));
    EXPECT_EQ(receiver.borrow_and_mark_seen()->serial, 1u);  // the last value stays readable
}

// The non-waiting check agrees with `changed`, and a subscription runs after every send
// and at the sender's end, until it is dropped.
TEST(TemplateWatch, HasChangedAndSubscriptionsFollowSendsAndTheSendersEnd) {
    auto watch = new_template_watch();
    std::optional<TemplateSender> sender(std::move(watch.first));
    TemplateReceiver receiver = std::move(watch.second);
    int calls = 0, dropped_calls = 0;
    const TemplateSubscription subscription = receiver.subscribe([&] { ++calls; });
    std::optional<TemplateSubscription> dropped(receiver.subscribe([&] { ++dropped_calls; }));
    // has_changed is false before any send, and becomes SenderGone once the sender is destroyed.
    EXPECT_EQ(receiver.has_changed(), false);

    ASSERT_TRUE(sender->send(job(1)).has_value());
    ASSERT_TRUE(sender->send(job(2)).has_value());
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(dropped_calls, 2);
    EXPECT_EQ(receiver.has_changed(), true);
    EXPECT_EQ(receiver.clone().has_changed(), true);  // a clone has seen what its origin has
    EXPECT_EQ(receiver.borrow_and_mark_seen()->serial, 2u);
    EXPECT_EQ(receiver.has_changed(), false);

    // The second subscription is dropped before the sender, so it misses the end notice and stays
    // at 2.
    dropped.reset();
    sender.reset();
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(dropped_calls, 2);
    EXPECT_EQ(receiver.has_changed(), std::unexpected(SenderGone{}));

    int late_calls = 0;
    const TemplateSubscription late = receiver.subscribe([&] { ++late_calls; });
    EXPECT_EQ(late_calls, 1) << "a subscription after the sender's end learns of it at once";
}

// Sending fails once every live receiver is gone, including clones; the value is returned in the
// error.
TEST(TemplateWatch, SendFailsWhenNoReceiverIsLeft) {
    auto [sender, receiver] = new_template_watch();
    {
        TemplateReceiver moved = std::move(receiver);
        TemplateReceiver clone = moved.clone();
        // While the moved-to receiver and its clone exist, the send succeeds; the moved-from
        // receiver at the outer scope does not keep the watch open.
        ASSERT_TRUE(sender.send(job(1)).has_value());
    }
    const SharedJobTemplate two = job(2);
    const auto sent = sender.send(two);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().value, two);  // handed back, not stored
}

// A clone starts with its source's seen state, not with the current value marked seen.
TEST(TemplateWatch, CloneStartsFromWhatItsSourceHasSeen) {
    asio::io_context ctx;
    auto [sender, server_receiver] = new_template_watch();
    ASSERT_TRUE(sender.send(job(1)).has_value());

    // The server's receiver never marks anything, so a session's clone sees the value as new.
    TemplateReceiver session = server_receiver.clone();
    PendingChange fresh;
    fresh.start(ctx, session);
    run_ready(ctx);
    ASSERT_TRUE(fresh.result.has_value());
    EXPECT_EQ(session.borrow_and_mark_seen()->serial, 1u);

    // A clone of a receiver that has seen the value waits for the next one.
    TemplateReceiver second = session.clone();
    PendingChange waiting;
    waiting.start(ctx, second);
    run_ready(ctx);
    EXPECT_FALSE(waiting.result.has_value());
    ASSERT_TRUE(sender.send(job(2)).has_value());
    run_ready(ctx);
    EXPECT_TRUE(waiting.result.has_value());
}

// When changed() loses an || race against a zero-second timer, its wait is withdrawn, so the later
// send must not wake it.
TEST(TemplateWatch, AWaitLosingASelectIsWithdrawn) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context ctx;
    auto [sender, receiver] = new_template_watch();
    std::optional<std::size_t> winner;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(std::chrono::seconds(0));
            auto result = co_await (receiver.changed() || timer.async_wait(asio::use_awaitable));
            // Index 1 of the variant is the timer.
            winner = result.index();
        },
        asio::detached);
    ctx.run_for(std::chrono::seconds(10));  // returns at once unless the select hangs
    ASSERT_TRUE(winner.has_value());
    EXPECT_EQ(*winner, 1u);
    EXPECT_TRUE(sender.send(job(1)).has_value());  // no withdrawn waiter is woken
    ctx.restart();
    // poll() returns the number of handlers it ran; zero means the send left no stray wakeup.
    EXPECT_EQ(ctx.poll(), 0u);
}

// Twelve receivers wait on three contexts, each run on its own thread; one send from the main
// thread has to wake all of them.
TEST(TemplateWatch, WakesReceiversOnOtherThreads) {
    constexpr int THREADS = 3, RECEIVERS_PER_THREAD = 4;
    auto [sender, receiver] = new_template_watch();
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<TemplateReceiver> receivers;
    std::vector<std::promise<std::uint64_t>> seen(THREADS * RECEIVERS_PER_THREAD);
    std::atomic<int> waiting{0};
    // Clones are made before any thread starts, and the vector is not resized afterwards, so the
    // coroutines can index it.
    for (int i = 0; i < THREADS * RECEIVERS_PER_THREAD; ++i) receivers.push_back(receiver.clone());
    for (int t = 0; t < THREADS; ++t) {
        contexts.push_back(std::make_unique<asio::io_context>());
        for (int r = 0; r < RECEIVERS_PER_THREAD; ++r) {
            const int index = t * RECEIVERS_PER_THREAD + r;
            asio::co_spawn(
                *contexts.back(),
                [&, index]() -> asio::awaitable<void> {
                    // The count rises before changed() is awaited; a wait registered after the
                    // send still completes, because a fresh clone treats the unseen value as new.
                    ++waiting;
                    auto changed = co_await receivers[index].changed();
                    // A SenderGone result records 0, which fails the comparison with 7.
                    seen[index].set_value(changed ? receivers[index].borrow_and_mark_seen()->serial : 0);
                },
                asio::detached);
        }
    }
    std::vector<std::thread> threads;
    // Each run() returns once its four coroutines finish, so the joins below complete.
    for (auto& ctx : contexts) threads.emplace_back([&ctx] { ctx->run(); });
    while (waiting.load() < THREADS * RECEIVERS_PER_THREAD) std::this_thread::yield();

    ASSERT_TRUE(sender.send(job(7)).has_value());
    for (auto& promise : seen) {
        auto future = promise.get_future();
        // The 30-second bound turns a lost wakeup into a failure instead of a hang.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(future.get(), 7u);
    }
    for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace qb
