// A budget of samples that concurrent jobs share (bonkel analyze -j).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace bonkel
{
// Jobs take their cost before they start and give it back when done; the
// costs taken at once stay within the limit, except that a job costing more
// than the whole limit runs when nothing else does (alone).
// Thread: any; Acquire may block; nothing allocates.
class SampleBudget
{
public:
    explicit SampleBudget(uint64_t limit) : limit_(limit) {}
    // Waits until `cost` fits beside what is taken, or nothing is taken.
    void Acquire(uint64_t cost);
    // Gives back what Acquire took.
    void Release(uint64_t cost);

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    uint64_t limit_;
    uint64_t inUse_ = 0;
};
}  // namespace bonkel
