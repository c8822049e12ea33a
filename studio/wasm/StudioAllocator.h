// The studio module's host allocator: the C heap of the module, counted.
#pragma once

#include <cstdint>

#include "QO/SoundEngine/Common/IQoPluginMemAlloc.h"
#include "QoHostAllocator.h"

// One thread (the module runs on one). Blocks are 16-byte aligned (the host
// kit's allocator does the work); every request is counted, so the page can
// show and the tests can check that hits and renders ask for nothing.
class StudioAllocator : public IQoPluginMemAlloc
{
public:
    void* AllocateMemory(uint32_t size, const char* sourceName, int32_t line) override;
    void FreeMemory(void* block) override;
    void* ReallocateMemory(void* block, uint32_t size, const char* sourceName, int32_t line) override;

    // Allocate and Reallocate requests answered so far.
    uint32_t AllocationCount() const { return allocations_; }
    uint32_t FreeCount() const { return frees_; }
    uint32_t LiveBlocks() const { return live_; }

    virtual ~StudioAllocator() = default;

private:
    QoHostAllocator heap_;
    uint32_t allocations_ = 0;
    uint32_t frees_ = 0;
    uint32_t live_ = 0;
};
