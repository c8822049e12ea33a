// One resonant mode: a cosine carrier under a piecewise-linear envelope, optionally phase-modulated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QO/SoundEngine/Plugins/QoBonkelWireFormat.h"

// Samples one render call may produce: the largest host buffer.
constexpr uint32_t kModeBlockFrames = 4096;
// Corners an envelope can hold.
constexpr uint32_t kMaxBreakpoints = kBonkelMaxBreakpoints;

// One corner of an envelope, laid out as in a mode record of an analysis file.
struct EnvelopeBreakpoint
{
    uint32_t time;  // position in samples of the analysis file
    float gain;     // linear amplitude at that position
};

static_assert(sizeof(EnvelopeBreakpoint) == 8, "a breakpoint is 8 bytes, as in the file");

// One straight segment of an envelope, as EnvelopeAt evaluates it: the
// value at `position` is rise x ((position - start) / span), the fraction
// held in [0, 1], plus gain. `slope` is the rise per file sample and `end`
// the position of the corner that ends the segment.
struct EnvelopeLine
{
    float start;
    float span;
    float rise;
    float gain;
    float slope;
    float end;

    float At(float position) const
    {
        float fraction = (position - start) / span;
        fraction = !(fraction > 0.0f) ? 0.0f : (fraction < 1.0f ? fraction : 1.0f);
        return rise * fraction + gain;
    }
};

// A plain record: the bank keeps its modes in one array from the host
// allocator, so a mode has no constructor, holds no pointers and allocates
// nothing. The bank renders all modes together across lanes from these
// fields; a mode renders nothing itself.
class NarrowbandMode
{
public:
    // The fields the bank's render reads and writes every buffer come first:
    // they fill one 64-byte line, so a buffer touches that line and the one
    // or two lines of the table around the current segment, not the whole
    // record.
    uint32_t endTime;         // end of the envelope in file samples; it is 0 there
    float envelopePosition;   // file samples
    float lastDepth;          // values reached at the end of the last render
    float lastEnvelope;
    float lastGain;
    float carrierIncrement;   // radians per output sample
    float carrierPhase;
    float modulatorIncrement;
    float modulatorPhase;
    // One sample's rotation of the carrier and of the modulator: cosine and
    // sine of the increments, rounded once from double precision. The
    // modulator's is derived on its first use after a tuning (only coarse
    // sound needs it).
    float carrierCos;
    float carrierSin;
    float modulatorCos;
    float modulatorSin;
    uint8_t breakpointCount;
    uint8_t breakpointIndex;  // breakpoint that opens the current segment
    uint8_t finished;         // the envelope has run out
    // Data this mode cannot play: no usable envelope, or a non-finite
    // frequency or phase. Decided at Load and SetBreakpoints; the render paths
    // then write zeros while the envelope position runs on as usual.
    uint8_t silent;
    // The frequency, increments, rotations and bandwidth hold for tunedWarp
    // and the current base frequency and rate: a Tune with the same warp
    // only restarts playback. Cleared by every Load.
    uint8_t tuned;
    uint8_t modulatorRotated;  // modulatorCos and modulatorSin hold for the current tuning
    // Samples played since carrierPhase and modulatorPhase were last made:
    // a render only counts them, and the phases are made from one product
    // when the oscillators start again from the exact phase.
    uint32_t phaseLag;

    // Read when tuning.
    float baseFrequency;   // Hz, as read from the file
    float frequency;       // Hz after warping, within [1, sampleRate / 2]
    float initialPhase;    // radians, as read from the file
    float bandwidth;       // modulator rate, Hz
    uint32_t sampleRate;   // output rate, Hz
    float tunedWarp;

    // Last, read only around the current segment; aligned so the record
    // comes to whole 64-byte lines.
    alignas(32) EnvelopeBreakpoint breakpoints[kMaxBreakpoints];

    // Clears the envelope table, takes the output rate and the
    // mode's frequency and start phase, and tunes with `warp`. The envelope
    // stays empty (and the mode silent) until SetBreakpoints.
    void Load(uint32_t sampleRate, float baseFrequency, float initialPhase, float warp);

    // Copies `count` packed little-endian 8-byte breakpoints (any alignment)
    // and the envelope end, and clears the slots the previous envelope used
    // beyond them. At most kMaxBreakpoints are taken. An envelope
    // without corners, with times that do not strictly increase, with its
    // last corner at or after `endTime`, or with non-finite gains makes the
    // mode silent.
    void SetBreakpoints(uint8_t count, uint32_t endTime, const uint8_t* packed);

    // Load and SetBreakpoints in one, for a mode of the bank's array, whose
    // table slots from breakpointCount on are already zero (the array is
    // cleared when allocated, and Load and SetBreakpoints keep it so):
    // instead of the whole table, only the slots the previous envelope used
    // beyond the new one's are cleared. The mode ends as Load and
    // SetBreakpoints leave it.
    void Reload(uint32_t sampleRate, float baseFrequency, float initialPhase, float warp, uint8_t count,
                uint32_t endTime, const uint8_t* packed);

    // Warps and clamps the frequency, derives the increments and the
    // modulator rate, and puts the mode back at the start of its envelope.
    void Tune(float warp);

    // The frequency-dependent part of Tune: frequency, increments, rotations
    // and bandwidth for `warp`; marks them tuned for it.
    void TuneFrequency(float warp);

    // Moves the segment forward to `position` and returns the envelope there
    // (0 for a silent mode): always between the gains of the segment's two
    // corners, whatever the position.
    float EnvelopeAt(float position);

    // EnvelopeAt, and also the segment that holds `position`, whose At
    // gives the same values as EnvelopeAt within it. A silent mode's
    // segment is 0 everywhere and ends at endTime.
    float EnvelopeSegment(float position, EnvelopeLine& line);

    // Derives modulatorCos and modulatorSin from the modulator increment
    // unless they already hold for it.
    void RotateModulator();
};

// The bank lays its modes out from a 64-byte boundary: whole lines per mode,
// and the render's fields in the first one.
static_assert(sizeof(NarrowbandMode) % 64 == 0, "a mode record is whole 64-byte lines");
static_assert(offsetof(NarrowbandMode, phaseLag) + 4 <= 64, "the render's fields fill the first line of a mode");
