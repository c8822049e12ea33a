// The host's process context.
#include "QoHostGlobalContext.h"

// Hands out random integers and keeps one-shot process callbacks, with one mutex guarding all of
// it. Draws empty the scripted queue before the seeded generator is used, and both kinds raise the
// same count. Callbacks wait in a list until a run for their location takes them out.
QoHostGlobalContext::QoHostGlobalContext(uint32_t seed) : generator_(seed) {}

QoResult QoHostGlobalContext::RegisterProcessCallback(uint32_t typeCode, uint32_t companyId, uint32_t pluginId,
                                                      QoProcessCallback callback, uint32_t location, void* cookie)
{
    std::lock_guard<std::mutex> hold(mutex_);
    registrations_.push_back(Registration{typeCode, companyId, pluginId, callback, location, cookie});
    return QO_Success;
}

uint32_t QoHostGlobalContext::GetRandomInteger()
{
    std::lock_guard<std::mutex> hold(mutex_);
    ++randomCount_;
    if (!queued_.empty())
    {
        const uint32_t value = queued_.front();
        queued_.pop_front();
        return value;
    }
    // The generator yields 32 bits and the mask clears the top one, so 0xFFFFFFFF becomes
    // 0x7FFFFFFF. Queued values are returned unmasked.
    return generator_() & 0x7FFFFFFFu;
}

void QoHostGlobalContext::Seed(uint32_t seed)
{
    std::lock_guard<std::mutex> hold(mutex_);
    generator_.seed(seed);
}

void QoHostGlobalContext::QueueRandomIntegers(const std::vector<uint32_t>& values)
{
    std::lock_guard<std::mutex> hold(mutex_);
    queued_.insert(queued_.end(), values.begin(), values.end());
}

size_t QoHostGlobalContext::RandomIntegerCount() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return randomCount_;
}

std::vector<QoHostGlobalContext::Registration> QoHostGlobalContext::Registrations() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return registrations_;
}

void QoHostGlobalContext::RunProcessCallbacks(uint32_t location)
{
    std::vector<Registration> due;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        std::vector<Registration> kept;
        for (const Registration& r : registrations_)
            (r.location == location ? due : kept).push_back(r);
        registrations_.swap(kept);
    }
    // Runs without the lock, because mutex_ is not recursive and a callback may call back into
    // this context. One registered here for the same location waits for the next run.
    for (const Registration& r : due)
        r.callback(this, r.location, r.cookie);
}
