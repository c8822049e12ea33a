// The mode bank: weights, fades and sums the resonator file's modes into the voice's output.
#pragma once

#include <cstdint>

#include "DerivedValues.h"
#include "NarrowbandMode.h"
#include "QO/SoundEngine/Common/IQoPluginMemAlloc.h"
#include "QO/SoundEngine/Common/QoTypes.h"

// Allocation tags (source name and number) the host allocator sees.
constexpr const char* kNarrowbandSource = "NarrowbandSynthesis";
constexpr int32_t kNarrowbandAllocTag = 27;

// The fade-out gain after the fraction `t` of a sound has played, for the
// shape `x` in [0, 1]: 1 for x at or below 0; otherwise from 1 at t = 0 to 0
// at t = 1, late and steep for small x, the straight line 1 - t near
// x = 0.4406, early for larger x.
float fadeCurve(float t, float x);

// The phase-modulation depth, in radians, that a Coarseness of 1 gives the
// modes: the render loop passes Coarseness, clamped to [0, 1], times this.
constexpr float kFullCoarsenessDepth = 1.7888544f;

// What shapes one buffer of the mode bank, as the render loop derives it
// from the voice's snapshot.
struct NarrowbandControls
{
    float forceShape;   // in [0, 1]: how many of the modes sound
    float fadeShape;    // in [0, 1]: the shape of the fade over the envelope
    float depth;        // phase-modulation depth the buffer ramps to, radians
    float strikePoint;  // in [0, 1]: weights the modes by their place
    float step;         // envelope samples per output frame
    float narrowGain;
    float outputGain;
};

// One per plug-in instance. The mode array comes from the host allocator and
// goes back through Free, never through the destructor.
class NarrowbandSynthesis
{
public:
    uint32_t modeCount = 0;            // modes of the current file; the low 8 bits are used
    NarrowbandMode* modes = nullptr;   // capacity modes, or null
    // The lane state of the render, in the same allocation after the modes:
    // 23 arrays of `laneStride` floats, each on a 64-byte boundary.
    float* lanes = nullptr;
    uint32_t laneStride = 0;
    // The allocation itself; `modes` starts on the first 64-byte boundary in it.
    void* block = nullptr;
    // The lanes hold the oscillators of the first lanesCount modes as the
    // last render left them (plain or modulated), sinceAnchor samples after
    // they last started from the exact phases. Cleared by Allocate, Free,
    // Retune and StartHit.
    uint32_t lanesCount = 0;
    uint32_t sinceAnchor = 0;
    uint8_t lanesModulated = 0;
    uint8_t lanesHold = 0;
    // The lanes also hold the force and strike weights of those modes for
    // weightsForce and weightsStrike; cleared with lanesHold.
    uint8_t weightsHold = 0;
    float weightsForce = 0.0f;
    float weightsStrike = 0.0f;
    // While the lanes hold, the modes' lastGain, lastEnvelope,
    // envelopePosition, lastDepth, finished and phaseLag lag behind: the
    // lanes keep each mode's gain and envelope, and these the values all
    // modes share (the position and depth reached, the samples played since
    // the modes were last written, and how many more may be played before a
    // mode's phases must be made again). SettleModes writes them back.
    uint8_t modesBehind = 0;
    float heldPosition = 0.0f;
    float heldDepth = 0.0f;
    uint32_t heldLag = 0;
    uint32_t lagRoom = 0;

    virtual ~NarrowbandSynthesis() {}

    // Takes room for `capacity` modes and their lane state in one block
    // (allocation tag NarrowbandSynthesis 27).
    // Called from Init or a load, never from a render call. A capacity of 0
    // or less allocates nothing and succeeds with `modes` null. Returns
    // QO_Fail, with `modes` null, when the allocator answers null.
    QoResult Allocate(IQoPluginMemAlloc* allocator, int8_t capacity);

    // Returns the array to `allocator` and forgets it. Safe when null.
    void Free(IQoPluginMemAlloc* allocator);

    // Writes what the lanes keep for the modes back into them, so their
    // render fields are as the last render left them. Call it before code
    // other than Render reads or changes a mode's render fields (a load, a
    // tuning, a test); StartHit and Retune call it themselves. Allocates
    // nothing; cannot fail.
    void SettleModes();

    // Tunes modes 0 to modeCount - 1 with `warp` and puts them back at the
    // start of their envelopes.
    void Retune(float warp);

    // Gives the file's modes (the low 8 bits of modeCount) their start gain,
    // envelope and depth for a new hit, from the strike point, force shape,
    // output gain and coarseness of `values`. Allocates nothing.
    void StartHit(const DerivedValues& values);

    // Adds the sound of the file's modes (the low 8 bits of modeCount) for
    // up to `frames` samples (at most kModeBlockFrames) to `output`, which
    // need not be aligned. Stops where the envelopes end; from then on it
    // writes nothing until the next hit. Runs on the process's lane
    // kernels. Allocates nothing; cannot fail.
    void Render(const NarrowbandControls& controls, uint32_t frames, float* output);
};
