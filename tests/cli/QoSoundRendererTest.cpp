// The host-side renderer against a scripted fake plug-in: what it hands the
// plug-in, which hits and files it records, and how it meets plug-in faults.
#include <gtest/gtest.h>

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
    Fault fault = Fault::None;
    std::vector<uint8_t> block;
    std::vector<std::pair<int16_t, int16_t>> setParameters;
    std::vector<uint32_t> seeds;              // first random integer of every voice
    std::vector<std::vector<int32_t>> picks;  // {exciter, resonator} per hit, all voices
    int liveObjects = 0;
    int executeCalls = 0;
};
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
        std::memcpy(&fileCount, bytes + 20, 4);
        return QO_Success;
    }
    QoResult Term(IQoPluginMemAlloc* allocator) override
    {
        --g_script->liveObjects;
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
        g_script->seeds.push_back(context->GetProcessContext()->GetRandomInteger());
        fileCount_ = static_cast<FakeParams*>(params)->fileCount;
        if (fileCount_ <= 0)
        {
            context->PostHostMessage("No input files for Bonk", 2);
            return QO_Fail;
        }
        for (int32_t i = 0; i < fileCount_; ++i)
            Ask(i);
        if (!Choose())
            return QO_Fail;
        format.sampleRate = 48000;
        loopCount_ = context->GetLoopCount();
        loopsRemaining_ = loopCount_;
        return QO_Success;
    }
    float GetDuration() const override
    {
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
        uint32_t m = position_;
        if (pending_)
        {
            ++hitCount_;
            if (fileCount_ >= 2)
                Choose();
            else
                g_script->picks.push_back(g_script->picks.back());
            loopsRemaining_ = loopCount_ == 0 ? 0 : int16_t(loopCount_ - hitCount_);
            m = 0;
        }
        uint32_t n = buffer->maxFrames;
        if (loopsRemaining_ == 0 && loopCount_ == 0)
        {
            // Endless.
            position_ = m + n;
            buffer->state = QO_DataReady;
            pending_ = (m + n) / L != m / L;
            buffer->validFrames = uint16_t(n);
            for (uint32_t i = 0; i < n; ++i)
                buffer->samples[i] = m + i == 0 ? 1.0f : 0.0f;
            return;
        }
        const int64_t left = std::max<int64_t>(0, int64_t(loopsRemaining_) * L - m);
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
        context_->GetMediaBlock(index, data, size);
        return data != nullptr;
    }

    bool Choose()
    {
        IQoGlobalContext* process = context_->GetProcessContext();
        const int32_t exciter = int32_t(process->GetRandomInteger() % uint32_t(fileCount_));
        const int32_t resonator = int32_t(process->GetRandomInteger() % uint32_t(fileCount_));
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
    uint16_t hitCount_ = 0;
    uint32_t position_ = 0;
    bool pending_ = false;
};

template <typename T>
T* Make(IQoPluginMemAlloc* allocator)
{
    void* memory = allocator->AllocateMemory(sizeof(T), "fake", 1);
    ++g_script->liveObjects;
    return new (memory) T();
}

IQoSourcePlugin* CreateFakeSource(IQoPluginMemAlloc* allocator)
{
    return Make<FakeSource>(allocator);
}

IQoParameterSet* CreateFakeParams(IQoPluginMemAlloc* allocator)
{
    return Make<FakeParams>(allocator);
}

QoHostSourceContext::Media SomeMedia()
{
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

std::vector<uint64_t> ImpulseFrames(const std::vector<float>& samples)
{
    std::vector<uint64_t> at;
    for (size_t i = 0; i < samples.size(); ++i)
        if (samples[i] == 1.0f)
            at.push_back(i);
    return at;
}
}  // namespace

