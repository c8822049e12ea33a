// The wideband synthesizer: section bank memory, block-form expansion and the render.
#include "WidebandSynthesis.h"

#include <cmath>
#include <cstring>

#include "FourLane.h"
#include "MixScaled.h"
#include "QO/SoundEngine/Common/IQoPluginMemAlloc.h"

namespace
{
// Samples filtered per pass through one section. A block longer than this is
// filtered in several passes with the state carried over, which gives the same
// samples as one pass; the scratch stays small enough for any render thread.
constexpr uint32_t kScratchFrames = 256;
static_assert(kScratchFrames % 32 == 0, "passes keep the mixer on whole groups");

// A section's columns and state, held in registers while a block is filtered.
struct SectionKernel
{
    FourLane ownInput;
    FourLane fromInput2;
    FourLane fromInput1;
    FourLane fromInput0;
    FourLane fromX1;
    FourLane fromX2;
    FourLane fromY1;
    FourLane fromY2;
    float x1;
    float x2;
    float y1;
    float y2;

    explicit SectionKernel(const WidebandSection& section)
        : ownInput(FourLane::Load(section.ownInput)),
          fromInput2(FourLane::Load(section.fromInput2)),
          fromInput1(FourLane::Load(section.fromInput1)),
          fromInput0(FourLane::Load(section.fromInput0)),
          fromX1(FourLane::Load(section.fromX1)),
          fromX2(FourLane::Load(section.fromX2)),
          fromY1(FourLane::Load(section.fromY1)),
          fromY2(FourLane::Load(section.fromY2)),
          x1(section.x1),
          x2(section.x2),
          y1(section.y1),
          y2(section.y2)
    {
    }

    void Save(WidebandSection& section) const
    {
        section.x1 = x1;
        section.x2 = x2;
        section.y1 = y1;
        section.y2 = y2;
    }

    // Four inputs at `in` (any alignment) to four outputs.
    FourLane Group(const float* in)
    {
        const float in0 = in[0];
        const float in1 = in[1];
        const float in2 = in[2];
        const float in3 = in[3];
        const FourLane y = ownInput * FourLane::LoadUnaligned(in) + fromInput0 * FourLane::Splat(in0) +
                           fromInput1 * FourLane::Splat(in1) + fromInput2 * FourLane::Splat(in2) +
                           fromX1 * FourLane::Splat(x1) + fromX2 * FourLane::Splat(x2) +
                           fromY1 * FourLane::Splat(y1) + fromY2 * FourLane::Splat(y2);
        x1 = in3;
        x2 = in2;
        y1 = y.Lane(3);
        y2 = y.Lane(2);
        return y;
    }

