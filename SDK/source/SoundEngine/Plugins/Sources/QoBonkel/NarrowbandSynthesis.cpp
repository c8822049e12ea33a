// The mode bank: allocation, hit start, the per-buffer weights and fade, and the four-lane sum of the mode blocks.
#include "NarrowbandSynthesis.h"

#include <cmath>

#include "FourLane.h"

namespace
{
// What the weights of one buffer or hit start share across the modes.
struct BankWeights
{
    float strikePoint;
    float forceShape;
    float count;      // n
    float invCount;   // 1 / n
    float invSpread;  // 1 / max(n - 1, 1)

    BankWeights(float strike, float force, uint32_t n)
        : strikePoint(strike),
          forceShape(force),
          count(float(n)),
          invCount(1.0f / float(n)),
          invSpread(1.0f / float(n > 1 ? n - 1 : 1))
    {
    }

    // The modes sit evenly on [0, 0.2] of the strike axis in array order.
    // Below the strike point the weight is a triangle wave of the distance
    // (period 0.4, 0 just above the strike point, 1 at 0.2 below it); at or
    // beyond it the weight is full. Written so that a strike point that is
    // not a number gives full weight.
    float Strike(uint32_t i) const
    {
        const float r = float(i) * 0.2f * invSpread;
        if (!(r < strikePoint))
            return 1.0f;
        const float d = strikePoint - r;
        const float frac = fmodf(d, 0.2f) * 5.0f;
        const float periods = d * 5.0f;
        const int32_t k = periods < 1.0e9f ? int32_t(periods) : 0;  // bounded before the conversion
        const float comb = (k & 1) != 0 ? frac : 1.0f - frac;
        return 1.0f - comb;
    }

    // The first forceShape of the array sounds fully, the next mode in
    // proportion, the rest not at all.
    float Force(uint32_t i) const
    {
        const float h = float(i + 1) * invCount - forceShape;
        if (h < 0.0f)
            return 1.0f;
        return 1.0f - (h < invCount ? h : invCount) * count;
    }
};

// Adds the first `frames` samples of the blocks of modes 0 to n - 1, in that
// order, to `output`: four lanes over the multiple-of-16 part, one by one
// over the rest. Each pass covers 16 samples of every mode, one cache line
// of each block, so the sums per sample are the same as lane by lane.
void SumBlocks(const NarrowbandMode* modes, uint32_t n, uint32_t frames, float* output)
{
    const uint32_t whole = frames & ~15u;
    for (uint32_t k = 0; k < whole; k += 16)
    {
        FourLane s0 = FourLane::Splat(0.0f);
        FourLane s1 = s0;
        FourLane s2 = s0;
        FourLane s3 = s0;
        for (uint32_t m = 0; m < n; ++m)
        {
            const float* b = modes[m].block + k;
            s0 += FourLane::Load(b);
            s1 += FourLane::Load(b + 4);
            s2 += FourLane::Load(b + 8);
            s3 += FourLane::Load(b + 12);
        }
        float* o = output + k;
        (FourLane::LoadUnaligned(o) + s0).StoreUnaligned(o);
        (FourLane::LoadUnaligned(o + 4) + s1).StoreUnaligned(o + 4);
        (FourLane::LoadUnaligned(o + 8) + s2).StoreUnaligned(o + 8);
        (FourLane::LoadUnaligned(o + 12) + s3).StoreUnaligned(o + 12);
    }
    for (uint32_t k = whole; k < frames; ++k)
    {
        float s = 0.0f;
        for (uint32_t m = 0; m < n; ++m)
            s += modes[m].block[k];
        output[k] += s;
    }
}
}  // namespace

float fadeCurve(float t, float x)
{
    if (!(x > 0.0f))
        return 1.0f;
    if (t >= 1.0f)
        return 0.0f;
    const float y = exp2f(x * 9.965784f) * 0.1001001f;  // 1000^x * 100/999
    const float g = -0.1001001f + y;
    if (g == 2.0f)
        return 1.0f - t;  // the straight line, where the general form is 0/0
    return (g / (t * (-0.5f * g + 1.0f) + (-1.0f)) + 2.0f) / (2.1001f - y);
}

