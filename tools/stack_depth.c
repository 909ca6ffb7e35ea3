// How deep each thread of a process reaches into its stack, measured from outside the
// program: a library preloaded into it paints every new thread's stack with a pattern
// before the thread's own code runs, and at the thread's end (and for those still alive,
// at the process's end) finds the deepest byte no longer painted.
//
//   cc -O2 -shared -fPIC -fno-builtin -o /tmp/stack_depth.so tools/stack_depth.c -ldl
//   STACK_DEPTH_LOG=/tmp/depths.txt LD_PRELOAD=/tmp/stack_depth.so build/bin/quorlan-bridge ...
//
// Under a sanitizer, preload its runtime first and this library after it
// (LD_PRELOAD=libasan.so.8:/tmp/stack_depth.so): the sanitizer's pthread_create then calls
// this one, which calls the C library's.
//
// STACK_DEPTH_PROGRAM=quorlan-bridge limits it to the program of that name, when the
// preload reaches every process a test starts. Or, for the end-to-end tests, point
// QUORLAN_BRIDGE_BIN at a script that sets both variables and execs the bridge (and set
// RXHASH_BIN, which is otherwise looked for beside it).
//
// One line per thread is appended to STACK_DEPTH_LOG (standard error without it):
//   pid=<pid> thread=<name> stack=<bytes> used=<bytes> frames=<bytes>
// `stack` is the thread's whole stack as the C library made it, `used` how much of it was
// reached from its top (the thread's descriptor and static TLS, which the C library keeps
// there, included), `frames` how much of it lies below the thread's first frame. The main
// thread is painted for its first 4 MiB below the library's start-up; its `stack` is 0.
// A thread still alive at the end is measured where it stands. Processes that end by a
// signal (but SIGTERM with STACK_DEPTH_SIGTERM=1) and threads that end by pthread_exit
// are not reported. Written for glibc on x86-64 (4 KiB pages, the descriptor at the top).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define PATTERN 0x5ca1ab1e0ddba11ull
#define MAX_THREADS 4096
#define MAIN_PAINTED (4u << 20)
// Left unpainted at the bottom of each stack, where the guard pages may lie.
#define GUARD_ROOM (8u << 10)

struct painted {
    pthread_t handle;
    uintptr_t low;    // the lowest byte painted
    uintptr_t top;    // the end of the stack block
    uintptr_t entry;  // the stack pointer at the thread's first frame
    int done;         // reported already
};

struct start {
    void* (*routine)(void*);
    void* argument;
    size_t stack_size;  // as the C library is asked for it
    char parent[16];    // the name the thread inherits from the thread that starts it
};

// Kept here rather than on the heap, and taken without a lock: until the thread's own
// code runs, a sanitizer has not registered the thread, and its allocator and locks
// may not be called from it.
static struct painted threads[MAX_THREADS];
static struct start starts[MAX_THREADS];
static int thread_count;
static struct painted main_thread;
static int main_done;
// Only in the program STACK_DEPTH_PROGRAM names (all programs without it): the preload
// reaches every process a test starts.
static int active;

static void paint(uintptr_t low, uintptr_t high) {
    for (volatile uint64_t* word = (volatile uint64_t*)low; (uintptr_t)word < high; ++word) *word = PATTERN;
}

// Paints from `low` up to just under this call's own frame, which lies below its caller's
// locals; returns where the painting ends.
__attribute__((noinline)) static uintptr_t paint_below_here(uintptr_t low) {
    uintptr_t high = ((uintptr_t)__builtin_frame_address(0) - 256) & ~(uintptr_t)7;
    paint(low, high);
    return high;
}

static uintptr_t deepest(uintptr_t low, uintptr_t high) {
    const volatile uint64_t* word = (const volatile uint64_t*)low;
    while ((uintptr_t)word < high && *word == PATTERN) ++word;
    return (uintptr_t)word;
}

// A thread that never named itself (Asio's resolver thread) is told by the name it
// inherited: "unnamed(<name>)".
static void report_named(const struct painted* thread, const struct start* start, const char* name);

static void report(const struct painted* thread, const char* name) {
    uintptr_t reached = deepest(thread->low, thread->entry);
    char line[256];
    int length = snprintf(line, sizeof line, "pid=%d thread=%s stack=%lu used=%lu frames=%lu\n", (int)getpid(), name,
                          thread == &main_thread ? 0ul : (unsigned long)(thread->top - thread->low + GUARD_ROOM),
                          (unsigned long)(thread->top - reached), (unsigned long)(thread->entry - reached));
    const char* path = getenv("STACK_DEPTH_LOG");
    int fd = path ? open(path, O_WRONLY | O_APPEND | O_CREAT, 0644) : 2;
    if (fd < 0) return;
    if (write(fd, line, (size_t)length) < 0) {
    }
    if (path) close(fd);
}

