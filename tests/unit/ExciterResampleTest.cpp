// Hit starts resample nothing: hits at changing pitches, in one-frame buffers, sound as fresh voices do.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "PluginHarness.h"

namespace
{
constexpr int16_t kWeightId = 0;  // the parameter id of Weight

// A 44.1 kHz excitation of noise through one resonance, no modes: the
// sections are exact, so equal inputs give equal samples to the bit.
bonkel::BonkelFile Sound()
{
    bonkel::BonkelFile f = testfiles::Resonant(20000, 0, 2000, 44100.0f);
    uint32_t noise = 9;
    for (float& x : f.excitation)
    {
        noise = noise * 1664525u + 1013904223u;
        x = float(noise >> 8) / 8388608.0f - 1.0f;
    }
    return f;
}

ParameterBlock Block(float weight)
{
    ParameterBlock block;
    block.weight = weight;
    return block;
}

// One hit of a fresh voice at `weight`, one frame per Execute like the
// voice under test (the fades ramp per buffer, so the partition must match).
std::vector<float> FreshHit(float weight)
{
    VoiceHarness h;
    h.SetFile(0, Sound());
    h.context.SetLoopCount(1);
    EXPECT_TRUE(h.MakeParams(Block(weight)));
    EXPECT_EQ(h.Start(), QO_Success);
    std::vector<float> out = h.RenderAll(1);
    h.End();
    return out;
}
}  // namespace

// Four hits at the weights (and so exciter pitches) of the table, one frame
// per Execute, the weight for the next hit set just after each hit starts:
// every hit equals a fresh voice's only hit at its weight. Two equal weights
// in a row reuse the resampled exciter; a changed one must not.
TEST(ExciterResampling, EachHitSoundsAsAFreshVoiceAtItsPitch)
{
    // Weights above 1 lower the exciter's pitch, so each change is a new step.
    const float weights[] = {1.5f, 1.0f, 1.5f, 1.5f};
    std::vector<std::vector<float>> fresh;
    for (float w : weights)
        fresh.push_back(FreshHit(w));
    ASSERT_NE(fresh[0].size(), 0u);
    ASSERT_NE(fresh[0], fresh[1]);  // the weights sound differently

    VoiceHarness h;
    h.SetFile(0, Sound());
    h.context.SetLoopCount(4);
    ASSERT_TRUE(h.MakeParams(Block(weights[0])));
    ASSERT_EQ(h.Start(), QO_Success);
    std::vector<float> out;
    size_t start = 0;
    for (size_t hit = 0; hit < 4; ++hit)
    {
        SCOPED_TRACE(testing::Message() << "hit " << hit);
        const size_t length = fresh[hit].size();
        // The first frame of this hit, then the next hit's weight.
        h.Execute(1, &out);
        if (hit + 1 < 4)
        {
            const float next = weights[hit + 1];
            h.params->SetParameter(kWeightId, &next, sizeof(next));
        }
        while (out.size() < start + length)
        {
            if (h.Execute(1, &out).state == QO_NoMoreData)
                break;
        }
        ASSERT_GE(out.size(), start + length);
        size_t differing = 0;
        for (size_t k = 0; k < length; ++k)
            differing += out[start + k] != fresh[hit][k] ? 1 : 0;
        EXPECT_EQ(differing, 0u);
        start += length;
    }
    h.End();
}
