// The work of a hit start: a multi-file voice with long excitations copies and resamples each buffer's share only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "BonkelFile.h"
#include "ParameterBlock.h"
#include "PluginHarness.h"
#include "QO/SoundEngine/Common/QoAudioBuffer.h"
#include "QO/SoundEngine/Common/QoAudioFormat.h"
#include "QoBonkel.h"
#include "QoBonkelParams.h"
#include "QoHostGlobalContext.h"
#include "QoHostSourceContext.h"
#include "QoMediaSelectionMgr.h"
#include "QoRecordingAllocator.h"
#include "RunningSumInterpolation.h"

// The voice's state these tests read, as the voice's friend.
struct QoBonkelTestAccess
{
    static const DerivedValues& Snapshot(const QoBonkel& voice) { return voice.snapshot; }
    static float ResonatorStep(const QoBonkel& voice) { return voice.resonatorStep; }
    static const NarrowbandSynthesis& ModeBank(const QoBonkel& voice) { return voice.modeBank; }
    static const Exciter& Excitation(const QoBonkel& voice) { return voice.exciter; }
};

namespace
{
constexpr uint32_t kLongExcitation = 441000;  // 10 s at 44.1 kHz

// A resonance and 10 s of noise at `rate`; `seed` makes the files differ.
// A few samples no recording has (NaN, infinite, huge, subnormal) must play
// as silence wherever they sit.
bonkel::BonkelFile LongSound(uint32_t seed, float rate)
{
    bonkel::BonkelFile f = testfiles::Resonant(kLongExcitation, 4, 24000, rate);
    uint32_t noise = seed;
    for (float& x : f.excitation)
    {
        noise = noise * 1664525u + 1013904223u;
        x = float(noise >> 8) / 8388608.0f - 1.0f;
    }
    const uint32_t late = kLongExcitation - 5000;
    f.excitation[10] = NAN;
    f.excitation[200000] = INFINITY;
    f.excitation[late] = 3e9f;
    f.excitation[late + 1] = 1e-40f;
    return f;
}

// The file's samples as the voice may play them.
std::vector<float> Playable(const bonkel::BonkelFile& f)
{
    std::vector<float> raw(f.excitation);
    for (float& x : raw)
        x = std::isnormal(x) && std::fabs(x) <= 1e9f ? x : 0.0f;
    return raw;
}

// One in-process voice on a two-file sound, with the instance's read-only
// views at hand.
struct LongVoice
{
    QoRecordingAllocator heap;
    QoHostGlobalContext process{7};
    QoHostSourceContext context{&process};
    QoBonkelParams* params = nullptr;
    QoBonkel* voice = nullptr;
    std::vector<bonkel::BonkelFile> files;

    explicit LongVoice(float rate)
    {
        for (uint32_t i = 0; i < 2; ++i)
        {
            files.push_back(LongSound(11 + 7 * i, rate));
            context.SetMedia(int32_t(i), bonkel::Encode(files.back()));
        }
        context.SetLoopCount(0);
        ParameterBlock block;
        block.fileCount = 2;
        block.weightRandom = 0.5f;  // a new exciter pitch at every hit
        params = static_cast<QoBonkelParams*>(CreateBonkelParams(&heap));
        const std::vector<uint8_t> bytes = block.Bytes();
        EXPECT_EQ(params->Init(&heap, bytes.data(), uint32_t(bytes.size())), QO_Success);
        voice = static_cast<QoBonkel*>(CreateBonkel(&heap));
        QoAudioFormat format{0, 1};
        EXPECT_EQ(voice->Init(&heap, &context, params, format), QO_Success);
    }
    ~LongVoice()
    {
        voice->Term(&heap);
        params->Term(&heap);
        QoMediaSelectionMgr::Teardown(nullptr, 128, nullptr);
    }
};

struct Work
{
    uint32_t copied;     // raw samples copied and checked by the call
    uint32_t resampled;  // samples resampled by the call
    bool hitStarted;
};

// One Execute of `frames` and the exciter work it did. A hit start shows as
// a media request for the exciter and the counts starting over.
Work Step(LongVoice& v, std::vector<float>& buffer, uint16_t frames, int32_t* exciterFile)
{
    const uint32_t copiedBefore = QoBonkelTestAccess::Excitation(*v.voice).SamplesCopied();
    const uint32_t resampledBefore = QoBonkelTestAccess::Excitation(*v.voice).SamplesResampled();
    const size_t requestsBefore = v.context.MediaRequestCount();
    QoAudioBuffer out = {};
    out.samples = buffer.data();
    out.maxFrames = frames;
    v.voice->Execute(&out);
    const uint32_t copied = QoBonkelTestAccess::Excitation(*v.voice).SamplesCopied();
    const uint32_t resampled = QoBonkelTestAccess::Excitation(*v.voice).SamplesResampled();
    // Two requests (exciter, resonator) come only with a hit start.
    const bool started = v.context.MediaRequestCount() >= requestsBefore + 2;
    if (started && exciterFile != nullptr)
        *exciterFile = v.context.MediaRequests()[requestsBefore];
    Work w;
    w.hitStarted = started;
    w.copied = started ? copied : copied - copiedBefore;
    w.resampled = started || resampled < resampledBefore ? resampled : resampled - resampledBefore;
    return w;
}
}  // namespace

