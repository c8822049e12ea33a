// Counts heap allocations and mutex locks made by one thread while armed.
#include "RealtimeProbe.h"

#include <atomic>
#include <cstddef>

#include <dlfcn.h>
#include <pthread.h>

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
#define QOBONKEL_PROBE_INTERPOSE 0
#else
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

#if QOBONKEL_PROBE_ASAN
void OnMalloc(const volatile void*, size_t)
{
    CountAllocation();
}
void OnFree(const volatile void*)
{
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
#if !QOBONKEL_PROBE_ASAN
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
#endif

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
