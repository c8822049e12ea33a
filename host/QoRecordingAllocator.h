// A test allocator: logs every request, fails chosen ones, finds leaks.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "QoHostAllocator.h"

// Thread-safe. Requests are numbered from 0 in the order they arrive.
class QoRecordingAllocator : public IQoPluginMemAlloc
{
public:
    enum class Kind
    {
        Allocate,
        Reallocate,
        Free,
    };

    struct Request
    {
        Kind kind;
        uint32_t size;           // 0 for Free
        std::string sourceName;  // empty for Free
        int32_t line;            // 0 for Free
        size_t order;            // position in the log
        const void* block;       // block passed in (Reallocate, Free)
        const void* result;      // block answered (Allocate, Reallocate)
        bool failed;             // answered null on purpose
    };

    // Decides, for an Allocate or Reallocate request, whether it fails.
    using FailRule = std::function<bool(const Request&)>;

    void* AllocateMemory(uint32_t size, const char* sourceName, int32_t line) override;
    void FreeMemory(void* block) override;
    void* ReallocateMemory(void* block, uint32_t size, const char* sourceName, int32_t line) override;

    // Fails the allocating request whose index among Allocate and Reallocate
    // requests (counted from 0) is `index`.
    void FailNth(size_t index);
    // Fails every request for which `rule` answers true.
    void FailWhen(FailRule rule);
    // Fails every allocating request from now on.
    void FailAll();
    void ClearFailures();

    std::vector<Request> Log() const;
    // Allocate and Reallocate requests only, in order.
    std::vector<Request> Allocations() const;
    size_t RequestCount() const;
    size_t AllocationCount() const;
    void ClearLog();

    // Blocks handed out and not yet returned.
    size_t LiveBlockCount() const;
    size_t LiveBytes() const;
    // Whether a live block was allocated with this source name.
    bool HoldsLiveBlockFrom(const std::string& sourceName) const;
    // Frees of blocks that were not live (double or foreign frees).
    size_t BadFreeCount() const;

    virtual ~QoRecordingAllocator();

private:
    bool ShouldFail(const Request& request);

    mutable std::mutex mutex_;
    QoHostAllocator heap_;
    std::vector<Request> log_;
    std::set<const void*> live_;
    size_t allocatingRequests_ = 0;
    size_t badFrees_ = 0;
    std::set<size_t> failIndices_;
    std::vector<FailRule> failRules_;
    bool failAll_ = false;
};
