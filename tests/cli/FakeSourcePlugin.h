// A scripted fake plug-in and a test fixture for the host-side renderers:
// a unit impulse at every hit start, hits a fixed number of frames apart,
// files picked with host random integers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <cmath>
#include <cstring>
#include <new>

#include "QO/SoundEngine/Common/IQoGlobalContext.h"
#include "QO/SoundEngine/Common/IQoParameterSet.h"
#include "QO/SoundEngine/Common/IQoSourceContext.h"
#include "QO/SoundEngine/Common/IQoSourcePlugin.h"
#include "QO/SoundEngine/Common/QoAudioBuffer.h"
#include "QO/SoundEngine/Common/QoAudioFormat.h"
#include "QO/SoundEngine/Common/QoPluginRegistration.h"
#include "QoHostGlobalContext.h"
#include "QoRecordingAllocator.h"
#include "QoSoundRenderer.h"

namespace
{
// What the fake does wrong, on purpose.
enum class Fault
{
    None,
    WritePastBuffer,
    BadState,
};

// Everything the fakes saw, for the tests to read.
struct Script
{
    uint32_t iterationLength = 1000;
    // Takes effect only for voices with a finite loop count, since the endless branch of Execute
    // returns before the faults are applied.
    Fault fault = Fault::None;
    std::vector<uint8_t> block;
    std::vector<std::pair<int16_t, int16_t>> setParameters;
    std::vector<uint32_t> seeds;              // first random integer of every voice
    // Init adds the first hit's pair and Execute adds one for each later hit, so the entries
    // follow the order in which hits start.
    std::vector<std::vector<int32_t>> picks;  // {exciter, resonator} per hit, all voices
    // Make adds one and each Term takes one away, so a balanced test ends at zero.
    int liveObjects = 0;
    int executeCalls = 0;
};
// The creation functions are plain function pointers with no room for test state, so the fakes
// reach the running test's script through this global. It must be set before any fake is made and
// stay set until the last Term.
Script* g_script = nullptr;

class FakeParams final : public IQoParameterSet
{
public:
    QoResult SetParameter(int16_t id, const void* value, uint32_t) override
    {
        int16_t v;
        std::memcpy(&v, value, 2);
        g_script->setParameters.push_back({id, v});
        return QO_Success;
    }
    IQoParameterSet* Clone(IQoPluginMemAlloc*) override { return nullptr; }
    QoResult Init(IQoPluginMemAlloc*, const void* block, uint32_t size) override
    {
        const auto* bytes = static_cast<const uint8_t*>(block);
        g_script->block.assign(bytes, bytes + size);
        // The file count sits at byte 20, so the block must hold at least 24 bytes.
        // FakeSource::Init reads this value, so the parameters must be initialised first.
        std::memcpy(&fileCount, bytes + 20, 4);
        return QO_Success;
    }
    QoResult Term(IQoPluginMemAlloc* allocator) override
    {
        --g_script->liveObjects;
        // The object was built by placement new in allocator memory, so it is destroyed by hand
        // and its memory handed back. No member may be touched after this.
        this->~FakeParams();
        allocator->FreeMemory(this);
        return QO_Success;
    }
    QoResult SetFromBlock(const void*, uint32_t) override { return QO_Success; }

