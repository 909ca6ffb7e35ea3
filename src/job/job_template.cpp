/*
 * Implements a latest-value channel: one sender replaces a shared JobTemplate and bumps a version
 * counter, and each receiver compares that counter with the version it last marked seen. The
 * sender, receivers and subscriptions share one WatchState through shared_ptr, and its mutex
 * guards the value, the receiver count, the parked waiters and the subscriber callbacks. A send or
 * the sender's close takes every parked waiter under the lock and wakes them after releasing it,
 * each by a post, while subscriber callbacks run inside the lock. A cancelled waiter removes only
 * its own entry, found by id.
 */
#include "job/job_template.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/brief_mutex.h"

namespace qb {
namespace detail {

// Resumes one waiting receiver on its own executor, never inline.
using WakeHandler = std::move_only_function<void(boost::system::error_code)>;

// Parked receivers by the order they came in. Every session parks one and cancels it at
// each line it reads, so a cancel must find its own without walking all of them.
using Waiters = std::map<std::uint64_t, WakeHandler>;

struct WatchState {
    BriefMutex mutex;
    SharedJobTemplate value;
    // Written under `mutex`; read without it by has_changed, which every session asks at
    // each wait while thousands of them wake at once.
    std::atomic<std::uint64_t> version = 0;
    // Live receivers: new_template_watch starts it at 1, clone adds one and release takes one
    // away; send refuses at zero.
    std::size_t receivers = 0;
    // Atomic because has_changed reads it without the mutex; close clears it under the mutex, so
    // locked readers also see it consistently.
    std::atomic<bool> sender_alive = true;
    // Grows by one per parked wait, so each new id is the largest in the map.
    std::uint64_t next_waiter_id = 0;
    Waiters waiters;
    // Called under `mutex`, so that a subscription's end waits for a call in progress.
    std::map<std::uint64_t, std::function<void()>> subscribers;
    std::uint64_t next_subscriber_id = 0;

    void notify_subscribers() {
        for (auto& [id, on_change] : subscribers) on_change();
    }

    // Takes the map by value so that callers can run it after dropping the mutex; each handler
    // only posts, so no receiver resumes inline.
    static void wake(Waiters waiters, boost::system::error_code ec) {
        for (auto& [id, handler] : waiters) handler(ec);
    }

    // Leaves the map empty: a wait parked after this call waits for the next send or close.
    Waiters take_waiters() {
        Waiters taken;
        taken.swap(waiters);
        return taken;
    }
};

}  // namespace detail

using detail::WatchState;

// The receiver's seen version 0 equals the initial version, so it reports no change until the
// first send.
std::pair<TemplateSender, TemplateReceiver> new_template_watch() {
    auto state = std::make_shared<WatchState>();
    state->receivers = 1;
    return {TemplateSender(state), TemplateReceiver(state, 0)};
}

// ---- sender

TemplateSender::TemplateSender(std::shared_ptr<WatchState> state) : state_(std::move(state)) {}

// Closes this sender's own channel first, so its receivers fail with SenderGone instead of waiting
// forever.
TemplateSender& TemplateSender::operator=(TemplateSender&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

TemplateSender::~TemplateSender() { close(); }

// A null state_ (moved-from or already closed) makes this a no-op, so the destructor after an
// explicit close does nothing twice.
void TemplateSender::close() {
    if (!state_) return;
    detail::Waiters waiters;
    {
        std::lock_guard lock(state_->mutex);
        state_->sender_alive = false;
        waiters = state_->take_waiters();
        state_->notify_subscribers();
    }
    // Waking outside the lock means no handler runs or is destroyed while the mutex is held.
    WatchState::wake(std::move(waiters), {});
    state_.reset();
}

// state_ must be set: there is no null check, unlike close.
std::expected<void, NoReceiverLeft> TemplateSender::send(SharedJobTemplate value) {
    detail::Waiters waiters;
    {
        std::lock_guard lock(state_->mutex);
        // The value is handed back unchanged and the version is not bumped, so no receiver can
        // observe it.
        if (state_->receivers == 0) return std::unexpected(NoReceiverLeft{std::move(value)});
        state_->value = std::move(value);
        // The release pairs with the acquire load in has_changed, which reads without the mutex.
        state_->version.fetch_add(1, std::memory_order_release);
        waiters = state_->take_waiters();
        state_->notify_subscribers();
    }
    WatchState::wake(std::move(waiters), {});
    return {};
}

// ---- receiver

TemplateReceiver::TemplateReceiver(std::shared_ptr<WatchState> state, std::uint64_t seen_version)
    : state_(std::move(state)), seen_version_(seen_version) {}

// Leaves other's state_ null, so its destructor does not decrement the receiver count a second
// time.
TemplateReceiver::TemplateReceiver(TemplateReceiver&& other) noexcept
    : state_(std::move(other.state_)), seen_version_(other.seen_version_) {}

TemplateReceiver& TemplateReceiver::operator=(TemplateReceiver&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        seen_version_ = other.seen_version_;
    }
    return *this;
}

TemplateReceiver::~TemplateReceiver() { release(); }

void TemplateReceiver::release() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
    }
    state_.reset();
}

