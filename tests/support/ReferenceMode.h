// The per-mode render paths of a mode: the slow, independent form of the mode bank's sound, for tests.
#pragma once

#include <cstdint>

#include "NarrowbandMode.h"

// The polynomial sine of the fast path. Its phase leads the carrier phase by
// a quarter turn, so its sine is the cosine the other paths produce.
struct FastSineState
{
    float phase;      // radians, in [-pi, pi)
    float increment;  // radians per sample
};

// Writes `count` samples of the polynomial sine times an amplitude ramp from
// `a0` (first sample) in steps of (a1 - a0) / count, and leaves `state.phase`
// at the phase of the sample after the last one. Works four samples at a
// time; the run path calls it with positive multiples of 16.
void FastSineBlock(FastSineState& state, float* out, int32_t count, float a0, float a1);

// A mode that renders itself into a caller's block: per sample with the
// library's sine (modulated or not) or in runs whose whole blocks of 16 go
// through the polynomial sine. Load, Reload and Tune also restart its fast
// sine. Every path writes at most kModeBlockFrames samples.
struct ReferenceMode : NarrowbandMode
{
    FastSineState fastSine;
    uint8_t fastSineStale;  // fastSine must be derived again from carrierPhase

    void Load(uint32_t sampleRate, float baseFrequency, float initialPhase, float warp);
    void Reload(uint32_t sampleRate, float baseFrequency, float initialPhase, float warp, uint8_t count,
                uint32_t endTime, const uint8_t* packed);
    void Tune(float warp);

    // Renders `frames` phase-modulated samples into block[0 ..], depth and
    // gain ramping linearly to their targets. Ignores `finished`. `block`
    // holds kModeBlockFrames samples, 16-byte aligned, here and below.
    void RenderModulated(float* block, uint32_t frames, float step, float depthTarget, float gainTarget);

    // Renders `count` unmodulated samples one by one from `writeIndex` on,
    // the gain rising by `gainSlope` per sample, then resyncs the fast sine.
    void RenderSamples(float* block, uint32_t count, float step, float gainSlope, uint32_t& writeIndex);

    // Renders at most `frames` unmodulated samples from `writeIndex` on,
    // stopping at the next envelope corner; whole blocks of 16 go through
    // the polynomial sine. Always renders at least one sample when `frames`
    // is not 0. A finished mode writes zeros and changes nothing else.
    void RenderRun(float* block, uint32_t frames, float step, float gainSlope, uint32_t& writeIndex);

    // Derives the fast sine's phase and increment from the carrier.
    void ResyncFastSine();

private:
    void StartFastSine();
};
