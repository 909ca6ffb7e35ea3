#include "randomx/allocator.h"

#include <sys/mman.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

namespace randomx {

namespace {

constexpr std::size_t HUGE_PAGE_SIZE = 2 * 1024 * 1024;

}  // namespace

template <std::size_t alignment>
void* AlignedAllocator<alignment>::alloc_memory(std::size_t count) {
    // The cache and the scratchpad are read at random: on transparent huge pages their
    // first touch takes a few hundred page faults instead of tens of thousands, and the
    // reads miss the TLB far less. The hint changes nothing where huge pages are off.
    const bool huge = count >= HUGE_PAGE_SIZE;
    const std::size_t align = huge ? HUGE_PAGE_SIZE : alignment;
    // aligned_alloc wants a multiple of the alignment.
    std::size_t rounded = (count + align - 1) / align * align;
    void* memory = std::aligned_alloc(align, rounded == 0 ? align : rounded);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    if (huge) {
        madvise(memory, rounded, MADV_HUGEPAGE);
    }
    return memory;
}

template <std::size_t alignment>
void AlignedAllocator<alignment>::free_memory(void* ptr, std::size_t) {
    std::free(ptr);
}

template struct AlignedAllocator<64>;

void* LargePageAllocator::alloc_memory(std::size_t count) {
    void* memory = alloc_large_pages(count);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

void LargePageAllocator::free_memory(void* ptr, std::size_t count) {
    free_memory_pages(ptr, count);
}

void* alloc_memory_pages(std::size_t bytes) {
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

void* alloc_large_pages(std::size_t bytes) {
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | MAP_POPULATE, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

void free_memory_pages(void* ptr, std::size_t bytes) {
    if (ptr != nullptr) {
        munmap(ptr, bytes);
    }
}

bool set_pages_rw(void* ptr, std::size_t bytes) {
    return mprotect(ptr, bytes, PROT_READ | PROT_WRITE) == 0;
}

bool set_pages_rx(void* ptr, std::size_t bytes) {
    return mprotect(ptr, bytes, PROT_READ | PROT_EXEC) == 0;
}

bool set_pages_rwx(void* ptr, std::size_t bytes) {
    return mprotect(ptr, bytes, PROT_READ | PROT_WRITE | PROT_EXEC) == 0;
}

int executable_pages_refused() {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* memory = alloc_memory_pages(page);
    if (memory == nullptr) {
        return 0;
    }
    const int refused = set_pages_rwx(memory, page) ? 0 : errno;
    free_memory_pages(memory, page);
    return refused;
}

}  // namespace randomx
