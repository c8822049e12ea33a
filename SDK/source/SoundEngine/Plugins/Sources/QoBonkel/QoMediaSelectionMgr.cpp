// The process-wide selection memory: a bounded hash table of file pairs under a lock.
#include "QoMediaSelectionMgr.h"

#include <atomic>
#include <cstring>
#include <new>

#include "QO/SoundEngine/Common/IQoGlobalContext.h"
#include "QO/SoundEngine/Common/IQoPluginMemAlloc.h"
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

// Multiplicative hashing: the top bits of key x 2^32/phi, so that keys a
// host counts up one by one land far apart.
uint32_t HomeSlot(uint32_t key, uint32_t slotCount)
{
    return uint32_t((uint64_t(key * 2654435769u) * slotCount) >> 32);
}

// The place holding `key`, else the first free place within the probe
// window, else kNone (every place of the window holds another key).
constexpr uint32_t kNone = UINT32_MAX;

uint32_t FindSlot(const SelectionSlot* slots, uint32_t slotCount, uint32_t key, bool& found)
{
    const uint32_t mask = slotCount - 1u;
    const uint32_t home = HomeSlot(key, slotCount);
    const uint32_t window = kSelectionProbeLimit < slotCount ? kSelectionProbeLimit : slotCount;
    for (uint32_t i = 0; i < window; ++i)
    {
        const uint32_t at = (home + i) & mask;
        if (!slots[at].used)
        {
            found = false;
            return at;
        }
        if (slots[at].entry.key == key)
        {
            found = true;
            return at;
        }
    }
    found = false;
    return kNone;
}

// Puts an entry into a table; a full window gives up the key's home place.
// Returns true when a free place was taken (the entry count grows).
bool Place(SelectionSlot* slots, uint32_t slotCount, const SelectionEntry& entry)
{
    bool found = false;
    uint32_t at = FindSlot(slots, slotCount, entry.key, found);
    const bool fresh = at != kNone && !found;
    if (at == kNone)
        at = HomeSlot(entry.key, slotCount);
    slots[at].entry = entry;
    slots[at].used = 1;
    return fresh;
}
}  // namespace

QoMediaSelectionMgr* QoMediaSelectionMgr::Acquire(IQoPluginMemAlloc* hostAllocator)
{
    QoMediaSelectionMgr* manager = g_pSelectionMgr.load(std::memory_order_acquire);
    if (manager != nullptr)
        return manager;

    ScopedLock creation(g_creationLock);
    manager = g_pSelectionMgr.load(std::memory_order_relaxed);
    if (manager != nullptr)
        return manager;

    void* memory = hostAllocator->AllocateMemory(sizeof(QoMediaSelectionMgr), kSelectionMgrSource, kSelectionMgrTag);
    if (memory == nullptr)
        return nullptr;
    manager = new (memory) QoMediaSelectionMgr;
    manager->allocator = hostAllocator;
    std::memset(manager->initialSlots, 0, sizeof(manager->initialSlots));
    manager->slots = manager->initialSlots;
    manager->slotCount = kSelectionInitialSlots;
    manager->entryCount = 0;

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
    bool found = false;
    const uint32_t at = FindSlot(slots, slotCount, key, found);
    if (found)
    {
        exciter = slots[at].entry.exciter;
        resonator = slots[at].entry.resonator;
        return;
    }
    exciter = -1;
    resonator = -1;
}

void QoMediaSelectionMgr::Store(uint32_t key, int16_t exciter, int16_t resonator)
{
    ScopedLock hold(lock);
    if (Place(slots, slotCount, SelectionEntry{key, exciter, resonator}))
        ++entryCount;
}

void QoMediaSelectionMgr::Reserve()
{
    uint32_t from = 0;
    {
        ScopedLock hold(lock);
        if (slotCount >= kSelectionMaxSlots || uint64_t(entryCount + 1) * 2 <= slotCount)
            return;
        from = slotCount;
    }
    const uint32_t to = from * 2;
    const uint32_t bytes = to * uint32_t(sizeof(SelectionSlot));
    void* memory = allocator->AllocateMemory(bytes, kSelectionMgrSource, kSelectionTableTag);
    if (memory == nullptr)
        return;
    SelectionSlot* grown = static_cast<SelectionSlot*>(memory);
    std::memset(grown, 0, bytes);

    SelectionSlot* old = nullptr;
    {
        ScopedLock hold(lock);
        if (slotCount == from)
        {
            uint32_t placed = 0;
            for (uint32_t i = 0; i < slotCount; ++i)
                if (slots[i].used && Place(grown, to, slots[i].entry))
                    ++placed;
            old = slots;
            slots = grown;
            slotCount = to;
            entryCount = placed;
            grown = nullptr;
        }
    }
    // Another Init grew the table first: this block is not needed.
    if (grown != nullptr)
        allocator->FreeMemory(grown);
    if (old != nullptr && old != initialSlots)
        allocator->FreeMemory(old);
}

void QoMediaSelectionMgr::Teardown(IQoGlobalContext*, uint32_t, void*)
{
    ScopedLock creation(g_creationLock);
    QoMediaSelectionMgr* manager = g_pSelectionMgr.load(std::memory_order_relaxed);
    if (manager == nullptr)
        return;
    g_pSelectionMgr.store(nullptr, std::memory_order_release);
    IQoPluginMemAlloc* allocator = manager->allocator;
    if (manager->slots != manager->initialSlots)
        allocator->FreeMemory(manager->slots);
    pthread_mutex_destroy(&manager->lock);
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