TEST_F(RendererTest, HandsThePluginTheParameterBlockThenTheSelectParameters)
{
    QoSoundDescription sound = Sound(3, 1);
    sound.weight = 1.5f;
    sound.force = 0.25f;
    sound.loopInterval = 0.75f;
    sound.strikePoint = 0.125f;
    sound.coarseness = 0.5f;
    sound.exciterMask = 0x8000000100000005ull;
    sound.resonatorMask = 0x0000000200000006ull;
    sound.outputLevel = -6.0f;
    sound.weightRandom = 0.1f;
    sound.forceRandom = 0.2f;
    sound.strikePointRandom = 0.3f;
    sound.coarsenessRandom = 0.4f;
    sound.exciterSelectMode = 0;
    sound.exciterFixedIndex = 2;
    sound.resonatorSelectMode = 7;
    sound.resonatorFixedIndex = -3;
    QoSoundRenderer renderer(node, process, &heap);
    ASSERT_TRUE(renderer.Prepare(sound).ok);

    ASSERT_EQ(script.block.size(), 60u);
    auto f32 = [&](size_t at) {
        float v;
        std::memcpy(&v, &script.block[at], 4);
        return v;
    };
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, &script.block[at], 4);
        return v;
    };
    EXPECT_EQ(f32(0), 1.5f);
    EXPECT_EQ(f32(4), 0.25f);
    EXPECT_EQ(f32(8), 0.75f);
    EXPECT_EQ(f32(12), 0.125f);
    EXPECT_EQ(f32(16), 0.5f);
    EXPECT_EQ(u32(20), 3u);
    EXPECT_EQ(u32(24), 5u);
    EXPECT_EQ(u32(28), 0x80000001u);
    EXPECT_EQ(u32(32), 6u);
    EXPECT_EQ(u32(36), 2u);
    EXPECT_EQ(f32(40), -6.0f);
    EXPECT_EQ(f32(44), 0.1f);
    EXPECT_EQ(f32(48), 0.2f);
    EXPECT_EQ(f32(52), 0.3f);
    EXPECT_EQ(f32(56), 0.4f);
    const std::vector<std::pair<int16_t, int16_t>> expected = {{10, 0}, {11, 2}, {12, 7}, {13, -3}};
    EXPECT_EQ(script.setParameters, expected);
    EXPECT_EQ(script.executeCalls, 0);  // Prepare renders nothing
}

TEST_F(RendererTest, RecordsEveryHitWithItsFilesAndFrame)
{
    // Several files: every hit start asks for media. One file: only Init
    // does, and the hits are found from the voice's remaining duration.
    for (size_t files : {size_t(3), size_t(1)})
    {
        script.picks.clear();
        QoSoundRenderer renderer(node, process, &heap);
        const QoRenderResult result = renderer.Render(Sound(files, 3));
        ASSERT_TRUE(result.ok) << result.error;
        // Hits at whole buffers: 1000 frames round up to 1024; the last hit
        // ends after its 1000 frames.
        EXPECT_EQ(result.samples.size(), 1024u + 1024u + 1000u);
        ASSERT_EQ(result.hits.size(), 3u) << files;
        EXPECT_EQ(ImpulseFrames(result.samples), (std::vector<uint64_t>{0, 1024, 2048}));
        for (size_t h = 0; h < 3; ++h)
        {
            EXPECT_EQ(result.hits[h].startFrame, 1024u * h);
            EXPECT_EQ(result.hits[h].exciterFile, script.picks[h][0]) << h;
            EXPECT_EQ(result.hits[h].resonatorFile, script.picks[h][1]) << h;
            EXPECT_EQ(result.hits[h].mediaRequests, script.picks[h]) << h;
        }
        ASSERT_EQ(result.voices.size(), 1u);
        EXPECT_EQ(result.voices[0].seed, script.seeds.back());
        EXPECT_FLOAT_EQ(result.voices[0].expectedSeconds, 3000.0f / 48000.0f);
    }
}

TEST_F(RendererTest, VoicesFollowOneAnotherWithTheGapAndTheirOwnSeeds)
{
    QoSoundRenderer renderer(node, process, &heap);
    const QoRenderResult result = renderer.Render(Sound(2, 2), 3, 100);
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_EQ(result.voices.size(), 3u);
    const uint64_t voiceFrames = 1024 + 1000;
    for (uint32_t v = 0; v < 3; ++v)
    {
        EXPECT_EQ(result.voices[v].startFrame, v * (voiceFrames + 100));
        EXPECT_EQ(result.voices[v].frames, voiceFrames);
        EXPECT_EQ(result.voices[v].seed, script.seeds[v]);
    }
    EXPECT_NE(result.voices[0].seed, result.voices[1].seed);
    EXPECT_EQ(result.samples.size(), 3 * voiceFrames + 200);
    ASSERT_EQ(result.hits.size(), 6u);
    EXPECT_EQ(result.hits[4].voice, 2u);
    EXPECT_EQ(result.hits[4].startFrame, 2 * (voiceFrames + 100));

    // The same seed again gives the same voice seeds; the render re-seeds.
    const std::vector<uint32_t> first = script.seeds;
    script.seeds.clear();
    ASSERT_TRUE(renderer.Render(Sound(2, 2), 3, 100).ok);
    EXPECT_EQ(script.seeds, first);
}

