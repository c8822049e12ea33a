// Counts heap allocations, mutex locks and file calls made by one thread
// while armed, and the heap blocks the whole process holds.
#pragma once

#include <cstdint>

// The test program interposes malloc and its relatives, free,
// pthread_mutex_lock and the calls that open or look up a path (open,
// openat, fopen, stat, lstat, opendir, access) for the whole process
// (plug-ins loaded later included); calls made by a thread between Arm and
// Disarm are counted. Under the address sanitizer its allocator hooks count
// the heap instead; under the thread sanitizer nothing is interposed, and
// Active() says so.
namespace RealtimeProbe
{
bool Active();
bool Armed();
void Arm();
void Disarm();
uint64_t Allocations();
uint64_t Locks();
uint64_t FileCalls();
// Heap blocks allocated and not yet freed, by every thread.
int64_t LiveBlocks();
void Clear();
}  // namespace RealtimeProbe