    int32_t fileCount = 0;
};

// A voice that plays a unit impulse at the start of every hit, keeps hits
// `iterationLength` frames apart, and picks its files with host random
// integers, asking for the exciter and then the resonator.
class FakeSource final : public IQoSourcePlugin
{
public:
    QoResult Term(IQoPluginMemAlloc* allocator) override
    {
        --g_script->liveObjects;
        this->~FakeSource();
        allocator->FreeMemory(this);
        return QO_Success;
    }
    QoResult Reset() override { return QO_Success; }
    QoResult GetPluginInfo(QoPluginInfo&) override { return QO_Success; }
    int32_t ReservedSlot5() override { return 0; }
    int32_t ReservedSlot6() override { return 0; }
    QoResult Init(IQoPluginMemAlloc*, IQoSourceContext* context, IQoParameterSet* params,
                  QoAudioFormat& format) override
    {
        context_ = context;
        // Drawn before any file is picked, so the voice's stream is used in a fixed order: seed,
        // then exciter and resonator for each hit.
        g_script->seeds.push_back(context->GetProcessContext()->GetRandomInteger());
        fileCount_ = static_cast<FakeParams*>(params)->fileCount;
        // Refusing an empty sound here also keeps Choose from taking a remainder by zero.
        if (fileCount_ <= 0)
        {
            context->PostHostMessage("No input files for Bonk", 2);
            return QO_Fail;
        }
        // Requests every file once; the results are ignored because Choose checks the two it
        // needs.
        for (int32_t i = 0; i < fileCount_; ++i)
            Ask(i);
        // The first hit's files are settled here, so Execute picks only when a later hit begins.
        if (!Choose())
            return QO_Fail;
        format.sampleRate = 48000;
        loopCount_ = context->GetLoopCount();
        loopsRemaining_ = loopCount_;
        return QO_Success;
    }
    float GetDuration() const override
    {
        // Three loops of 1000 frames give 3000 / 48000 = 0.0625 seconds; an endless sound gives 0.
        return float(loopsRemaining_) * float(g_script->iterationLength) / 48000.0f;
    }
    float ReservedSlot9() override { return 1.0f; }
    QoResult StopLooping() override { return QO_Success; }
    int32_t ReservedSlot11() override { return 1; }
    int32_t ReservedSlot12() override { return 0; }
    void Execute(QoAudioBuffer* buffer) override
    {
        ++g_script->executeCalls;
        const uint32_t L = g_script->iterationLength;
        // Frames since the current hit began, not since the voice began.
        uint32_t m = position_;
        // A hit crossed into during the last buffer starts with this one, so spacing rounds up to
        // whole buffers: 1000 frames with 256-frame buffers puts hits 1024 apart, while 200-frame
        // buffers keep exactly 1000.
        if (pending_)
        {
            ++hitCount_;
            if (fileCount_ >= 2)
                Choose();
            else
                g_script->picks.push_back(g_script->picks.back());
            // Counts the hit now starting: with three loops, the second hit leaves 3 - 1 = 2.
            loopsRemaining_ = loopCount_ == 0 ? 0 : int16_t(loopCount_ - hitCount_);
            m = 0;
        }
        uint32_t n = buffer->maxFrames;
        if (loopsRemaining_ == 0 && loopCount_ == 0)
        {
            // Endless.
            position_ = m + n;
            buffer->state = QO_DataReady;
            // The quotient changes when this buffer reaches a multiple of L. With L = 1000, going
            // from 768 to 1024 changes it from 0 to 1. L must not be zero.
            pending_ = (m + n) / L != m / L;
            buffer->validFrames = uint16_t(n);
            for (uint32_t i = 0; i < n; ++i)
                buffer->samples[i] = m + i == 0 ? 1.0f : 0.0f;
            return;
        }
        // Frames until the voice ends, measured from the current hit. The signed 64-bit sum lets a
        // position past the end clamp to zero instead of wrapping.
        const int64_t left = std::max<int64_t>(0, int64_t(loopsRemaining_) * L - m);
        // When exactly n frames are left, the other branch is taken, so the last full buffer
        // carries the end state and no empty one follows.
        if (left > n)
        {
            position_ = m + n;
            buffer->state = QO_DataReady;
            pending_ = (m + n) / L < uint32_t(loopsRemaining_) && (m + n) / L != m / L;
        }
        else
        {
            n = uint32_t(left);
            position_ = m + n;
            buffer->state = QO_NoMoreData;
            pending_ = false;
        }
        buffer->validFrames = uint16_t(n);
        for (uint32_t i = 0; i < n; ++i)
            buffer->samples[i] = m + i == 0 ? 1.0f : 0.0f;
        // Touches the one sample just after the offered frames, for example index 256 of a
        // 256-frame buffer.
        if (g_script->fault == Fault::WritePastBuffer)
            buffer->samples[buffer->maxFrames] = 0.0f;
        if (g_script->fault == Fault::BadState)
            buffer->state = 3;
    }

private:
    bool Ask(int32_t index)
    {
        const uint8_t* data = nullptr;
        uint32_t size = 0;
        // Availability is judged by the pointer alone, which stays null unless the host fills it
        // in.
        context_->GetMediaBlock(index, data, size);
        return data != nullptr;
    }

