// The wideband synthesizer: section bank memory, coefficients and the render with sections across lanes.
#include "WidebandSynthesis.h"

#include <cmath>
#include <cstring>

#include "LaneDispatch.h"
#include "MixScaled.h"
#include "QO/SoundEngine/Common/IQoPluginMemAlloc.h"

namespace
{
// Sections filtered together per call of the lane kernel: their state and
// coefficients wait in a small structure-of-arrays block on the stack.
constexpr uint32_t kGroupSections = 64;
static_assert(kGroupSections % kMaxLanes == 0, "groups fill whole units");

// The same level below which the kernels put a ringing section to rest.
constexpr float kRingEnded = 1e-15f;

// One group's lanes: coefficients, weights and state, 64-byte aligned.
struct alignas(64) SectionGroup
{
    float b0[kGroupSections];
    float b1[kGroupSections];
    float b2[kGroupSections];
    float a1[kGroupSections];
    float a2[kGroupSections];
    float weight[kGroupSections];
    float x1[kGroupSections];
    float x2[kGroupSections];
    float y1[kGroupSections];
    float y2[kGroupSections];

    SectionLanes Lanes(uint32_t count)
    {
        return {b0, b1, b2, a1, a2, weight, x1, x2, y1, y2, count};
    }
};

// A block whose length is not a multiple of four moves each section on over
// zeros to the next multiple, as the four-sample block form always has.
void AdvanceOverZeros(WidebandSection& s, uint32_t count)
{
    const float b1 = s.b1;
    const float b2 = s.b2;
    const float a1 = s.a1;
    const float a2 = s.a2;
    for (uint32_t k = 0; k < count; ++k)
    {
        const float y = (((0.0f + b1 * s.x1) + b2 * s.x2) - a2 * s.y2) - a1 * s.y1;
        s.x2 = s.x1;
        s.x1 = 0.0f;
        s.y2 = s.y1;
        s.y1 = y;
    }
    if (std::fabs(s.y1) < kRingEnded && std::fabs(s.y2) < kRingEnded)
    {
        s.y1 = 0.0f;
        s.y2 = 0.0f;
    }
}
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
        allocator->AllocateMemory(bytes, kWidebandSectionsSource, kWidebandSectionsTag));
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
        WidebandSection& s = sections[i];
        s.b0 = coefficients[i].b0;
        s.b1 = coefficients[i].b1;
        s.b2 = coefficients[i].b2;
        s.a1 = coefficients[i].a1;
        s.a2 = coefficients[i].a2;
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

    const uint32_t count = sectionCount;
    const LaneKernels* kernels = ActiveLaneKernels();
    const uint32_t pad = (4u - frames % 4u) % 4u;
    SectionGroup group;
    for (uint32_t first = 0; first < count; first += kGroupSections)
    {
        const uint32_t n = count - first < kGroupSections ? count - first : kGroupSections;
        const uint32_t padded = (n + kMaxLanes - 1) / kMaxLanes * kMaxLanes;
        for (uint32_t l = 0; l < padded; ++l)
        {
            if (l >= n)
            {
                // Unused lanes: no input, no feedback, no weight.
                group.b0[l] = group.b1[l] = group.b2[l] = group.a1[l] = group.a2[l] = group.weight[l] = 0.0f;
                group.x1[l] = group.x2[l] = group.y1[l] = group.y2[l] = 0.0f;
                continue;
            }
            const uint32_t i = first + l;
            const WidebandSection& s = sections[i];
            group.b0[l] = s.b0;
            group.b1[l] = s.b1;
            group.b2[l] = s.b2;
            group.a1[l] = s.a1;
            group.a2[l] = s.a2;
            group.weight[l] = ForceWeight(i, count, forceShape) * outputGain * termGain *
                              (1.0f - StrikeComb(i, count, strikePoint));
            group.x1[l] = s.x1;
            group.x2[l] = s.x2;
            group.y1[l] = s.y1;
            group.y2[l] = s.y2;
        }
        SectionLanes lanes = group.Lanes(n);
        if (frames > 0)
            kernels->RenderSections(lanes, exciter, frames, output);
        for (uint32_t l = 0; l < n; ++l)
        {
            WidebandSection& s = sections[first + l];
            s.x1 = group.x1[l];
            s.x2 = group.x2[l];
            s.y1 = group.y1[l];
            s.y2 = group.y2[l];
            if (pad != 0)
                AdvanceOverZeros(s, pad);
        }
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