__attribute__((noinline)) static void* painted_start(void* argument) {
    struct start* start = argument;
    struct painted* thread = &threads[start - starts];
    // The C library keeps the thread's descriptor at the top of its stack block, within
    // the block's last page; the block ends on a page.
    uintptr_t top = ((uintptr_t)pthread_self() & ~(uintptr_t)4095) + 4096;
    // Not the bottom itself, where the guard may lie.
    uintptr_t low = top - (start->stack_size & ~(uintptr_t)4095) + GUARD_ROOM;
    thread->handle = pthread_self();
    thread->low = low;
    thread->top = top;
    __atomic_store_n(&thread->entry, paint_below_here(low), __ATOMIC_RELEASE);
    void* result = start->routine(start->argument);
    if (!__atomic_exchange_n(&thread->done, 1, __ATOMIC_ACQ_REL)) {
        char name[32] = "?";
        pthread_getname_np(pthread_self(), name, sizeof name);
        report_named(thread, start, name);
    }
    return result;
}

int pthread_create(pthread_t* handle, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument) {
    static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    if (!real) real = dlsym(RTLD_NEXT, "pthread_create");
    size_t size = 0;
    void* given = NULL;
    pthread_attr_t defaults;
    if (attributes) {
        pthread_attr_getstack(attributes, &given, &size);
        // glibc gives (0 - size) as the address when only the size was set
        if ((uintptr_t)given + size == 0) given = NULL;
    }
    // no size set: the process's default (a sanitizer passes attributes of its own)
    if (size == 0 && pthread_getattr_default_np(&defaults) == 0) {
        pthread_attr_getstacksize(&defaults, &size);
        pthread_attr_destroy(&defaults);
    }
    int slot = active && !given && size > 2 * GUARD_ROOM ? __atomic_fetch_add(&thread_count, 1, __ATOMIC_RELAXED)
                                                        : MAX_THREADS;
    if (slot >= MAX_THREADS) return real(handle, attributes, routine, argument);
    starts[slot] = (struct start){routine, argument, size, ""};
    pthread_getname_np(pthread_self(), starts[slot].parent, sizeof starts[slot].parent);
    return real(handle, attributes, painted_start, &starts[slot]);
}

static void report_named(const struct painted* thread, const struct start* start, const char* name) {
    char label[48];
    if (strcmp(name, start->parent) == 0) {
        snprintf(label, sizeof label, "unnamed(%s)", name);
        name = label;
    }
    report(thread, name);
}

// Every thread still alive, measured where it stands.
static void report_all(void) {
    if (!active) return;
    int count = __atomic_load_n(&thread_count, __ATOMIC_ACQUIRE);
    for (int i = 0; i < count && i < MAX_THREADS; ++i) {
        // one not yet running, or already reported
        if (!__atomic_load_n(&threads[i].entry, __ATOMIC_ACQUIRE)) continue;
        if (__atomic_exchange_n(&threads[i].done, 1, __ATOMIC_ACQ_REL)) continue;
        char name[32] = "?";
        pthread_getname_np(threads[i].handle, name, sizeof name);
        report_named(&threads[i], &starts[i], name);
    }
    if (main_thread.entry && !__atomic_exchange_n(&main_done, 1, __ATOMIC_ACQ_REL)) report(&main_thread, "main");
}

__attribute__((noinline)) static void paint_main(void) {
    // The frames of a call below this one: painted here, reached later by main's.
    volatile char* below = __builtin_alloca(MAIN_PAINTED);
    uintptr_t low = ((uintptr_t)below + 7) & ~(uintptr_t)7;
    paint(low, low + MAIN_PAINTED - 64);
    main_thread = (struct painted){pthread_self(), low, 0, low + MAIN_PAINTED - 64, 0};
    main_thread.top = main_thread.entry;
}

// A process ended by SIGTERM (as a benchmark ends the bridge) reports first, when
// STACK_DEPTH_SIGTERM is set; the bridge itself takes no SIGTERM.
static void terminated(int number) {
    report_all();
    signal(number, SIG_DFL);
    raise(number);
}

__attribute__((constructor)) static void start_up(void) {
    extern char* program_invocation_short_name;
    const char* wanted = getenv("STACK_DEPTH_PROGRAM");
    active = wanted == NULL || strcmp(wanted, program_invocation_short_name) == 0;
    if (active) paint_main();
    if (active && getenv("STACK_DEPTH_SIGTERM")) signal(SIGTERM, terminated);
}

__attribute__((destructor)) static void shut_down(void) { report_all(); }

// The bridge ends with _Exit, which runs no destructor.
void _Exit(int status) {
    report_all();
    static void (*real)(int);
    if (!real) real = (void (*)(int))dlsym(RTLD_NEXT, "_Exit");
    real(status);
    __builtin_unreachable();
}
