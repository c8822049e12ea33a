// A test allocator that logs, fails on request and tracks live blocks.
#include "QoRecordingAllocator.h"

// Passes requests on to an inner heap while keeping a log, a set of live addresses and the rules
// for failing on purpose. Allocate and Reallocate build a Request, ask ShouldFail, call the heap
// only if it answers false, and log the outcome; FreeMemory logs first and returns only live
// blocks to the heap. The public methods take the one mutex, and ShouldFail relies on its caller
// holding it. Fail rules run under that lock, so a rule must not call back into the same
// allocator.
bool QoRecordingAllocator::ShouldFail(const Request& request)
{
    // Counts failed requests too, and frees not at all: after two allocations and a free, the next
    // allocation has index 2.
    const size_t index = allocatingRequests_++;
    if (failAll_ || failIndices_.count(index) != 0)
        return true;
    for (const FailRule& rule : failRules_)
        if (rule(request))
            return true;
    return false;
}

// A null result with `failed` false in the log means the heap had no block; with `failed` true it
// was refused here.
void* QoRecordingAllocator::AllocateMemory(uint32_t size, const char* sourceName, int32_t line)
{
    std::lock_guard<std::mutex> hold(mutex_);
    Request request{Kind::Allocate, size, sourceName ? sourceName : "", line, log_.size(), nullptr, nullptr, false};
    void* result = nullptr;
    if (ShouldFail(request))
        request.failed = true;
    else
    {
        result = heap_.AllocateMemory(size, sourceName, line);
        if (result != nullptr)  // the heap itself may have no block that large
            live_.insert(result);
    }
    request.result = result;
    log_.push_back(request);
    return result;
}

void QoRecordingAllocator::FreeMemory(void* block)
{
    std::lock_guard<std::mutex> hold(mutex_);
    log_.push_back(Request{Kind::Free, 0, "", 0, log_.size(), block, nullptr, false});
    // A null free is logged but does not count as a bad free.
    if (block == nullptr)
        return;
    if (live_.erase(block) == 0)
    {
        ++badFrees_;  // never ours, or already returned: do not touch it
        return;
    }
    heap_.FreeMemory(block);
}

// A null block goes to the heap like a fresh allocation. An unknown block counts as a bad free and
// is answered with null, without reaching the heap.
void* QoRecordingAllocator::ReallocateMemory(void* block, uint32_t size, const char* sourceName, int32_t line)
{
    std::lock_guard<std::mutex> hold(mutex_);
    Request request{Kind::Reallocate, size, sourceName ? sourceName : "", line, log_.size(), block, nullptr, false};
    void* result = nullptr;
    if (ShouldFail(request))
        request.failed = true;
    else if (block != nullptr && live_.count(block) == 0)
        ++badFrees_;
    else
    {
        result = heap_.ReallocateMemory(block, size, sourceName, line);
        // On null the old block stays in live_, since a failed reallocation leaves it with the
        // caller.
        if (result != nullptr)
        {
            live_.erase(block);
            live_.insert(result);
        }
    }
    request.result = result;
    log_.push_back(request);
    return result;
}

// Indices add up over several calls. One that has already been passed has no effect.
void QoRecordingAllocator::FailNth(size_t index)
{
    std::lock_guard<std::mutex> hold(mutex_);
    failIndices_.insert(index);
}

void QoRecordingAllocator::FailWhen(FailRule rule)
{
    std::lock_guard<std::mutex> hold(mutex_);
    failRules_.push_back(std::move(rule));
}

void QoRecordingAllocator::FailAll()
{
    std::lock_guard<std::mutex> hold(mutex_);
    failAll_ = true;
}

// Leaves the request counter running: after five allocating requests the next one is still index 5
// for FailNth.
void QoRecordingAllocator::ClearFailures()
{
    std::lock_guard<std::mutex> hold(mutex_);
    failIndices_.clear();
    failRules_.clear();
    failAll_ = false;
}

std::vector<QoRecordingAllocator::Request> QoRecordingAllocator::Log() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return log_;
}

std::vector<QoRecordingAllocator::Request> QoRecordingAllocator::Allocations() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<Request> out;
    for (const Request& r : log_)
        if (r.kind != Kind::Free)
            out.push_back(r);
    return out;
}

size_t QoRecordingAllocator::RequestCount() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return log_.size();
}

size_t QoRecordingAllocator::AllocationCount() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return allocatingRequests_;
}

// Restarts `order` at 0, but neither the live blocks nor the FailNth count.
void QoRecordingAllocator::ClearLog()
{
    std::lock_guard<std::mutex> hold(mutex_);
    log_.clear();
}

size_t QoRecordingAllocator::LiveBlockCount() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return live_.size();
}

size_t QoRecordingAllocator::LiveBytes() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    size_t bytes = 0;
    for (const void* block : live_)
        bytes += QoHostAllocator::BlockSize(block);
    return bytes;
}

// live_ holds bare addresses, so the names come from the log; entries dropped by ClearLog are no
// longer found.
bool QoRecordingAllocator::HoldsLiveBlockFrom(const std::string& sourceName) const
{
    std::lock_guard<std::mutex> hold(mutex_);
    for (const Request& r : log_)
        if (r.kind != Kind::Free && r.result != nullptr && r.sourceName == sourceName && live_.count(r.result) != 0)
            return true;
    return false;
}

// Includes reallocations of blocks that were not live.
size_t QoRecordingAllocator::BadFreeCount() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return badFrees_;
}

QoRecordingAllocator::~QoRecordingAllocator()
{
    // Whatever a test leaked goes back to the heap so that the sanitizers
    // report the test's assertion, not the allocator.
    for (const void* block : live_)
        heap_.FreeMemory(const_cast<void*>(block));
}
