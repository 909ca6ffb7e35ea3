// A mutex for sections held well under a microsecond that many threads take at once, as
// when every session cuts its job at a new template: a taker that finds it held spins a
// little first, since sleeping and being woken costs far more than the wait.
#pragma once

#include <mutex>

#include <immintrin.h>

namespace qb {

class BriefMutex {
public:
    void lock() {
        for (int i = 0; i < SPINS; ++i) {
            if (mutex_.try_lock()) return;
            _mm_pause();
        }
        mutex_.lock();
    }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

private:
    static constexpr int SPINS = 64;
    std::mutex mutex_;
};

}  // namespace qb