// Three hits of a two-file sound with 10 s excitations, at several buffer
// sizes and file rates: no Execute, hit starts included, copies or resamples
// more than a few buffers' worth, though every hit copies its excitation
// as it plays. Copying the whole file at a hit start would show 441000.
TEST(HitStartCost, NoExecuteWorksThroughTheWholeExcitation)
{
    const struct
    {
        uint16_t frames;
        float rate;
    } cases[] = {{64, 44100.0f}, {512, 44100.0f}, {4096, 44100.0f}, {512, 96000.0f}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.frames << " frames, " << c.rate << " Hz");
        LongVoice v(c.rate);
        std::vector<float> buffer(c.frames);
        uint32_t mostCopied = 0, mostResampled = 0, hitStarts = 0;
        uint32_t copiedBySecondHit = 0;
        // Each step of a 96 kHz file reads up to 2.5 raw samples: the bound
        // is a few 4096-frame passes' worth, far below the file's length.
        const uint32_t bound = uint32_t(3 * 4096 * c.rate / 48000.0f);
        while (hitStarts < 3)
        {
            const uint32_t copiedBefore = QoBonkelTestAccess::Excitation(*v.voice).SamplesCopied();
            const Work w = Step(v, buffer, c.frames, nullptr);
            if (w.hitStarted && ++hitStarts == 3)
                copiedBySecondHit = copiedBefore;
            mostCopied = std::max(mostCopied, w.copied);
            mostResampled = std::max(mostResampled, w.resampled);
        }
        EXPECT_LE(mostCopied, bound);
        EXPECT_LE(mostResampled, uint32_t(c.frames));
        EXPECT_GT(mostCopied, 0u);
        // The second hit, loaded at a hit start, had copied all of its file
        // by the time it ended (the first hit's came whole with Init).
        EXPECT_GE(copiedBySecondHit, kLongExcitation - 64);
    }
}

// The exciter that a later hit plays, copied and resampled piece by piece,
// is the file's whole excitation interpolated at the hit's step, with the
// samples no recording has silenced.
TEST(HitStartCost, APiecewiseExciterEqualsTheWholeFileResampled)
{
    LongVoice v(44100.0f);
    std::vector<float> buffer(512);
    // The voice's second hit: its exciter comes from a hit-start load.
    int32_t file = -1;
    while (!Step(v, buffer, 512, &file).hitStarted)
    {
    }
    ASSERT_TRUE(file == 0 || file == 1);
    const float cents = QoBonkelTestAccess::Snapshot(*v.voice).exciterPitchCents;
    // Play the hit until its exciter has been resampled to the end, each
    // call's samples checked in the voice's window as they are made.
    const float step = exp2f(cents * 0.00083333335f) * 44100.0f / 48000.0f;
    const Exciter& exciter = QoBonkelTestAccess::Excitation(*v.voice);
    const std::vector<float> expected = RunningSumInterpolation(Playable(v.files[size_t(file)]), step, exciter.Length());
    uint32_t differing = 0, firstDiffering = exciter.Length(), checked = 0;
    uint32_t mostHeld = 0;
    while (exciter.SamplesResampled() + 512 < exciter.Length())
    {
        ASSERT_FALSE(Step(v, buffer, 512, nullptr).hitStarted);
        const uint32_t first = exciter.WindowStart();
        const uint32_t made = exciter.SamplesResampled();
        mostHeld = std::max(mostHeld, made - first);
        for (uint32_t i = std::max(first, checked); i < made; ++i)
        {
            if (exciter.Window()[i - first] != expected[i])
            {
                ++differing;
                firstDiffering = std::min(firstDiffering, i);
            }
        }
        checked = std::max(checked, made);
    }
    ASSERT_GT(checked, 400000u);
    // The 10 s exciter is held a window at a time.
    EXPECT_LE(mostHeld, kExciterWindowFloats);
    EXPECT_EQ(differing, 0u) << "first at " << firstDiffering;
}

