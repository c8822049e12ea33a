// A budget of samples that concurrent jobs share.
#include "SampleBudget.h"

namespace bonkel
{
void SampleBudget::Acquire(uint64_t cost)
{
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [&] { return inUse_ == 0 || inUse_ + cost <= limit_; });
    inUse_ += cost;
}

void SampleBudget::Release(uint64_t cost)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        inUse_ -= cost;
    }
    freed_.notify_all();
}
}  // namespace bonkel
