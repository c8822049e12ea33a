// A stand-in plug-in with one deliberate fault (chosen at build time), to show that the validator catches it.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "QO/SoundEngine/Common/IQoGlobalContext.h"
#include "QO/SoundEngine/Common/IQoParameterSet.h"
#include "QO/SoundEngine/Common/IQoPluginMemAlloc.h"
#include "QO/SoundEngine/Common/IQoSourceContext.h"
#include "QO/SoundEngine/Common/IQoSourcePlugin.h"
#include "QO/SoundEngine/Common/QoAudioBuffer.h"
#include "QO/SoundEngine/Common/QoAudioFormat.h"
#include "QO/SoundEngine/Common/QoPluginInfo.h"
#include "QO/SoundEngine/Common/QoPluginRegistration.h"

// 0 none, 1 heap allocation in Execute, 2 a NaN sample, 3 a sample past
// validFrames, 4 a host-allocator call in Execute, 5 a block kept at Term,
// 6 one frame too many in the last buffer, 7 a subnormal sample, 8 a heap
// allocation in Execute inside a selection memory's store, under its lock
// (the real-time checks may let the lock pass, never the allocation).
#ifndef QOV_FAKE_FAULT
#define QOV_FAKE_FAULT 0
#endif

#if QOV_FAKE_FAULT == 8
#include <pthread.h>

// Named like the plug-in's selection memory, so that a report's stack shows
// the same function as a hit start of the plug-in would.
class QoMediaSelectionMgr
{
public:
    // Kept out of line so that the function has its own frame in a stack trace.
    __attribute__((noinline)) void Store(uint32_t key)
    {
        pthread_mutex_lock(&lock_);
        // The volatile pointer stops the compiler from dropping the malloc and free pair as
        // unused. The size varies between 16 and 31 bytes with the key.
        void* volatile entry = std::malloc(16 + key % 16);
        std::free(entry);
        pthread_mutex_unlock(&lock_);
    }

private:
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
};
QoMediaSelectionMgr g_selectionMemory;
#endif

namespace
{
// At the 48000 Hz set in Init this is 25 ms.
constexpr uint64_t kLength = 1200;  // iteration length in frames

class FakeParams : public IQoParameterSet
{
public:
    // Starts at 0, which Init of the voice refuses, so a host must set a count before a voice can
    // start.
    int32_t fileCount = 0;