    bool Choose()
    {
        IQoGlobalContext* process = context_->GetProcessContext();
        // Separate statements fix the draw order. With three files, draws of 7 and 5 pick files 1
        // and 2; both may pick the same file.
        const int32_t exciter = int32_t(process->GetRandomInteger() % uint32_t(fileCount_));
        const int32_t resonator = int32_t(process->GetRandomInteger() % uint32_t(fileCount_));
        // Recorded before the media check, so a pick that fails is still visible to the test.
        g_script->picks.push_back({exciter, resonator});
        for (int32_t index : {exciter, resonator})
            if (!Ask(index))
            {
                context_->PostHostMessage(("Plugin media at index " + std::to_string(index) + " not available").c_str(),
                                          2);
                return false;
            }
        return true;
    }

    IQoSourceContext* context_ = nullptr;
    int32_t fileCount_ = 0;
    int16_t loopCount_ = 0;
    int16_t loopsRemaining_ = 0;
    // Hits started after the first, so it is 0 throughout the first hit.
    uint16_t hitCount_ = 0;
    uint32_t position_ = 0;
    bool pending_ = false;
};

template <typename T>
T* Make(IQoPluginMemAlloc* allocator)
{
    // The matching Term must be given this same allocator, as it frees the block there.
    void* memory = allocator->AllocateMemory(sizeof(T), "fake", 1);
    ++g_script->liveObjects;
    return new (memory) T();
}

inline IQoSourcePlugin* CreateFakeSource(IQoPluginMemAlloc* allocator)
{
    return Make<FakeSource>(allocator);
}

inline IQoParameterSet* CreateFakeParams(IQoPluginMemAlloc* allocator)
{
    return Make<FakeParams>(allocator);
}

inline QoHostSourceContext::Media SomeMedia()
{
    // The contents don't matter to the fake, which only tests that the pointer is not null.
    return std::make_shared<const std::vector<uint8_t>>(48, uint8_t(0));
}

class RendererTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_script = &script;
        node.typeCode = 2;
        node.pluginId = 184;
        node.createInstance = &CreateFakeSource;
        node.createParams = &CreateFakeParams;
    }
    void TearDown() override
    {
        // Whatever happened, every object was ended and every block returned.
        EXPECT_EQ(script.liveObjects, 0);
        EXPECT_EQ(heap.LiveBlockCount(), 0u);
        EXPECT_EQ(heap.BadFreeCount(), 0u);
        g_script = nullptr;
    }

    // A loop count of 0 makes the fake endless, and zero files makes its Init fail.
    QoSoundDescription Sound(size_t files, int16_t loops, uint16_t bufferFrames = 256)
    {
        QoSoundDescription sound;
        for (size_t i = 0; i < files; ++i)
            sound.files.push_back(SomeMedia());
        sound.loopCount = loops;
        sound.bufferFrames = bufferFrames;
        return sound;
    }

    Script script;
    QoPluginRegistration node{};
    QoHostGlobalContext process{7};
    QoRecordingAllocator heap;
};

inline std::vector<uint64_t> ImpulseFrames(const std::vector<float>& samples)
{
    std::vector<uint64_t> at;
    // Exact comparison works because the fake writes only 1 and 0; samples scaled by a gain would
    // be missed. Indices equal frames only for mono.
    for (size_t i = 0; i < samples.size(); ++i)
        if (samples[i] == 1.0f)
            at.push_back(i);
    return at;
}
}  // namespace
