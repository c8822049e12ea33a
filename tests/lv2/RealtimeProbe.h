// Counts heap allocations and mutex locks made by one thread while armed.
#pragma once

#include <cstdint>

// The test program interposes malloc and its relatives and pthread_mutex_lock
// for the whole process (plug-ins loaded later included); calls made by a
// thread between Arm and Disarm are counted. Builds with a sanitizer that owns
// the allocator leave the interposition out, and Active() says so.
namespace RealtimeProbe
{
bool Active();
void Arm();
void Disarm();
uint64_t Allocations();
uint64_t Locks();
void Clear();
}  // namespace RealtimeProbe
