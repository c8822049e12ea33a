// The host allocator: every block a plug-in uses comes from here.
#pragma once

#include <cstdint>

// Implemented by the host. Called from any thread that runs a factory, Init
// or Term; never from a render call. Blocks are aligned to 16 bytes.
class IQoPluginMemAlloc
{
public:
    // Returns a block of `size` bytes, or null (the only failure). The source
    // name and line identify the request in the host's allocation log.
    virtual void* AllocateMemory(uint32_t size, const char* sourceName, int32_t line) = 0;

    // Returns a block to the host; null is accepted and ignored.
    virtual void FreeMemory(void* block) = 0;

    // Resizes a block, keeping its contents up to the smaller size. On null
    // the old block stays valid and still belongs to the caller.
    virtual void* ReallocateMemory(void* block, uint32_t size, const char* sourceName, int32_t line) = 0;

protected:
    ~IQoPluginMemAlloc() = default;
};
