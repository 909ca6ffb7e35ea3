// For tests of what the bridge does when memory runs out: a lowered address-space limit
// (RLIMIT_AS, what `ulimit -v` sets), set inside a death test's child process so that
// the test program itself keeps its room.
#pragma once

#include <malloc.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdio>

#include <gtest/gtest.h>

#ifdef QB_SANITIZER
#define SKIP_WHERE_A_LIMIT_STARVES_THE_SANITIZER()                                            \
    GTEST_SKIP() << "under -fsanitize=" QB_SANITIZER ", a lowered RLIMIT_AS leaves the "     \
                    "sanitizer's own allocator no room: it aborts before the code under test can fail"
#else
#define SKIP_WHERE_A_LIMIT_STARVES_THE_SANITIZER() static_cast<void>(0)
#endif

namespace qb::address_space {

// Makes every block of 64 KiB or more a mapping of its own, given back to the system
// once freed. glibc otherwise keeps such blocks in its heap once it has seen one freed,
// and room held free there is room that a limit set after it does not take away.
inline void give_back_large_blocks() { mallopt(M_MMAP_THRESHOLD, 64 * 1024); }

// Limits the address space to what the process holds now and `room` bytes more; gives
// the limit it replaced.
inline rlimit leave(std::size_t room) {
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    const rlimit before = limit;
    long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    limit.rlim_cur = static_cast<rlim_t>(pages) * 4096 + room;
    setrlimit(RLIMIT_AS, &limit);
    return before;
}

}  // namespace qb::address_space
