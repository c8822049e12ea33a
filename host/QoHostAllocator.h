// The host allocator on the C heap: 16-byte aligned, realloc-safe.
#pragma once

#include "QO/SoundEngine/Common/IQoPluginMemAlloc.h"

// Thread-safe (the C heap is). Each block carries its size in a 16-byte
// prefix so that reallocation can copy exactly what the block held.
class QoHostAllocator : public IQoPluginMemAlloc
{
public:
    void* AllocateMemory(uint32_t size, const char* sourceName, int32_t line) override;
    void FreeMemory(void* block) override;
    void* ReallocateMemory(void* block, uint32_t size, const char* sourceName, int32_t line) override;

    // The size a block was allocated with.
    static uint32_t BlockSize(const void* block);

    virtual ~QoHostAllocator() = default;
};
