#include "stratum/poison_mutex.h"

#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "stratum/peer_table.h"

namespace qb {
namespace {

TEST(PoisonMutex, PeerTableTextAfterAHolderThrew) {
    PoisonMutex<int> mutex(std::string(PEER_TABLE_POISONED), 0);
    EXPECT_THROW(
        {
            auto value = mutex.lock();
            *value = 1;
            throw std::runtime_error("half-way");
        },
        std::runtime_error);
    EXPECT_TRUE(mutex.poisoned());
    // Another thread fails too, rather than waiting on a mutex nobody releases.
    std::string seen;
    std::thread([&] {
        try {
            mutex.lock();
        } catch (const PoisonedLock& poisoned) {
            seen = poisoned.what();
        }
    }).join();
    EXPECT_EQ(seen, "peer table lock is never poisoned");
}

// A lock taken and released inside a destructor that runs during unwinding did not fail:
// it must not poison the mutex.
struct LocksWhileUnwinding {
    PoisonMutex<int>& mutex;
    ~LocksWhileUnwinding() { *mutex.lock() += 1; }
};

TEST(PoisonMutex, CleanReleaseDuringUnwindingDoesNotPoison) {
    PoisonMutex<int> mutex("poisoned", 0);
    try {
        LocksWhileUnwinding cleanup{mutex};
        throw std::runtime_error("unrelated");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(mutex.poisoned());
    EXPECT_EQ(*mutex.lock(), 1);
}

}  // namespace
}  // namespace qb
