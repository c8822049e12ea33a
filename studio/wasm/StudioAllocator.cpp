// The studio module's host allocator: the C heap of the module, counted.
#include "StudioAllocator.h"

// Forwards each request to heap_ and keeps the counters. A request is counted before its outcome
// is known, so failed ones count too. live_ rises only when a new block is really obtained;
// resizing an existing block leaves it unchanged.
void* StudioAllocator::AllocateMemory(uint32_t size, const char* sourceName, int32_t line)
{
    ++allocations_;
    void* block = heap_.AllocateMemory(size, sourceName, line);
    if (block != nullptr)
        ++live_;
    return block;
}

void StudioAllocator::FreeMemory(void* block)
{
    if (block == nullptr)
        return;
    ++frees_;
    --live_;
    heap_.FreeMemory(block);
}

void* StudioAllocator::ReallocateMemory(void* block, uint32_t size, const char* sourceName, int32_t line)
{
    ++allocations_;
    void* moved = heap_.ReallocateMemory(block, size, sourceName, line);
    if (block == nullptr && moved != nullptr)
        ++live_;
    return moved;
}
