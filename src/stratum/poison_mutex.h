// A mutex over a value that remembers when a holder left its scope by an exception.
//
// Such a holder may have left the value half-changed, so every later locker throws
// the owner's fixed text instead of reading it: a broken invariant, not an error value.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/brief_mutex.h"

namespace qb {

struct PoisonedLock : std::logic_error {
    using std::logic_error::logic_error;
};

template <typename T>
class PoisonMutex {
public:
    class Guard {
    public:
        Guard(Guard&&) = default;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_entry_)
                owner_->poisoned_.store(true, std::memory_order_release);
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class PoisonMutex;
        explicit Guard(PoisonMutex& owner)
            : owner_(&owner), lock_(owner.mutex_), uncaught_at_entry_(std::uncaught_exceptions()) {}

        PoisonMutex* owner_;
        std::unique_lock<BriefMutex> lock_;
        int uncaught_at_entry_;
    };

    PoisonMutex(std::string poisoned_text, T value)
        : poisoned_text_(std::move(poisoned_text)), value_(std::move(value)) {}
    PoisonMutex(const PoisonMutex&) = delete;
    PoisonMutex& operator=(const PoisonMutex&) = delete;

    // Throws PoisonedLock with the fixed text once a holder has left by an exception.
    Guard lock() {
        Guard guard(*this);
        if (poisoned_.load(std::memory_order_acquire)) {
            guard.lock_.unlock();
            throw PoisonedLock(poisoned_text_);
        }
        return guard;
    }

    bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

private:
    std::string poisoned_text_;
    BriefMutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace qb
