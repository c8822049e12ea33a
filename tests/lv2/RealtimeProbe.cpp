// Counts heap allocations, mutex locks and file calls made by one thread
// while armed, and the heap blocks the whole process holds.
#include "RealtimeProbe.h"

#include <atomic>
#include <cstddef>

#include <cstdarg>
#include <cstdio>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

// Under the address sanitizer its allocator owns malloc: allocations are
// counted through its hooks instead, and the lock interposition stays.
#if defined(__SANITIZE_ADDRESS__)
#define QOBONKEL_PROBE_ASAN 1
// The sanitizer runtime's hook interface (its header is not always installed).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, size_t),
                                                        void (*onFree)(const volatile void*));
#else
#define QOBONKEL_PROBE_ASAN 0
#endif
#if defined(__SANITIZE_THREAD__)
// With this at 0 none of the wrappers below is built, and the sanitizer hooks belong to the other
// branch, so every counter stays at 0. A test that expects a count has to ask Active() first,
// because a zero then proves nothing.
#define QOBONKEL_PROBE_INTERPOSE 0
#else
#define QOBONKEL_PROBE_INTERPOSE 1
#endif

namespace
{
// Per thread, so arming the audio thread does not count what a loader thread does meanwhile. The
// constant initializer lets malloc read it before any constructor has run.
thread_local bool t_armed = false;
// These totals are shared: two threads armed at once add to the same numbers.
std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_locks{0};
std::atomic<uint64_t> g_fileCalls{0};
// Signed because a free can arrive for a block whose allocation was not counted, such as one made
// before the sanitizer hooks were installed. Compare two readings instead of trusting the absolute
// value.
std::atomic<int64_t> g_live{0};

// Runs inside malloc, so it must not allocate or lock. Relaxed order is enough, since the number
// guards no other data.
inline void CountAllocation()
{
    if (t_armed)
        g_allocations.fetch_add(1, std::memory_order_relaxed);
}

inline void CountFileCall()
{
    if (t_armed)
        g_fileCalls.fetch_add(1, std::memory_order_relaxed);
}

#if QOBONKEL_PROBE_ASAN
void OnMalloc(const volatile void*, size_t)
{
    CountAllocation();
    g_live.fetch_add(1, std::memory_order_relaxed);
}
void OnFree(const volatile void* block)
{
    if (block != nullptr)
        g_live.fetch_sub(1, std::memory_order_relaxed);
}
// Installed before main, so plug-ins loaded later are seen too.
const int g_hooks = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
#endif
}  // namespace

namespace RealtimeProbe
{
bool Active()
{
    return QOBONKEL_PROBE_INTERPOSE != 0;
}
bool Armed()
{
    return t_armed;
}
void Arm()
{
    // Only sets the flag: totals from an earlier armed stretch remain until Clear, and calls do
    // not nest, so one Disarm ends any number of Arms.
    t_armed = true;
}
void Disarm()
{
    t_armed = false;
}
uint64_t Allocations()
{
    return g_allocations.load();
}
uint64_t Locks()
{
    return g_locks.load();
}
uint64_t FileCalls()
{
    return g_fileCalls.load();
}
int64_t LiveBlocks()
{
    return g_live.load();
}
// Leaves the live count alone. With 10 blocks held, a reset to 0 would make it read -10 once they
// were freed.
void Clear()
{
    g_allocations = 0;
    g_locks = 0;
    g_fileCalls = 0;
}
}  // namespace RealtimeProbe

