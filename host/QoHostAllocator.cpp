// The host allocator on the C heap.
#include "QoHostAllocator.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{
constexpr size_t kPrefix = 16;  // keeps the user block 16-byte aligned
}

void* QoHostAllocator::AllocateMemory(uint32_t size, const char*, int32_t)
{
    // Where size_t is 32 bits wide, the prefix would wrap a size near 4 GB
    // around to a tiny block.
    if (uint64_t(size) + kPrefix > uint64_t(SIZE_MAX))
        return nullptr;
    void* raw = nullptr;
    if (posix_memalign(&raw, 16, kPrefix + size) != 0)
        return nullptr;
    std::memcpy(raw, &size, sizeof(size));
    return static_cast<unsigned char*>(raw) + kPrefix;
}

void QoHostAllocator::FreeMemory(void* block)
{
    if (block == nullptr)
        return;
    std::free(static_cast<unsigned char*>(block) - kPrefix);
}

void* QoHostAllocator::ReallocateMemory(void* block, uint32_t size, const char* sourceName, int32_t line)
{
    if (block == nullptr)
        return AllocateMemory(size, sourceName, line);
    void* fresh = AllocateMemory(size, sourceName, line);
    if (fresh == nullptr)
        return nullptr;  // the old block stays the caller's
    const uint32_t old = BlockSize(block);
    std::memcpy(fresh, block, old < size ? old : size);
    FreeMemory(block);
    return fresh;
}

uint32_t QoHostAllocator::BlockSize(const void* block)
{
    uint32_t size = 0;
    std::memcpy(&size, static_cast<const unsigned char*>(block) - kPrefix, sizeof(size));
    return size;
}
