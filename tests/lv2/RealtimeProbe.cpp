// Counts heap allocations and mutex locks made by one thread while armed.
#include "RealtimeProbe.h"

#include <atomic>
#include <cstddef>

#include <dlfcn.h>
#include <pthread.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QOBONKEL_PROBE_INTERPOSE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QOBONKEL_PROBE_INTERPOSE 0
#endif
#endif
#ifndef QOBONKEL_PROBE_INTERPOSE
#define QOBONKEL_PROBE_INTERPOSE 1
#endif

namespace
{
thread_local bool t_armed = false;
std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_locks{0};

inline void CountAllocation()
{
    if (t_armed)
        g_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

namespace RealtimeProbe
{
bool Active()
{
    return QOBONKEL_PROBE_INTERPOSE != 0;
}
void Arm()
{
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
void Clear()
{
    g_allocations = 0;
    g_locks = 0;
}
}  // namespace RealtimeProbe

#if QOBONKEL_PROBE_INTERPOSE
extern "C"
{
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t size)
{
    CountAllocation();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size)
{
    CountAllocation();
    return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size)
{
    CountAllocation();
    return __libc_realloc(block, size);
}
void* memalign(size_t alignment, size_t size)
{
    CountAllocation();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size)
{
    CountAllocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size)
{
    CountAllocation();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr)
        return 12;  // ENOMEM
    *out = p;
    return 0;
}

using LockFunc = int (*)(pthread_mutex_t*);
int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    static LockFunc real = reinterpret_cast<LockFunc>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (t_armed)
        g_locks.fetch_add(1, std::memory_order_relaxed);
    return real(mutex);
}
}
#endif
