// Memory for the engine's large buffers: 64-byte aligned heap memory, huge-page
// mappings, and the anonymous page mappings that hold generated code.
#pragma once

#include <cstddef>

namespace randomx {

// Heap memory aligned to `alignment` bytes. A failure throws std::bad_alloc.
template <std::size_t alignment>
struct AlignedAllocator {
    static void* alloc_memory(std::size_t count);
    static void free_memory(void* ptr, std::size_t count);
};

// Huge-page mappings. A failure throws std::bad_alloc.
struct LargePageAllocator {
    static void* alloc_memory(std::size_t count);
    static void free_memory(void* ptr, std::size_t count);
};

// Anonymous private read-write mapping; null when it cannot be made.
void* alloc_memory_pages(std::size_t bytes);
// The same with huge pages, populated at once; null when it cannot be made.
void* alloc_large_pages(std::size_t bytes);
// Unmaps; a null pointer is ignored.
void free_memory_pages(void* ptr, std::size_t bytes);

// Protection changes. They report whether the system accepted the change (the code
// generator throws when it did not).
bool set_pages_rw(void* ptr, std::size_t bytes);
bool set_pages_rx(void* ptr, std::size_t bytes);
bool set_pages_rwx(void* ptr, std::size_t bytes);

// Whether this process may hold memory writable and executable at once, as compiled
// machines without FLAG_SECURE do: 0, or the errno of the system's refusal (EPERM under
// systemd's MemoryDenyWriteExecute=yes). Maps a page read-write, makes it
// read-write-execute, unmaps it. A page that cannot be mapped at all gives 0: that says
// nothing about execution, and the next build reports the shortage itself.
int executable_pages_refused();

}  // namespace randomx
