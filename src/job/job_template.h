// A usable block template as the stratum side sees it, and the latest-value channel on
// which the template task publishes it to every session.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/u256.h"
#include "job/algorithm.h"
#include "node/records.h"

namespace qb {

// Immutable once built; shared by the watch, the sessions, their jobs and shares in flight.
struct JobTemplate {
    std::shared_ptr<const BlockTemplate> block_template;
    Bytes32 seed_hash{};  // the RandomX key, in the order in which it is held
    U256 network_target;
    U256 share_target;
    std::uint64_t serial = 0;
    Algorithm algorithm = Algorithm::V1;
};

using SharedJobTemplate = std::shared_ptr<const JobTemplate>;

namespace detail {
struct WatchState;
}

// `send` found no receiver left; the value was not replaced and is handed back.
struct NoReceiverLeft {
    SharedJobTemplate value;
    std::string text() const { return "no receiver is left"; }
};

// `changed` found the sender gone.
struct SenderGone {
    std::string text() const { return "the template sender is gone"; }
    bool operator==(const SenderGone&) const = default;
};

class TemplateReceiver;

// Runs a callback after every send and at the sender's end, for as long as it lives. The
// callback runs on the sending thread under the watch's lock: it must be quick (a post,
// say) and must not use the watch. It lets one callback wake a whole group of waiters,
// where `changed` parks one handler per wait.
class TemplateSubscription {
public:
    TemplateSubscription() = default;
    TemplateSubscription(TemplateSubscription&& other) noexcept;
    TemplateSubscription& operator=(TemplateSubscription&& other) noexcept;
    TemplateSubscription(const TemplateSubscription&) = delete;
    TemplateSubscription& operator=(const TemplateSubscription&) = delete;
    // After it returns, the callback is not running and never runs again.
    ~TemplateSubscription();

private:
    friend class TemplateReceiver;
    TemplateSubscription(std::shared_ptr<detail::WatchState> state, std::uint64_t id);
    void cancel();
    std::shared_ptr<detail::WatchState> state_;
    std::uint64_t id_ = 0;
};

class TemplateSender {
public:
    TemplateSender(TemplateSender&&) noexcept = default;
    TemplateSender& operator=(TemplateSender&& other) noexcept;
    TemplateSender(const TemplateSender&) = delete;
    TemplateSender& operator=(const TemplateSender&) = delete;
    // Closing the channel fails every pending and later `changed`.
    ~TemplateSender();

    // Replaces the value and wakes every waiting receiver; never waits.
    std::expected<void, NoReceiverLeft> send(SharedJobTemplate value);

private:
    friend std::pair<TemplateSender, TemplateReceiver> new_template_watch();
    explicit TemplateSender(std::shared_ptr<detail::WatchState> state);
    void close();
    std::shared_ptr<detail::WatchState> state_;
};

// Receivers may wait on different executors and threads; one receiver is used by one task
// at a time.
class TemplateReceiver {
public:
    TemplateReceiver(TemplateReceiver&& other) noexcept;
    TemplateReceiver& operator=(TemplateReceiver&& other) noexcept;
    TemplateReceiver(const TemplateReceiver&) = delete;
    TemplateReceiver& operator=(const TemplateReceiver&) = delete;
    ~TemplateReceiver();

    // A new receiver that has seen what this one has seen.
    TemplateReceiver clone() const;

    // Completes when a value newer than the one last marked seen is there; fails at once
    // when the sender is gone. Supports cancellation (e.g. inside `a || b`).
    boost::asio::awaitable<std::expected<void, SenderGone>> changed();

    // The current value (empty before the first send), now marked as seen. Never waits.
    SharedJobTemplate borrow_and_mark_seen();

    // What `changed` would find without waiting: whether a value newer than the one last
    // marked seen is there, or the failure when the sender is gone.
    std::expected<bool, SenderGone> has_changed() const;

    // `on_change` runs after every later send and at the sender's end (see
    // TemplateSubscription); a sender already gone runs it once, at once.
    TemplateSubscription subscribe(std::function<void()> on_change) const;

private:
    friend std::pair<TemplateSender, TemplateReceiver> new_template_watch();
    TemplateReceiver(std::shared_ptr<detail::WatchState> state, std::uint64_t seen_version);
    void release();
    std::shared_ptr<detail::WatchState> state_;
    std::uint64_t seen_version_ = 0;
};

// The sender and a first receiver, the value empty.
std::pair<TemplateSender, TemplateReceiver> new_template_watch();

}  // namespace qb