// The clone inherits seen_version_, so a value this receiver has not yet seen is also unseen by
// the clone.
TemplateReceiver TemplateReceiver::clone() const {
    {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
    }
    return TemplateReceiver(state_, seen_version_);
}

// Version and value are read under one lock, so the version marked seen is exactly that of the
// value returned.
SharedJobTemplate TemplateReceiver::borrow_and_mark_seen() {
    std::lock_guard lock(state_->mutex);
    seen_version_ = state_->version;
    return state_->value;
}

// Checks the sender first, as changed does, so after close this fails even while an unseen value
// is there.
std::expected<bool, SenderGone> TemplateReceiver::has_changed() const {
    if (!state_->sender_alive.load(std::memory_order_acquire)) return std::unexpected(SenderGone{});
    return state_->version.load(std::memory_order_acquire) != seen_version_;
}

// A callback run here because the sender is gone is still registered, but close has already run,
// so it gets no later call.
TemplateSubscription TemplateReceiver::subscribe(std::function<void()> on_change) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->sender_alive) on_change();
    const std::uint64_t id = state_->next_subscriber_id++;
    state_->subscribers.emplace(id, std::move(on_change));
    return TemplateSubscription(state_, id);
}

// ---- subscription

TemplateSubscription::TemplateSubscription(std::shared_ptr<WatchState> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

TemplateSubscription::TemplateSubscription(TemplateSubscription&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {}

TemplateSubscription& TemplateSubscription::operator=(TemplateSubscription&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
        id_ = other.id_;
    }
    return *this;
}

TemplateSubscription::~TemplateSubscription() { cancel(); }

// Taking the callback out under the mutex waits for any call in progress, since callbacks run
// under that mutex.
void TemplateSubscription::cancel() {
    if (!state_) return;
    std::function<void()> removed;
    {
        std::lock_guard lock(state_->mutex);
        auto found = state_->subscribers.find(id_);
        if (found != state_->subscribers.end()) {
            removed = std::move(found->second);
            state_->subscribers.erase(found);
        }
    }
    // Destroyed outside the lock: what it holds may hold the watch.
    removed = nullptr;
    state_.reset();
}

namespace {

// Completes at once when the sender is gone or the version moved past `seen`; otherwise
// parks the handler until the next send or the sender's end. A cancellation removes it.
template <typename Token>
auto async_wait_change(std::shared_ptr<WatchState> state, std::uint64_t seen, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [state = std::move(state), seen](auto handler) {
            // Read before locking; an unconnected slot leaves the wait parked until the next send
            // or close.
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            std::unique_lock lock(state->mutex);
            // The same test as in changed, repeated under the lock so that a send between that
            // check and this one is not missed.
            if (!state->sender_alive || state->version != seen) {
                lock.unlock();
                boost::asio::post(boost::asio::append(std::move(handler), boost::system::error_code{}));
                return;
            }
            const std::uint64_t id = state->next_waiter_id++;
            if (slot.is_connected()) {
                // Holds only a weak_ptr, so a pending cancellation never keeps the state alive. If
                // a send already took the waiter, extract finds nothing and that waiter completes
                // with success instead.
                slot.assign([weak = std::weak_ptr<WatchState>(state), id](boost::asio::cancellation_type) {
                    auto state = weak.lock();
                    if (!state) return;
                    detail::Waiters removed;
                    {
                        std::lock_guard lock(state->mutex);
                        if (auto node = state->waiters.extract(id)) removed.insert(std::move(node));
                    }
                    WatchState::wake(std::move(removed), boost::asio::error::operation_aborted);
                });
            }
            // Ids only grow, so the end is always the right position and the hint makes the insert
            // constant time.
            state->waiters.emplace_hint(state->waiters.end(), id,
                                        [h = std::move(handler)](boost::system::error_code ec) mutable {
                                            boost::asio::post(boost::asio::append(std::move(h), ec));
                                        });
        },
        token);
}

}  // namespace

// changed never updates seen_version_: once a newer value exists, it keeps completing at once
// until borrow_and_mark_seen marks it seen.
boost::asio::awaitable<std::expected<void, SenderGone>> TemplateReceiver::changed() {
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->sender_alive) co_return std::unexpected(SenderGone{});
            if (state_->version != seen_version_) co_return std::expected<void, SenderGone>{};
        }
        // With use_awaitable, an operation_aborted completion is thrown as an exception, so
        // cancellation leaves the loop; a success completion loops back to recheck under the lock.
        co_await async_wait_change(state_, seen_version_, boost::asio::use_awaitable);
    }
}

}  // namespace qb