#if QOBONKEL_PROBE_INTERPOSE
// C linkage gives these definitions the C library's plain names, which is what lets calls from
// other modules bind to them.
extern "C"
{
#if !QOBONKEL_PROBE_ASAN
// glibc's own entry points, called directly because a dlsym lookup may itself allocate and would
// come straight back into malloc.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

// A failed allocation adds no live block, though its caller has already counted the attempt.
inline void* Counted(void* block)
{
    if (block != nullptr)
        g_live.fetch_add(1, std::memory_order_relaxed);
    return block;
}
void* malloc(size_t size)
{
    CountAllocation();
    return Counted(__libc_malloc(size));
}
void* calloc(size_t count, size_t size)
{
    CountAllocation();
    return Counted(__libc_calloc(count, size));
}
// Every call counts as an allocation, but the live count follows the block. realloc(nullptr, 64)
// adds one; growing a block leaves the count alone even if it moves; size 0 with a null result
// means the block was freed and takes one off. A null result for a nonzero size is a failure that
// keeps the old block, so nothing changes.
void* realloc(void* block, size_t size)
{
    CountAllocation();
    void* moved = __libc_realloc(block, size);
    if (block == nullptr && moved != nullptr)
        g_live.fetch_add(1, std::memory_order_relaxed);
    else if (block != nullptr && size == 0 && moved == nullptr)
        g_live.fetch_sub(1, std::memory_order_relaxed);
    return moved;
}
// Lowers the live count whether or not the thread is armed, and never adds to Allocations. Freeing
// null releases nothing and is not counted.
void free(void* block)
{
    if (block != nullptr)
        g_live.fetch_sub(1, std::memory_order_relaxed);
    __libc_free(block);
}
void* memalign(size_t alignment, size_t size)
{
    CountAllocation();
    return Counted(__libc_memalign(alignment, size));
}
void* aligned_alloc(size_t alignment, size_t size)
{
    CountAllocation();
    return Counted(__libc_memalign(alignment, size));
}
// Reports failure through the return value and leaves *out untouched.
int posix_memalign(void** out, size_t alignment, size_t size)
{
    CountAllocation();
    void* p = Counted(__libc_memalign(alignment, size));
    if (p == nullptr)
        return 12;  // ENOMEM
    *out = p;
    return 0;
}
#endif

// The calls that open or look up a path: each counted, then passed on.
#define QOBONKEL_PROBE_PASS(name, result, params, args)                                   \
    result name params                                                                    \
    {                                                                                     \
        using Real = result(*) params;                                                    \
        static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, #name));               \
        CountFileCall();                                                                  \
        return real args;                                                                 \
    }
// RTLD_NEXT finds the definition after this one, so the wrapper does not call itself; the static
// keeps the pointer after the first call. Counting comes before the real call, so a path that does
// not exist counts too. The 64 variants are separate symbols and need wrappers of their own.
QOBONKEL_PROBE_PASS(fopen, FILE*, (const char* path, const char* mode), (path, mode))
QOBONKEL_PROBE_PASS(fopen64, FILE*, (const char* path, const char* mode), (path, mode))
QOBONKEL_PROBE_PASS(stat, int, (const char* path, struct stat* info), (path, info))
QOBONKEL_PROBE_PASS(lstat, int, (const char* path, struct stat* info), (path, info))
QOBONKEL_PROBE_PASS(stat64, int, (const char* path, struct stat64* info), (path, info))
QOBONKEL_PROBE_PASS(lstat64, int, (const char* path, struct stat64* info), (path, info))
QOBONKEL_PROBE_PASS(opendir, DIR*, (const char* path), (path))
QOBONKEL_PROBE_PASS(access, int, (const char* path, int mode), (path, mode))
#undef QOBONKEL_PROBE_PASS

// open and openat take their mode only with O_CREAT.
#define QOBONKEL_PROBE_OPEN(name, Real, params, args)                                     \
    int name params                                                                       \
    {                                                                                     \
        static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, #name));               \
        CountFileCall();                                                                  \
        mode_t mode = 0;                                                                  \
        if ((flags & O_CREAT) != 0)                                                       \
        {                                                                                 \
            va_list more;                                                                 \
            va_start(more, flags);                                                        \
            mode = va_arg(more, mode_t);                                                  \
            va_end(more);                                                                 \
        }                                                                                 \
        return real args;                                                                 \
    }
using OpenFunc = int (*)(const char*, int, ...);
using OpenAtFunc = int (*)(int, const char*, int, ...);
// The macro body refers to `flags` by name, so each parameter list must use that name and put it
// last before the dots. Without O_CREAT the variable argument is not read, as the caller may have
// passed none, and the real function gets mode 0.
QOBONKEL_PROBE_OPEN(open, OpenFunc, (const char* path, int flags, ...), (path, flags, mode))
QOBONKEL_PROBE_OPEN(open64, OpenFunc, (const char* path, int flags, ...), (path, flags, mode))
QOBONKEL_PROBE_OPEN(openat, OpenAtFunc, (int dir, const char* path, int flags, ...), (dir, path, flags, mode))
QOBONKEL_PROBE_OPEN(openat64, OpenAtFunc, (int dir, const char* path, int flags, ...), (dir, path, flags, mode))
#undef QOBONKEL_PROBE_OPEN

using LockFunc = int (*)(pthread_mutex_t*);
// Counted before the real call, so a lock that has to wait shows up just like a free one: the
// number is of calls, not of contention. This wrapper is also built under the address sanitizer.
int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    static LockFunc real = reinterpret_cast<LockFunc>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (t_armed)
        g_locks.fetch_add(1, std::memory_order_relaxed);
    return real(mutex);
}
}
#endif
