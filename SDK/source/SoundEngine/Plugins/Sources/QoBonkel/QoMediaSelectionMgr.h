// The process-wide selection memory: the last file pair under each key.
#pragma once

#include <pthread.h>

#include <cstdint>

class IQoGlobalContext;
class IQoPluginMemAlloc;

// One remembered choice.
struct SelectionEntry
{
    uint32_t key;
    int16_t exciter;
    int16_t resonator;
};

// One place of the table: an entry, or nothing yet.
struct SelectionSlot
{
    SelectionEntry entry;
    uint32_t used;  // 0: the place is free
};

// Places of the table a new manager starts with (inside its own block), the
// most it grows to, and how many places from a key's home place a lookup and
// a store look at.
constexpr uint32_t kSelectionInitialSlots = 64;
constexpr uint32_t kSelectionMaxSlots = 16384;
constexpr uint32_t kSelectionProbeLimit = 16;

// Shared by every voice of the process: an open-addressing hash table of
// entries, at most one per key, so that a lookup and a store cost the same
// however many keys the process has seen.
//
// Size: the manager block holds 64 places; Reserve doubles the table while
// more than half of it is used, up to 16384 places of 12 bytes (192 KiB,
// taken from the allocator of the first Init). Once full, a store of a new
// key whose places are all taken replaces the entry at the key's home place:
// a key forgotten that way only loses its no-repeat rule for one choice.
//
// Lookup and Store hold a recursive mutex for a few compares and never
// allocate, so they may run at a hit start on the audio thread. Reserve
// allocates and runs only in Init. The allocator given to the first Init of
// the process (the manager keeps it) must outlive every voice and the
// teardown callback: the table is grown from it and returned to it.
class QoMediaSelectionMgr
{
public:
    IQoPluginMemAlloc* allocator;
    SelectionSlot* slots;  // slotCount places: initialSlots or a block from allocator
    uint32_t slotCount;    // a power of two
    uint32_t entryCount;   // places in use
    pthread_mutex_t lock;
    SelectionSlot initialSlots[kSelectionInitialSlots];

    // The manager of the process, created on first use from `allocator`
    // (allocation tag QoMediaSelectionMgr 64, one block holding the first 64
    // places). Null when that allocation fails; then nothing is published and
    // the next call tries again. Safe to call from several threads at once;
    // called from Init, never from a render call.
    static QoMediaSelectionMgr* Acquire(IQoPluginMemAlloc* allocator);

    // The pair stored under `key`, or -1 and -1. Takes the lock; never
    // allocates.
    void Lookup(uint32_t key, int16_t& exciter, int16_t& resonator);

    // Remembers the pair under `key` within the table as it is (see above for
    // a full one). Takes the lock; never allocates.
    void Store(uint32_t key, int16_t exciter, int16_t resonator);

    // Grows the table (allocation tag QoMediaSelectionMgr 65) when one more key
    // would fill more than half of it and it is below its largest size. The
    // new table is taken outside the lock; a voice at a hit start may wait for
    // the copy into it (once per doubling). A failed allocation leaves the
    // table as it is. Called from Init, never from a render call.
    void Reserve();

    // Process-wide callback: frees the manager and its table. Arguments are
    // ignored.
    static void Teardown(IQoGlobalContext* context, uint32_t location, void* cookie);

    // Registration callback: for reason 1 registers Teardown with the host.
    static void RegisterTeardown(IQoGlobalContext* context, uint32_t reason);
};

// Allocation tags (source name and number) the host allocator sees.
constexpr const char* kSelectionMgrSource = "QoMediaSelectionMgr";
constexpr int32_t kSelectionMgrTag = 64;
constexpr int32_t kSelectionTableTag = 65;