// Hits of a two-file sound whose files differ in their modes, the warp new
// at every hit: right after each hit start every mode plays the chosen
// resonator's record at the hit's warp and has started over with the others,
// whichever file came before.
TEST(HitStartCost, EveryHitStartsEachModeFreshFromTheChosenFile)
{
    QoRecordingAllocator heap;
    QoHostGlobalContext process{7};
    QoHostSourceContext context{&process};
    std::vector<bonkel::BonkelFile> files;
    for (uint32_t i = 0; i < 2; ++i)
    {
        bonkel::BonkelFile f = testfiles::Resonant(2400, 3 + 2 * i, 4800);
        for (size_t j = 0; j < f.modes.size(); ++j)
        {
            f.modes[j].baseFrequency = 310.0f * float(j + 1) * (1.0f + 0.37f * float(i));
            f.modes[j].initialPhase = 0.2f * float(j) + float(i);
        }
        files.push_back(f);
        context.SetMedia(int32_t(i), bonkel::Encode(f));
    }
    context.SetLoopCount(0);
    ParameterBlock block;
    block.fileCount = 2;
    block.weightRandom = 0.5f;  // a new warp at every hit
    QoBonkelParams* params = static_cast<QoBonkelParams*>(CreateBonkelParams(&heap));
    const std::vector<uint8_t> bytes = block.Bytes();
    ASSERT_EQ(params->Init(&heap, bytes.data(), uint32_t(bytes.size())), QO_Success);
    QoBonkel* voice = static_cast<QoBonkel*>(CreateBonkel(&heap));
    QoAudioFormat format{0, 1};
    ASSERT_EQ(voice->Init(&heap, &context, params, format), QO_Success);

    constexpr uint16_t kFrames = 256;
    std::vector<float> buffer(kFrames);
    std::vector<float> warps;
    int resonatorSwitches = 0;
    int32_t lastResonator = -1;
    for (int call = 0; call < 400; ++call)
    {
        const size_t before = context.MediaRequestCount();
        QoAudioBuffer out = {};
        out.samples = buffer.data();
        out.maxFrames = kFrames;
        voice->Execute(&out);
        if (context.MediaRequestCount() < before + 2)
            continue;  // no hit start
        const int32_t resonator = context.MediaRequests().back();
        ASSERT_TRUE(resonator == 0 || resonator == 1);
        resonatorSwitches += lastResonator >= 0 && resonator != lastResonator ? 1 : 0;
        lastResonator = resonator;
        const float warp = QoBonkelTestAccess::Snapshot(*voice).frequencyWarp;
        warps.push_back(warp);
        const NarrowbandSynthesis& bank = QoBonkelTestAccess::ModeBank(*voice);
        ASSERT_EQ(bank.modeCount, files[size_t(resonator)].modes.size());
        const float firstPosition = bank.modes[0].envelopePosition;
        EXPECT_LE(firstPosition, float(kFrames) * QoBonkelTestAccess::ResonatorStep(*voice));
        for (uint32_t j = 0; j < bank.modeCount; ++j)
        {
            const bonkel::Mode& record = files[size_t(resonator)].modes[j];
            auto fresh = std::make_unique<NarrowbandMode>();
            fresh->Load(48000, record.baseFrequency, record.initialPhase, warp);
            EXPECT_EQ(bank.modes[j].frequency, fresh->frequency) << "mode " << j;
            EXPECT_EQ(bank.modes[j].carrierIncrement, fresh->carrierIncrement) << "mode " << j;
            EXPECT_EQ(bank.modes[j].envelopePosition, firstPosition) << "mode " << j;
        }
    }
    // The case is only shown if the warp changed and the files alternated.
    ASSERT_GE(warps.size(), 10u);
    EXPECT_GT(std::count_if(warps.begin() + 1, warps.end(), [&](float w) { return w != warps[0]; }), 0);
    EXPECT_GE(resonatorSwitches, 3);
    voice->Term(&heap);
    params->Term(&heap);
    QoMediaSelectionMgr::Teardown(nullptr, 128, nullptr);
}
