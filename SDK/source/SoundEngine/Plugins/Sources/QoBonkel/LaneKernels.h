// The render kernels at one lane width: the mode bank in lanes, plain and phase-modulated, and the section bank.
#pragma once

#include <cstdint>

// Lanes of every structure-of-arrays block are padded to a multiple of this,
// the widest unit, and each array starts on a 64-byte boundary.
constexpr uint32_t kMaxLanes = 16;

// The mode bank's per-lane state over one stretch of samples: mode i sits in
// lane i of every array. Unused lanes hold zero amplitude.
struct ModeLanes
{
    float* cosine;     // the oscillator: carrier (plain) or modulator (modulated)
    float* sine;
    float* cosStep;    // rotation by one sample's phase increment
    float* sinStep;
    float* amplitude;  // gain times envelope, as a quadratic: value,
    float* slope;      // first difference
    float* curve;      // and the constant second difference
    float* turns;      // carrier phase in turns, in [0, 1) (modulated only)
    float* turnStep;
    float* depth;      // phase deviation in carrier cycles (modulated only)
    float* depthStep;
    uint32_t count;    // lanes in use, rounded up to a whole unit by the kernels
};

// The sections of the wideband bank, one per lane: the recurrence
// y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2 with each section's weight.
struct SectionLanes
{
    float* b0;
    float* b1;
    float* b2;
    float* a1;
    float* a2;
    float* weight;
    float* x1;
    float* x2;
    float* y1;
    float* y2;
    uint32_t count;
};

// One width's kernels. Each adds its sum to `out` (any alignment) and leaves
// the lane state at the sample after the last one.
struct LaneKernels
{
    uint32_t width;  // lanes per unit; 1 names the scalar twin (four plain lanes)
    void (*RenderModes)(ModeLanes& lanes, uint32_t frames, float* out);
    void (*RenderModulatedModes)(ModeLanes& lanes, uint32_t frames, float* out);
    // Sections driven by `in`; sections ringing below 1e-15 are set to rest.
    void (*RenderSections)(SectionLanes& lanes, const float* in, uint32_t frames, float* out);
};

// The kernels of each width, null where this build or CPU cannot run them.
const LaneKernels* ScalarLaneKernels();
const LaneKernels* LaneKernels4();
const LaneKernels* LaneKernels8();
const LaneKernels* LaneKernels16();