    QoResult SetParameter(int16_t id, const void* value, uint32_t) override
    {
        // Only id 14 is stored. The other known ids are accepted and dropped, and a null value
        // leaves the count as it was.
        if (id == 14 && value != nullptr)
            std::memcpy(&fileCount, value, 4);
        return (id >= 0 && id <= 16) || id == 0x7FFF ? QO_Success : QO_UnknownParamId;
    }
    IQoParameterSet* Clone(IQoPluginMemAlloc* allocator) override
    {
        void* memory = allocator->AllocateMemory(sizeof(FakeParams), "FakeParams", 1);
        if (memory == nullptr)
            return nullptr;
        // Built in place in the allocator's memory, so it must be released through Term and never
        // with delete.
        FakeParams* copy = new (memory) FakeParams;
        copy->fileCount = fileCount;
        return copy;
    }
    QoResult Init(IQoPluginMemAlloc*, const void* block, uint32_t size) override
    {
        // An empty block is accepted and keeps the defaults.
        return size == 0 ? QO_Success : SetFromBlock(block, size);
    }
    QoResult Term(IQoPluginMemAlloc* allocator) override
    {
        // The destructor runs before the memory goes back. The allocator comes in as an argument,
        // so nothing is read from the object afterwards.
        this->~FakeParams();
        allocator->FreeMemory(this);
        return QO_Success;
    }
    QoResult SetFromBlock(const void* block, uint32_t size) override
    {
        // A refused block leaves fileCount unchanged. The check for 60 bytes also covers the four
        // read at offset 20.
        if (block == nullptr || size < 60)
            return QO_Fail;
        std::memcpy(&fileCount, static_cast<const uint8_t*>(block) + 20, 4);
        return QO_Success;
    }
};

class FakeVoice : public IQoSourcePlugin
{
public:
    QoResult Term(IQoPluginMemAlloc* allocator) override
    {
#if QOV_FAKE_FAULT != 5
        allocator->FreeMemory(scratch_);
#endif
        this->~FakeVoice();
        allocator->FreeMemory(this);
        return QO_Success;
    }
    QoResult Reset() override
    {
        hitCount_ = 0;
        pending_ = false;
        position_ = 0;
        return QO_Success;
    }
    QoResult GetPluginInfo(QoPluginInfo& info) override
    {
        info.typeCode = 2;
        return QO_Success;
    }
    int32_t ReservedSlot5() override { return 0; }
    int32_t ReservedSlot6() override { return 0; }
    QoResult Init(IQoPluginMemAlloc* allocator, IQoSourceContext* context, IQoParameterSet* params,
                  QoAudioFormat& format) override
    {
        allocator_ = allocator;
        // The cast holds because CreateParams makes the parameter objects of this plug-in. The
        // count is checked before the scratch block is requested, so this refusal leaves nothing
        // to free.
        if (static_cast<FakeParams*>(params)->fileCount <= 0)
        {
            context->PostHostMessage("No input files for Bonk", 2);
            return QO_Fail;
        }
        scratch_ = allocator->AllocateMemory(4096, "FakeVoice", 1);
        if (scratch_ == nullptr)
            return QO_Fail;
        format.sampleRate = 48000;
        loopCount_ = context->GetLoopCount();
        // A loop count of 0 means endless, and Piece reads left_ == 0 the same way.
        left_ = loopCount_;
        return QO_Success;
    }
    // Counts whole iterations and ignores the position within the current one. Two left give 2 *
    // 1200 / 48000 = 0.05 s, and an endless voice gives 0.
    float GetDuration() const override { return float(left_) * float(kLength) / 48000.0f; }
    float ReservedSlot9() override { return 1.0f; }
    QoResult StopLooping() override
    {
        // Unless a new hit is pending, the current iteration becomes the last and Piece ends the
        // voice at frame 1200.
        left_ = 1;
        return QO_Success;
    }
    int32_t ReservedSlot11() override { return 1; }
    int32_t ReservedSlot12() override { return 0; }

