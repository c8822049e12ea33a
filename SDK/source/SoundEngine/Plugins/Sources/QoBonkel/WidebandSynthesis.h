// The wideband synthesizer: the exciter filtered through a parallel bank of second-order sections.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QO/SoundEngine/Common/QoTypes.h"

class IQoPluginMemAlloc;

// One section as a transfer function (b0 + b1 z^-1 + b2 z^-2) / (a0 + a1 z^-1 + a2 z^-2).
// Designs always set a0 to 1 and nothing reads it.
struct SectionCoefficients
{
    float b0;
    float b1;
    float b2;
    float a0;
    float a1;
    float a2;
};

// One section of the bank: the memory of
//   y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2]
// and its coefficients. The render runs the recurrence itself with the
// sections across lanes, so nothing else is kept.
struct WidebandSection
{
    float x1;  // previous input
    float x2;  // input before x1
    float y1;  // previous output
    float y2;  // output before y1
    float b0;
    float b1;
    float b2;
    float a1;
    float a2;
};

static_assert(sizeof(WidebandSection) == 36, "a section is 9 floats");
static_assert(offsetof(WidebandSection, x1) == 0 && offsetof(WidebandSection, y2) == 12, "state comes first");

// Allocation tags (source name and number) the host allocator sees.
constexpr const char* kWidebandSectionsSource = "WidebandSynthesis";
constexpr int32_t kWidebandSectionsTag = 30;

// One per instance. Runs on the instance's calling thread; no locks.
class WidebandSynthesis
{
public:
    WidebandSection* sections;  // from the host allocator; null until allocated
    uint32_t sectionCount;
    float directGain;  // gain of the path that bypasses the sections
    float lastGain;    // overall gain reached on the last sample of the previous render

    WidebandSynthesis() : sections(nullptr), sectionCount(0), directGain(0.0f), lastGain(0.0f) {}
    // Does nothing: the owner calls Free first. Defined here so that code built with type information
    // (tests, tools) can emit it next to the plug-in's own code, which is built without.
    virtual ~WidebandSynthesis() {}

    // Takes an array of `count` zeroed sections from `allocator` (allocation tag WidebandSynthesis 30; a count of
    // 0 asks for an empty block) and sets lastGain to 1. On a null answer sections stays null, sectionCount
    // becomes 0 and the result is QO_Fail. Allocates; call from Init or a load, never while rendering, and
    // only when no array is held (Free first).
    QoResult Allocate(IQoPluginMemAlloc* allocator, uint32_t count);

    // Returns the array to `allocator`, if there is one. Leaves an empty bank.
    void Free(IQoPluginMemAlloc* allocator);

    // Stores the direct gain and the coefficients of record i of `coefficients` in section i, for every
    // section of the bank (a0 is not read: designs set it to 1); the states are kept. `coefficients`
    // holds at least sectionCount records. Allocates nothing.
    void SetSections(const SectionCoefficients* coefficients, float directPathGain);

    // Clears the memory of every section; coefficients and gains stay.
    void ResetState();

    // Puts the bank at the start of a hit: clears the memory of every section
    // and sets the overall gain to 1, from which the hit's first block ramps
    // to its target. Coefficients and the direct gain stay. Allocates nothing.
    void StartHit()
    {
        ResetState();
        lastGain = 1.0f;
    }

    // Mixes one block of `frames` exciter samples, filtered through the bank and weighted per section by
    // force and strike point (and the direct path), into `output`. When the overall gain moves (lastGain
    // differs from fadeGain * outputGain) the block is mixed at unit gain and then every sample of
    // `output` in the block is multiplied by the ramp from lastGain to that target: the ramp scales what
    // the buffer holds, not only what this call added, so the caller hands over a zeroed block (the
    // render loop clears the buffer first and adds the modes after). outputGain thus enters twice, in
    // every term and in the ramp's target. `exciter` and `output` may be unaligned; no sample outside
    // the block is read or written. forceShape and strikePoint come clamped to [0, 1]. Render-safe:
    // allocates nothing, cannot fail.
    void Render(const float* exciter, uint32_t frames, float forceShape, float strikePoint, float fadeGain,
                float outputGain, float* output);
};
