// The process-wide selection memory: the last file pair under each key.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "QO/SoundEngine/Common/PluginArray.h"

class IQoGlobalContext;

// One remembered choice.
struct SelectionEntry
{
    uint32_t key;
    int16_t exciter;
    int16_t resonator;
};

// Shared by every voice of the process. Lookup and Store hold a recursive
// mutex; everything else runs when no voice is using the manager.
class QoMediaSelectionMgr
{
public:
    IQoPluginMemAlloc* allocator;
    PluginArray<SelectionEntry> entries;
    pthread_mutex_t lock;

    // The manager of the process, created on first use from `allocator`
    // (tag QoMediaSelectionMgr line 64). Null when that allocation fails; then
    // nothing is published and the next call tries again. Safe to call from
    // several threads at once; called from Init, never from a render call.
    static QoMediaSelectionMgr* Acquire(IQoPluginMemAlloc* allocator);

    // The pair stored under `key`, or -1 and -1. Takes the lock.
    void Lookup(uint32_t key, int16_t& exciter, int16_t& resonator);

    // Remembers the pair under `key`; a new key that cannot be appended is
    // not remembered. Takes the lock.
    void Store(uint32_t key, int16_t exciter, int16_t resonator);

    // Process-wide callback: frees the manager. Arguments are ignored.
    static void Teardown(IQoGlobalContext* context, uint32_t location, void* cookie);

    // Registration callback: for reason 1 registers Teardown with the host.
    static void RegisterTeardown(IQoGlobalContext* context, uint32_t reason);
};

constexpr const char* kSelectionMgrSource = "QoMediaSelectionMgr";
constexpr int32_t kSelectionMgrLine = 64;