TEST_F(RendererTest, EndlessVoicesStopAtTheLongestRender)
{
    QoSoundDescription sound = Sound(2, 0);
    sound.maxSeconds = 0.1;
    QoSoundRenderer renderer(node, process, &heap);
    const QoRenderResult result = renderer.Render(sound);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.samples.size(), 4800u);
    EXPECT_TRUE(result.voices[0].truncated);
    EXPECT_EQ(result.hits.size(), 5u);  // starts at 0, 1024, 2048, 3072, 4096
}

TEST_F(RendererTest, RefusalsAndPluginFaultsEndCleanlyWithAReason)
{
    const struct
    {
        size_t files;
        Fault fault;
        bool missingMedia;
        const char* says;
    } cases[] = {
        {0, Fault::None, false, "No input files for Bonk"},
        {2, Fault::None, true, "not available"},
        {2, Fault::WritePastBuffer, false, "wrote past"},
        {2, Fault::BadState, false, "buffer state 3"},
    };
    for (const auto& c : cases)
    {
        script.fault = c.fault;
        QoSoundDescription sound = Sound(c.files, 2);
        if (c.missingMedia)
            sound.files[0] = nullptr, sound.files[1] = nullptr;
        QoSoundRenderer renderer(node, process, &heap);
        const QoRenderResult result = renderer.Render(sound);
        EXPECT_FALSE(result.ok) << c.says;
        EXPECT_NE(result.error.find(c.says), std::string::npos) << result.error;
        EXPECT_EQ(script.liveObjects, 0) << c.says;
    }
}

TEST_F(RendererTest, ChecksTheDescriptionBeforeTouchingThePlugin)
{
    const struct
    {
        void (*change)(QoSoundDescription&);
        const char* says;
    } cases[] = {
        {[](QoSoundDescription& s) { s.bufferFrames = 0; }, "buffer size"},
        {[](QoSoundDescription& s) { s.bufferFrames = 510; }, "buffer size"},
        {[](QoSoundDescription& s) { s.bufferFrames = 4100; }, "buffer size"},
        {[](QoSoundDescription& s) { s.loopCount = -1; }, "negative"},
        {[](QoSoundDescription& s) { s.weight = std::nanf(""); }, "Weight"},
        {[](QoSoundDescription& s) { s.outputLevel = INFINITY; }, "OutputLevel"},
        {[](QoSoundDescription& s) { s.maxSeconds = 0; }, "seconds"},
    };
    for (const auto& c : cases)
    {
        QoSoundDescription sound = Sound(1, 1);
        c.change(sound);
        QoSoundRenderer renderer(node, process, &heap);
        const QoRenderResult result = renderer.Render(sound);
        EXPECT_FALSE(result.ok);
        EXPECT_NE(result.error.find(c.says), std::string::npos) << result.error;
    }
    EXPECT_EQ(heap.AllocationCount(), 0u);
    EXPECT_TRUE(script.block.empty());
}

TEST(RendererHitValues, FirstHitPlaysTheValuesAsSetLaterHitsTheDrawsOfTheHitBefore)
{
    QoSoundDescription sound;
    sound.weight = 1.0f;
    sound.force = 0.5f;
    sound.strikePoint = 0.25f;
    sound.coarseness = 0.0f;
    sound.weightRandom = 0.5f;
    sound.forceRandom = 0.25f;
    sound.strikePointRandom = 1.0f;
    sound.coarsenessRandom = 0.0f;
    const uint32_t seed = 12345;

    const QoHitValues first = QoSoundRenderer::HitValues(sound, seed, 1);
    EXPECT_EQ(first.weight, 1.0f);
    EXPECT_EQ(first.force, 0.5f);
    EXPECT_EQ(first.strikePoint, 0.25f);

    // Walk the generator draw by draw and compare with the jump-ahead.
    uint32_t state = seed;
    auto draw = [&](float range) {
        state = state * 214013u + 2531011u;
        return float(state) * (range * 2.32830644e-10f);
    };
    for (uint32_t hit = 2; hit <= 40; ++hit)
    {
        const float w = 1.0f + draw(0.5f);
        const float f = 0.5f + draw(0.25f);
        const float s = 0.25f + draw(1.0f);
        const float c = 0.0f + draw(0.0f);
        const QoHitValues v = QoSoundRenderer::HitValues(sound, seed, hit);
        ASSERT_EQ(v.weight, w) << hit;
        ASSERT_EQ(v.force, f) << hit;
        ASSERT_EQ(v.strikePoint, s) << hit;
        ASSERT_EQ(v.coarseness, c) << hit;
        EXPECT_GE(v.weight, 1.0f);
        EXPECT_LE(v.weight, 1.5f);
    }
}
