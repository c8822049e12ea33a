// The eighteen derived parameter values that all synthesis reads.
#pragma once

// The parameter object keeps these contiguous and in this order; the
// instance copies them as one block into its snapshot.
struct DerivedValues
{
    float forceShape;
    float weightClamped;
    float forceClamped;
    float loopInterval;
    float exciterPitchCents;
    float exciterFade;
    float resonatorPitchCents;
    float resonatorFade;
    float frequencyWarp;
    float strikePoint;
    float coarseness;
    float wideGain;
    float narrowGain;
    float outputGain;
    float weightRaw;
    float forceRaw;
    float strikePointRaw;
    float coarsenessRaw;
};

static_assert(sizeof(DerivedValues) == 18 * sizeof(float), "DerivedValues is a block of eighteen floats");

// The values of a new instance's snapshot and of a new parameter object.
constexpr DerivedValues kDefaultDerivedValues = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                                 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