QoResult NarrowbandSynthesis::Allocate(IQoPluginMemAlloc* allocator, int8_t capacity)
{
    if (capacity <= 0)
        return QO_Success;  // a sound without modes needs no array
    const uint32_t size = uint32_t(capacity) * uint32_t(sizeof(NarrowbandMode));
    modes = static_cast<NarrowbandMode*>(allocator->AllocateMemory(size, kNarrowbandSource, kNarrowbandAllocLine));
    return modes != nullptr ? QO_Success : QO_Fail;
}

void NarrowbandSynthesis::Free(IQoPluginMemAlloc* allocator)
{
    if (modes != nullptr)
        allocator->FreeMemory(modes);
    modes = nullptr;
}

void NarrowbandSynthesis::Retune(float warp)
{
    if (modes == nullptr)
        return;
    for (uint32_t i = 0; i < modeCount; ++i)
        modes[i].Tune(warp);
}

void NarrowbandSynthesis::StartHit(const DerivedValues& values, NarrowbandMode* array, uint8_t count)
{
    if (count == 0 || array == nullptr)
        return;
    const BankWeights weights(values.strikePoint, values.forceShape, count);
    for (uint32_t i = 0; i < count; ++i)
    {
        NarrowbandMode& mode = array[i];
        mode.lastEnvelope = mode.EnvelopeAt(mode.envelopePosition);
        // Neither the narrowband gain nor the fade: the first buffer ramps
        // from here to its target.
        mode.lastGain = (weights.Strike(i) * weights.Force(i)) * values.outputGain;
        mode.lastDepth = values.coarseness;
    }
}

void NarrowbandSynthesis::Render(float forceShape, float fadeShape, float depth, float strikePoint,
                                 NarrowbandMode* array, uint8_t count, float step, uint32_t frames,
                                 float narrowGain, float outputGain, float* output)
{
    if (count == 0 || array == nullptr || frames == 0)
        return;
    // A step that is not a positive finite number (a broken file rate) would
    // put NaN into every position and sample: play nothing instead.
    if (!(step > 0.0f && step <= 3.0e38f))
        return;
    if (frames > kModeBlockFrames)
        frames = kModeBlockFrames;

    // All modes share the envelope end and advance alike: mode 0 speaks for
    // the bank.
    const float end = float(array[0].endTime);
    const float p = array[0].envelopePosition;
    if (!(end > p))
        return;
    if (float(frames - 1) * step + p >= end)
    {
        // Whole steps that fit before the end; the rest of the buffer keeps
        // what it holds.
        const float fit = floorf((end - p) / step);
        frames = fit < float(frames) ? uint32_t(fit) : frames;
    }
    const float fade = fadeCurve((p + float(frames) * step) / end, fadeShape);
    const float level = (narrowGain * outputGain) * fade;

    const BankWeights weights(strikePoint, forceShape, count);
    for (uint32_t i = 0; i < count; ++i)
    {
        NarrowbandMode& mode = array[i];
        const float target = weights.Force(i) * level * weights.Strike(i);
        if (frames == 0)
            mode.finished = 1;
        if (depth != 0.0f || mode.lastDepth != 0.0f)
        {
            // Also the one buffer that ramps the depth back to 0.
            mode.RenderModulated(frames, step, depth, target);
            continue;
        }
        if (mode.fastSineStale)
        {
            mode.ResyncFastSine();
            mode.fastSineStale = 0;
        }
        if (frames == 0)
            continue;
        const float gainSlope = (target - mode.lastGain) * (1.0f / float(frames));
        uint32_t writeIndex = 0;
        while (writeIndex < frames)
            mode.RenderRun(frames - writeIndex, step, gainSlope, writeIndex);
    }
    SumBlocks(array, count, frames, output);
}
