// The host's process context: seedable random integers, process callbacks.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <vector>

#include "QO/SoundEngine/Common/IQoGlobalContext.h"

// Thread-safe. Random integers come from a queue of scripted values first,
// then from a seeded generator, always within [0, 2^31 - 1] unless a script
// says otherwise.
class QoHostGlobalContext : public IQoGlobalContext
{
public:
    struct Registration
    {
        uint32_t typeCode;
        uint32_t companyId;
        uint32_t pluginId;
        QoProcessCallback callback;
        uint32_t location;
        void* cookie;
    };

    explicit QoHostGlobalContext(uint32_t seed = 1);

    QoResult RegisterProcessCallback(uint32_t typeCode, uint32_t companyId, uint32_t pluginId,
                                     QoProcessCallback callback, uint32_t location, void* cookie) override;
    uint32_t GetRandomInteger() override;

    void Seed(uint32_t seed);
    // Values answered, in order, before the generator takes over.
    void QueueRandomIntegers(const std::vector<uint32_t>& values);
    // Random integers handed out so far.
    size_t RandomIntegerCount() const;

    std::vector<Registration> Registrations() const;
    // Calls every callback registered for `location`, in registration order,
    // and forgets them (a host runs each process callback once).
    void RunProcessCallbacks(uint32_t location);

    virtual ~QoHostGlobalContext() = default;

private:
    mutable std::mutex mutex_;
    std::mt19937 generator_;
    std::deque<uint32_t> queued_;
    size_t randomCount_ = 0;
    std::vector<Registration> registrations_;
};