    // Filters `frames` inputs into `scratch` (16-byte aligned, room for `frames` rounded up to 4). A last
    // partial group is completed with zeros, which also enter the state; the caller's samples after the
    // block are never read.
    void Filter(const float* input, uint32_t frames, float* scratch)
    {
        const uint32_t whole = frames & ~3u;
        for (uint32_t j = 0; j < whole; j += 4)
            Group(input + j).Store(scratch + j);
        if (whole < frames)
        {
            float padded[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            std::memcpy(padded, input + whole, (frames - whole) * sizeof(float));
            Group(padded).Store(scratch + whole);
        }
    }
};

// 1 - comb: sections spread over positions 0 to 0.2; those before the strike
// point follow a triangle wave of period 0.4 in their distance from it.
float StrikeComb(uint32_t index, uint32_t count, float strikePoint)
{
    const uint32_t span = count > 1 ? count - 1 : 1;
    const float position = ((float)index * 0.2f) / (float)span;
    // Written so that a NaN strike point acts like 0: every section keeps its full weight.
    if (!(position < strikePoint))
        return 0.0f;
    const float distance = strikePoint - position;
    const float m = 5.0f * fmodf(distance, 0.2f);
    // Parity of the integer part through floats: no conversion that could overflow.
    const bool odd = fmodf(floorf(5.0f * distance), 2.0f) == 1.0f;
    return odd ? m : 1.0f - m;
}

// 1 - count * f clamped to [0, 1]: a soft hit keeps the last sections of the bank,
// and each further 1/count of force brings in one more from the top down.
float ForceWeight(uint32_t index, uint32_t count, float forceShape)
{
    const float f = (float)(count - index) / (float)count - forceShape;
    if (f < 0.0f)
        return 1.0f;
    const float inverse = 1.0f / (float)count;
    return 1.0f - (f < inverse ? f : inverse) * (float)count;
}
}  // namespace

QoResult WidebandSynthesis::Allocate(IQoPluginMemAlloc* allocator, uint32_t count)
{
    lastGain = 1.0f;
    sectionCount = count;
    // A count whose byte size does not fit the allocator's size argument cannot be asked for.
    if (count > UINT32_MAX / sizeof(WidebandSection))
    {
        sectionCount = 0;
        return QO_Fail;
    }
    const uint32_t bytes = count * (uint32_t)sizeof(WidebandSection);
    sections = static_cast<WidebandSection*>(
        allocator->AllocateMemory(bytes, kWidebandSectionsSource, kWidebandSectionsLine));
    if (sections == nullptr)
    {
        sectionCount = 0;
        return QO_Fail;
    }
    std::memset(static_cast<void*>(sections), 0, bytes);
    return QO_Success;
}

void WidebandSynthesis::Free(IQoPluginMemAlloc* allocator)
{
    if (sections != nullptr)
        allocator->FreeMemory(sections);
    sections = nullptr;
    // No section may be reached through a null array.
    sectionCount = 0;
}

void WidebandSynthesis::SetSections(const SectionCoefficients* coefficients, float directPathGain)
{
    directGain = directPathGain;
    for (uint32_t i = 0; i < sectionCount; ++i)
    {
        const float b0 = coefficients[i].b0;
        const float b1 = coefficients[i].b1;
        const float b2 = coefficients[i].b2;
        const float a1 = coefficients[i].a1;
        const float a2 = coefficients[i].a2;

        // Impulse response after 1, 2 and 3 samples (h0 = b0).
        const float h1 = b1 - a1 * b0;
        const float h2 = b2 - (h1 * a1 + a2 * b0);
        const float h3 = (b0 * (a2 * a1) + b1 * (-a2)) - h2 * a1;
        // Response to a unit x1, then to a unit x2, with zero input.
        const float c1 = b2 - b1 * a1;
        const float c2 = b1 * (-a2) - c1 * a1;
        const float c3 = b2 * (-a2) - (c2 + b1 * (-a2)) * a1;
        const float d1 = b2 * (-a1);
        const float d2 = b2 * (-a2) + d1 * (-a1);
        const float d3 = (-2.0f * a2) * d1 - d1 * (-a1) * a1;

        WidebandSection& s = sections[i];
        const float own[4] = {b0, b0, b0, b0};
        const float input2[4] = {0.0f, 0.0f, 0.0f, h1};
        const float input1[4] = {0.0f, 0.0f, h1, h2};
        const float input0[4] = {0.0f, h1, h2, h3};
        const float fromX1[4] = {b1, c1, c2, c3};
        const float fromX2[4] = {b2, d1, d2, d3};
        const float fromY1[4] = {-a1, a1 * a1 - a2, (a1 * a1) * (-a1) - (-2.0f * a2) * a1,
                                 -3.0f * a2 * (a1 * a1) + a2 * a2 + (a1 * a1) * a1 * a1};
        const float fromY2[4] = {-a2, a2 * a1, a2 * a2 + (-a1) * (a2 * a1),
                                 (-2.0f * a2) * (a2 * a1) - (-a1) * (a2 * a1) * a1};
        std::memcpy(s.ownInput, own, sizeof(own));
        std::memcpy(s.fromInput2, input2, sizeof(input2));
        std::memcpy(s.fromInput1, input1, sizeof(input1));
        std::memcpy(s.fromInput0, input0, sizeof(input0));
        std::memcpy(s.fromX1, fromX1, sizeof(fromX1));
        std::memcpy(s.fromX2, fromX2, sizeof(fromX2));
        std::memcpy(s.fromY1, fromY1, sizeof(fromY1));
        std::memcpy(s.fromY2, fromY2, sizeof(fromY2));
    }
}

void WidebandSynthesis::ResetState()
{
    for (uint32_t i = 0; i < sectionCount; ++i)
    {
        sections[i].x1 = 0.0f;
        sections[i].x2 = 0.0f;
        sections[i].y1 = 0.0f;
        sections[i].y2 = 0.0f;
    }
}

void WidebandSynthesis::Render(const float* exciter, uint32_t frames, float forceShape, float strikePoint,
                               float fadeGain, float outputGain, float* output)
{
    const float targetGain = fadeGain * outputGain;
    const bool ramp = targetGain != lastGain;
    // A ramped block is mixed at unit gain and scaled afterwards.
    const float termGain = ramp ? 1.0f : lastGain;

    MixScaled(output, exciter, 1.0f, termGain * (directGain * outputGain), frames);

    alignas(16) float scratch[kScratchFrames];
    const uint32_t count = sectionCount;
    for (uint32_t i = 0; i < count; ++i)
    {
        const float weight =
            ForceWeight(i, count, forceShape) * outputGain * termGain * (1.0f - StrikeComb(i, count, strikePoint));
        SectionKernel kernel(sections[i]);
        for (uint32_t start = 0; start < frames; start += kScratchFrames)
        {
            const uint32_t pass = frames - start < kScratchFrames ? frames - start : kScratchFrames;
            kernel.Filter(exciter + start, pass, scratch);
            MixScaled(output + start, scratch, 1.0f, weight, pass);
        }
        kernel.Save(sections[i]);
    }

    if (ramp)
    {
        // The last sample carries targetGain; the next block starts from there.
        const float from = lastGain;
        const float delta = targetGain - from;
        const float span = (float)frames;
        for (uint32_t j = 0; j < frames; ++j)
            output[j] *= from + ((float)(j + 1) * delta) / span;
        lastGain = targetGain;
    }
}
