// The process-wide selection memory.
#include "QoMediaSelectionMgr.h"

#include <atomic>
#include <new>

#include "QO/SoundEngine/Common/IQoGlobalContext.h"
#include "QO/SoundEngine/Plugins/QoBonkelWireFormat.h"

namespace
{
std::atomic<QoMediaSelectionMgr*> g_pSelectionMgr{nullptr};
// Serialises creation and teardown so that simultaneous first Inits create
// one manager. Never taken by Lookup or Store.
pthread_mutex_t g_creationLock = PTHREAD_MUTEX_INITIALIZER;

// Holds a pthread mutex for one scope.
class ScopedLock
{
public:
    explicit ScopedLock(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~ScopedLock() { pthread_mutex_unlock(&mutex_); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    pthread_mutex_t& mutex_;
};
}  // namespace

QoMediaSelectionMgr* QoMediaSelectionMgr::Acquire(IQoPluginMemAlloc* allocator)
{
    QoMediaSelectionMgr* manager = g_pSelectionMgr.load(std::memory_order_acquire);
    if (manager != nullptr)
        return manager;

    ScopedLock creation(g_creationLock);
    manager = g_pSelectionMgr.load(std::memory_order_relaxed);
    if (manager != nullptr)
        return manager;

    void* memory = allocator->AllocateMemory(sizeof(QoMediaSelectionMgr), kSelectionMgrSource, kSelectionMgrLine);
    if (memory == nullptr)
        return nullptr;
    manager = new (memory) QoMediaSelectionMgr;
    manager->allocator = allocator;
    manager->entries = PluginArray<SelectionEntry>();
    manager->entries.allocator = allocator;

    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&manager->lock, &attributes);
    pthread_mutexattr_destroy(&attributes);

    // Published only once whole.
    g_pSelectionMgr.store(manager, std::memory_order_release);
    return manager;
}

void QoMediaSelectionMgr::Lookup(uint32_t key, int16_t& exciter, int16_t& resonator)
{
    ScopedLock hold(lock);
    for (uint32_t i = 0; i < entries.count; ++i)
    {
        if (entries.items[i].key == key)
        {
            exciter = entries.items[i].exciter;
            resonator = entries.items[i].resonator;
            return;
        }
    }
    exciter = -1;
    resonator = -1;
}

void QoMediaSelectionMgr::Store(uint32_t key, int16_t exciter, int16_t resonator)
{
    ScopedLock hold(lock);
    for (uint32_t i = 0; i < entries.count; ++i)
    {
        if (entries.items[i].key == key)
        {
            entries.items[i].exciter = exciter;
            entries.items[i].resonator = resonator;
            return;
        }
    }
    entries.Append(SelectionEntry{key, exciter, resonator});
}

void QoMediaSelectionMgr::Teardown(IQoGlobalContext*, uint32_t, void*)
{
    ScopedLock creation(g_creationLock);
    QoMediaSelectionMgr* manager = g_pSelectionMgr.load(std::memory_order_relaxed);
    if (manager == nullptr)
        return;
    manager->entries.Release();
    g_pSelectionMgr.store(nullptr, std::memory_order_release);
    pthread_mutex_destroy(&manager->lock);
    IQoPluginMemAlloc* allocator = manager->allocator;
    manager->~QoMediaSelectionMgr();
    allocator->FreeMemory(manager);
}

void QoMediaSelectionMgr::RegisterTeardown(IQoGlobalContext* context, uint32_t reason)
{
    if (reason != kBonkelRegistrationReason || context == nullptr)
        return;
    context->RegisterProcessCallback(kBonkelTypeCode, kBonkelCompanyId, kBonkelPluginId, &QoMediaSelectionMgr::Teardown,
                                     kBonkelTeardownLocation, nullptr);
}