    // Longer buffers are counted as pieces of 4096, as the plug-in does.
    void Execute(QoAudioBuffer* buffer) override
    {
        const uint32_t total = buffer->maxFrames;
        // State 17 marks the end of the voice and 45 means that more will follow.
        uint32_t done = 0, state = 17;
        // The body runs at least once, so a buffer of zero frames still gets a state from Piece. A
        // buffer of 10000 frames is rendered as 4096, 4096 and 1808.
        do
        {
            const uint32_t piece = total - done < 4096 ? total - done : 4096;
            uint32_t valid = 0;
            Piece(buffer->samples + done, piece, valid, state);
            done += valid;
            if (state == 17)
                break;
        } while (done < total);
        buffer->validFrames = uint16_t(done);
        buffer->state = state;
#if QOV_FAKE_FAULT == 1
        void* volatile block = std::malloc(64 + done);
        std::free(block);
#elif QOV_FAKE_FAULT == 3
        // Written only when the buffer has room behind the valid frames, so the write stays inside
        // the buffer.
        if (done < total)
            buffer->samples[done] = 0.0f;
#elif QOV_FAKE_FAULT == 4
        // The block is given back at once, so the call during Execute is the only trace and no
        // block stays live.
        allocator_->FreeMemory(allocator_->AllocateMemory(16, "FakeVoice", 2));
#elif QOV_FAKE_FAULT == 8
        g_selectionMemory.Store(done);
#endif
    }

private:
    void Piece(float* samples, uint32_t maxFrames, uint32_t& validFrames, uint32_t& state)
    {
        uint64_t m = position_;
        // A new hit starts only at the beginning of a piece. The piece that crossed the
        // iteration's end sets the flag, and the next piece acts on it.
        if (pending_)
        {
            hitCount_ = uint16_t(hitCount_ + 1);
            // With three loops, the second hit leaves 3 - 1 = 2 iterations, itself included.
            left_ = loopCount_ == 0 ? 0 : int64_t(loopCount_) - hitCount_;
            m = 0;
            pending_ = false;
        }
        uint64_t n = maxFrames;
        if (left_ == 0)
        {
            state = 45;
            // Set when the piece reaches or crosses a multiple of 1200. For m = 1000 and n = 512
            // the quotient goes from 0 to 1, so the next piece starts a hit while this one rings
            // on to frame 1511.
            pending_ = (m + n) / kLength != m / kLength;
        }
        else
        {
            const int64_t total = left_ * int64_t(kLength);
            // Stays at 0 when the position is already past the end, where an unsigned subtraction
            // would wrap to a huge count.
            const uint64_t remaining = total > int64_t(m) ? uint64_t(total - int64_t(m)) : 0;
            if (remaining > n)
            {
                state = 45;
                // The first condition keeps a hit from being scheduled after the last iteration.
                // With left_ = 1 the flag can never be set.
                pending_ = int64_t((m + n) / kLength) < left_ && (m + n) / kLength != m / kLength;
            }
            else
            {
                // Also taken when exactly n frames remain, so a voice can end on a completely full
                // buffer.
                n = remaining;
#if QOV_FAKE_FAULT == 6
                if (!ended_ && n < maxFrames)
                    ++n;  // one frame past the end of the last hit
                ended_ = true;
#endif
                state = 17;
                pending_ = false;
            }
        }
        position_ = m + n;
        validFrames = uint32_t(n);
        for (uint64_t i = 0; i < n; ++i)
        {
            // The wave depends only on the position within the hit, so it continues without a jump
            // from one piece to the next.
            const float p = float(m + i);
            samples[i] = 0.5f * std::sin(p * 0.05f) * std::exp(-p / 400.0f);
#if QOV_FAKE_FAULT == 2
            // Tied to the position in the hit and not to the buffer index, so the buffer size does
            // not decide whether it appears.
            if (m + i == 333)
                samples[i] = std::nanf("");
#elif QOV_FAKE_FAULT == 7
            if (m + i == 444)
                samples[i] = 1e-40f;
#endif
        }
    }

    IQoPluginMemAlloc* allocator_ = nullptr;
    void* scratch_ = nullptr;
    int16_t loopCount_ = 0;
    // Iterations still to play, counted from the start of the current hit and including it.
    int64_t left_ = 0;
    uint64_t position_ = 0;
    // Counts the hits after the first one, so it is 0 during the first.
    uint16_t hitCount_ = 0;
    bool pending_ = false;
#if QOV_FAKE_FAULT == 6
    bool ended_ = false;
#endif
};

IQoSourcePlugin* CreateVoice(IQoPluginMemAlloc* allocator)
{
    void* memory = allocator->AllocateMemory(sizeof(FakeVoice), "FakeVoice", 0);
    // A failed allocation is passed on as null, and nothing is constructed.
    return memory == nullptr ? nullptr : new (memory) FakeVoice;
}

IQoParameterSet* CreateParams(IQoPluginMemAlloc* allocator)
{
    void* memory = allocator->AllocateMemory(sizeof(FakeParams), "FakeParams", 0);
    return memory == nullptr ? nullptr : new (memory) FakeParams;
}

void Register(IQoGlobalContext*, uint32_t) {}

QoPluginRegistration g_node = {nullptr, 2, {0, 0, 0}, 0, 184, CreateVoice, CreateParams, nullptr, nullptr, Register,
                               {0, 0, 0, 0, 0, 0}};

// The constructor runs while the library is being loaded and puts g_node in front of whatever the
// list already holds.
struct Push
{
    Push()
    {
        g_node.next = g_pQOPluginList;
        g_pQOPluginList = &g_node;
    }
} g_push;
}  // namespace

// Initialised with a constant, so it is null before the constructor of g_push runs and cannot
// overwrite the node afterwards. Default visibility exports the symbol even in a build that hides
// the others.
__attribute__((visibility("default"))) QoPluginRegistration* g_pQOPluginList = nullptr;
