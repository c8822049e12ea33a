// The growable array on the host allocator, and the file-mask walk.
#pragma once

#include <cstdint>
#include <cstring>

#include "IQoPluginMemAlloc.h"

// Allocation tags of the array's storage requests.
constexpr const char* kPluginArraySource = "IQoPluginMemAlloc";
constexpr int32_t kPluginArrayAllocateTag = 204;
constexpr int32_t kPluginArrayReallocateTag = 205;

// A contiguous run of trivially copyable items whose storage comes from the
// owner's allocator. Capacities grow 0, 1, 2, 5, 12, 30, 75, ... so that a
// list of 64 file indices needs at most six requests. Not thread-safe.
template <typename T>
class PluginArray
{
public:
    IQoPluginMemAlloc* allocator = nullptr;
    T* items = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;

    // Raises the capacity by the growth rule; false (nothing changed) when
    // the allocator has no memory.
    bool Grow()
    {
        const uint32_t c = capacity;
        const uint64_t next = c == 0 ? 1u : uint64_t(c) + c + c / 2;
        void* block = Request(next);
        if (block == nullptr)
            return false;
        items = static_cast<T*>(block);
        capacity = uint32_t(next);
        return true;
    }

    // Adds one item at the end; false (nothing changed) when growth failed.
    bool Append(const T& item)
    {
        if (count >= capacity && !Grow())
            return false;
        items[count] = item;
        ++count;
        return true;
    }

    // Makes this array a copy of `source`, taking storage for exactly its
    // count when this one is smaller. On an allocation failure the array
    // stays empty with its old storage.
    void CopyFrom(const PluginArray& source)
    {
        const uint32_t n = source.count;
        count = 0;
        if (capacity < n)
        {
            void* block = Request(n);
            if (block == nullptr)
                return;
            items = static_cast<T*>(block);
            capacity = n;
        }
        if (n != 0)
            std::memcpy(items, source.items, size_t(n) * sizeof(T));
        count = n;
    }

    // Removes item `index`, moving the later items down by one.
    void RemoveAt(uint32_t index)
    {
        if (index >= count)
            return;
        std::memmove(items + index, items + index + 1, size_t(count - index - 1) * sizeof(T));
        --count;
    }

    // Returns the storage to the allocator.
    void Release()
    {
        if (items == nullptr)
            return;
        count = 0;
        allocator->FreeMemory(items);
        items = nullptr;
        capacity = 0;
    }

private:
    // Storage for `itemCount` items: a fresh allocation when there is none,
    // otherwise a reallocation that keeps the contents.
    void* Request(uint64_t itemCount)
    {
        const uint64_t bytes = itemCount * sizeof(T);
        if (bytes > UINT32_MAX || allocator == nullptr)
            return nullptr;
        if (items == nullptr)
            return allocator->AllocateMemory(uint32_t(bytes), kPluginArraySource, kPluginArrayAllocateTag);
        return allocator->ReallocateMemory(items, uint32_t(bytes), kPluginArraySource, kPluginArrayReallocateTag);
    }
};

// Rebuilds a file-index list: the indices i in [0, n) whose mask bit
// (i mod 64) is set, in increasing order. The storage is kept; an index
// whose append fails is left out.
inline void FillFromMask(PluginArray<int32_t>& list, uint32_t maskLow, uint32_t maskHigh, int32_t n)
{
    list.count = 0;
    for (int32_t i = 0; i < n; ++i)
    {
        const uint32_t b = uint32_t(i) % 64u;
        const uint32_t word = b < 32 ? maskLow : maskHigh;
        if ((word >> (b % 32u)) & 1u)
            list.Append(i);
    }
}
