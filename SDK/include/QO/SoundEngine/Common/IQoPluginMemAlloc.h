// The host allocator: every block a plug-in uses comes from here.
#pragma once

#include <cstdint>

// Implemented by the host. Called from any thread that runs a factory, Init
// or Term; never from a render call. Blocks are aligned to 16 bytes.
// Slots, 0-based, no destructor slot: 0 AllocateMemory, 1 FreeMemory,
// 2 ReallocateMemory. A block goes back to the allocator that gave it.
class IQoPluginMemAlloc
{
public:
    // Slot 0. Returns a block of `size` bytes, or null (the only failure). The source
    // name and line identify the request in the host's allocation log.
    virtual void* AllocateMemory(uint32_t size, const char* sourceName, int32_t line) = 0;

    // Slot 1. Returns a block to the host; null is accepted and ignored.
    virtual void FreeMemory(void* block) = 0;

    // Slot 2. Resizes a block, keeping its contents up to the smaller size. On null
    // the old block stays valid and still belongs to the caller.
    virtual void* ReallocateMemory(void* block, uint32_t size, const char* sourceName, int32_t line) = 0;

protected:
    ~IQoPluginMemAlloc() = default;
};
