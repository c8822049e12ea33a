// The mode bank: allocation, hit start, the per-buffer weights and fade, and the modes rendered across lanes.
#include "NarrowbandSynthesis.h"

#include <cmath>
#include <cstring>

#include "LaneDispatch.h"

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

constexpr double kTwoPiDouble = 6.283185307179586;
// The oscillators start again from the exact phase this often, so the
// rounding of the rotations cannot build up over a long buffer.
constexpr uint32_t kAnchorFrames = 1024;

// Arrays of the lane state, in this order: the ModeLanes arrays, the
// sample at which each mode's envelope segment ends, each mode's target
// gain, its force and strike weights, and its current envelope segment
// (the six values of an EnvelopeLine), then each mode's gain and envelope
// where the last render ended.
constexpr uint32_t kLaneArrays = 23;

uint32_t LaneStrideFor(uint32_t capacity) { return (capacity + kMaxLanes - 1) / kMaxLanes * kMaxLanes; }

// Bytes of the modes before the 64-byte aligned lane state.
uint32_t ModeBytes(uint32_t capacity) { return capacity * uint32_t(sizeof(NarrowbandMode)); }

ModeLanes LanesAt(float* base, uint32_t stride, uint32_t count)
{
    ModeLanes m;
    float** arrays[11] = {&m.cosine, &m.sine,      &m.cosStep, &m.sinStep,  &m.amplitude, &m.slope,
                          &m.curve,  &m.turns,     &m.turnStep, &m.depth,   &m.depthStep};
    for (uint32_t a = 0; a < 11; ++a)
        *arrays[a] = base + a * stride;
    m.count = count;
    return m;
}

// The oscillator phase `frames` samples after `phase`, in [0, 2 pi), from
// one product in double precision.
double PhaseAfter(float phase, float increment, uint32_t frames)
{
    const double p = double(phase) + double(increment) * double(frames);
    if (!(std::fabs(p) < 1.0e15))
        return 0.0;  // bounded before the conversion; not reached by finite tuning
    double turns = double(int64_t(p * (1.0 / kTwoPiDouble)));
    double r = p - turns * kTwoPiDouble;
    if (r < 0.0)
        r += kTwoPiDouble;
    if (r >= kTwoPiDouble)
        r -= kTwoPiDouble;
    return r;
}

}  // namespace

namespace
{
// An oscillator's exact phase `frames` samples after the mode's stored
// one, with the samples played since it was stored.
double PhaseLater(const NarrowbandMode& mode, float phase, float increment, uint32_t frames)
{
    return PhaseAfter(phase, increment, mode.phaseLag + frames);
}

// Where the modes' render fields come from: the modes themselves, or, while
// they lag behind, the lanes and the values all modes share.
struct HeldState
{
    bool behind;
    uint32_t lag;    // samples played since the modes' phaseLag was written
    float depth;     // every mode's lastDepth while behind
    float position;  // every mode's envelopePosition while behind
};

// Stores both phases at the current sample, once the lag grows large (a
// phase from one product stays exact to well below a float's rounding for
// lags below 2^24 samples).
constexpr uint32_t kMostPhaseLag = 1u << 24;
void SettlePhases(NarrowbandMode& mode)
{
    mode.carrierPhase = float(PhaseLater(mode, mode.carrierPhase, mode.carrierIncrement, 0));
    mode.modulatorPhase = float(PhaseLater(mode, mode.modulatorPhase, mode.modulatorIncrement, 0));
    if (mode.carrierPhase >= 6.2831855f)
        mode.carrierPhase = 0.0f;
    if (mode.modulatorPhase >= 6.2831855f)
        mode.modulatorPhase = 0.0f;
    mode.phaseLag = 0;
}

// Renders modes first .. first + n - 1 of `array` across the lanes and adds
// their sum to `output`: the buffer in stretches that end at an anchor or at
// the next envelope corner of any mode. With `continuing`, the lanes'
// oscillators are where the last render of these modes left them,
// `sinceAnchor` samples after their last anchor; otherwise they start from
// the exact phases. Returns the samples from the last anchor to the end.
// With `held.behind` the modes' gains, envelopes, depth and position are
// read from the lanes and `held`, not from the modes; with `defer` the
// render leaves them there and writes the modes nothing.
uint32_t RenderGroup(float* lanes, uint32_t laneStride, const BankWeights& weights, bool weighed, float level,
                     float depth, bool modulated, bool continuing, uint32_t sinceAnchor, const HeldState& held,
                     bool defer, NarrowbandMode* array, uint32_t first, uint32_t n, float step, uint32_t frames,
                     float* output)
{
    const LaneKernels* kernels = ActiveLaneKernels();
    ModeLanes m = LanesAt(lanes, laneStride, n);
    uint32_t* cornerAt = reinterpret_cast<uint32_t*>(lanes + 11 * laneStride);
    float* targets = lanes + 12 * laneStride;
    float* force = lanes + 13 * laneStride;
    float* strike = lanes + 14 * laneStride;
    // The segment of each mode, as arrays of the EnvelopeLine values.
    float* segmentStart = lanes + 15 * laneStride;
    float* segmentSpan = lanes + 16 * laneStride;
    float* segmentRise = lanes + 17 * laneStride;
    float* segmentGain = lanes + 18 * laneStride;
    float* segmentSlope = lanes + 19 * laneStride;
    float* segmentEnd = lanes + 20 * laneStride;
    float* heldGain = lanes + 21 * laneStride;
    float* heldEnvelope = lanes + 22 * laneStride;
    // The weights hold for a hit: found once, not at every call.
    if (!weighed)
        for (uint32_t l = 0; l < n; ++l)
        {
            force[l] = weights.Force(first + l);
            strike[l] = weights.Strike(first + l);
        }
    for (uint32_t l = 0; l < n; ++l)
        targets[l] = force[l] * level * strike[l];
    // Lanes past the last mode play nothing.
    const uint32_t padded = (n + kMaxLanes - 1) / kMaxLanes * kMaxLanes;
    for (uint32_t l = n; l < padded; ++l)
    {
        m.cosine[l] = m.sine[l] = m.amplitude[l] = m.slope[l] = m.curve[l] = 0.0f;
        m.cosStep[l] = 1.0f;
        m.sinStep[l] = m.turns[l] = m.turnStep[l] = m.depth[l] = m.depthStep[l] = 0.0f;
    }

    const float invFrames = 1.0f / float(frames);
    const float p0 = held.behind ? held.position : array[first].envelopePosition;
    // The next sample at which the oscillators start again from the exact
    // phase: at once unless they continue.
    uint32_t anchorAt = continuing ? kAnchorFrames - sinceAnchor : 0;
    uint32_t lastAnchor = 0;
    bool anchored = false;
    uint32_t done = 0;
    while (done < frames)
    {
        const bool anchor = done == anchorAt;
        if (anchor)
        {
            anchored = true;
            lastAnchor = done;
            anchorAt = done + kAnchorFrames;
        }
        const float position = float(done) * step + p0;
        uint32_t next = anchorAt < frames ? anchorAt : frames;
        // A corner further from the position than this lies beyond the
        // buffer's end however the division below rounds (the margin is
        // some 30 of its roundings), so most modes skip that division.
        const float beyond = float(frames - done) * step * 1.000002f;
        for (uint32_t l = 0; l < n; ++l)
        {
            NarrowbandMode& mode = array[first + l];
            if (anchor && mode.silent)
            {
                // No oscillator: a phase that is not a number stays out.
                m.cosine[l] = m.sine[l] = m.sinStep[l] = m.turns[l] = m.turnStep[l] = 0.0f;
                m.cosStep[l] = 1.0f;
            }
            else if (anchor)
            {
                // The oscillator from the exact phase at this sample.
                if (modulated)
                {
                    const double carrier =
                        PhaseLater(mode, mode.carrierPhase, mode.carrierIncrement, held.lag + done);
                    const float modulator =
                        done == 0 && mode.phaseLag + held.lag == 0
                            ? mode.modulatorPhase
                            : float(PhaseLater(mode, mode.modulatorPhase, mode.modulatorIncrement, held.lag + done));
                    sincosf(modulator, &m.sine[l], &m.cosine[l]);
                    mode.RotateModulator();
                    m.cosStep[l] = mode.modulatorCos;
                    m.sinStep[l] = mode.modulatorSin;
                    m.turns[l] = float(carrier / kTwoPiDouble);
                    if (m.turns[l] >= 1.0f)
                        m.turns[l] = 0.0f;
                    m.turnStep[l] = float(double(mode.carrierIncrement) / kTwoPiDouble);
                }
                else
                {
                    const float carrier =
                        done == 0 && mode.phaseLag + held.lag == 0
                            ? mode.carrierPhase
                            : float(PhaseLater(mode, mode.carrierPhase, mode.carrierIncrement, held.lag + done));
                    sincosf(carrier, &m.sine[l], &m.cosine[l]);
                    m.cosStep[l] = mode.carrierCos;
                    m.sinStep[l] = mode.carrierSin;
                }
            }
            if (modulated && (done == 0 || anchor))
            {
                // The depth, a line over the buffer.
                const float lastDepth = held.behind ? held.depth : mode.lastDepth;
                const float depthStep = mode.silent ? 0.0f : (depth - lastDepth) * invFrames;
                m.depth[l] = mode.silent ? 0.0f : float(done + 1) * depthStep + lastDepth;
                m.depthStep[l] = depthStep;
            }
            if (done == 0 || anchor || cornerAt[l] == done)
            {
                // A new buffer, a new envelope segment, or the exact
                // amplitude again: the gain (a line over the buffer) times
                // the envelope (a line within the segment) as value and
                // differences.
                float slope = 0.0f;
                float corner = 0.0f;
                float e = 0.0f;
                if (done == 0 && !anchor && continuing && position < segmentEnd[l])
                {
                    // Still in the segment the last call ended in, at the
                    // envelope value it ended with.
                    e = held.behind ? heldEnvelope[l] : mode.lastEnvelope;
                    slope = segmentSlope[l];
                    corner = segmentEnd[l];
                }
                else
                {
                    EnvelopeLine line;
                    e = mode.EnvelopeSegment(position, line);
                    slope = line.slope;
                    corner = line.end;
                    segmentStart[l] = line.start;
                    segmentSpan[l] = line.span;
                    segmentRise[l] = line.rise;
                    segmentGain[l] = line.gain;
                    segmentSlope[l] = line.slope;
                    segmentEnd[l] = line.end;
                }
                const float lastGain = held.behind ? heldGain[l] : mode.lastGain;
                const float gainSlope = (targets[l] - lastGain) * invFrames;
                const float g = float(done + 1) * gainSlope + lastGain;
                const float es = slope * step;
                m.amplitude[l] = g * e;
                m.slope[l] = g * es + gainSlope * e + gainSlope * es;
                m.curve[l] = 2.0f * gainSlope * es;
                // Samples before the corner; at least one, so the loop moves.
                const float distance = corner - position;
                uint32_t until = frames;
                if (!(distance > beyond))
                {
                    const float ahead = ceilf(distance / step);
                    until = done + 1;
                    if (ahead >= float(frames - done))
                        until = frames;
                    else if (ahead >= 1.0f)
                        until = done + uint32_t(ahead);
                }
                cornerAt[l] = until;
            }
            if (cornerAt[l] < next)
                next = cornerAt[l];
        }
        if (modulated)
            kernels->RenderModulatedModes(m, next - done, output + done);
        else
            kernels->RenderModes(m, next - done, output + done);
        done = next;
    }

    // The envelopes where the buffer ends: across the lanes from each
    // mode's segment, the same values EnvelopeAt gives; a mode whose
    // segment ended in the buffer looks its new one up.
    // The lanes keep them with the gains; the modes get them now unless
    // they are to lag behind (SettleModes then writes the same values).
    const float end = float(frames) * step + p0;
    for (uint32_t l = 0; l < n; ++l)
    {
        float fraction = (end - segmentStart[l]) / segmentSpan[l];
        fraction = !(fraction > 0.0f) ? 0.0f : (fraction < 1.0f ? fraction : 1.0f);
        heldEnvelope[l] = segmentRise[l] * fraction + segmentGain[l];
        heldGain[l] = targets[l];
    }
    if (!defer)
        for (uint32_t l = 0; l < n; ++l)
        {
            NarrowbandMode& mode = array[first + l];
            mode.lastGain = targets[l];
            mode.lastEnvelope = end < segmentEnd[l] ? heldEnvelope[l] : mode.EnvelopeAt(end);
            mode.envelopePosition = end;
            if (end >= float(mode.endTime))
                mode.finished = 1;
            // The oscillators' phases are made when they start again.
            mode.phaseLag += held.lag + frames;
            if (mode.phaseLag >= kMostPhaseLag)
                SettlePhases(mode);
            mode.lastDepth = modulated ? depth : 0.0f;
        }
    return anchored ? frames - lastAnchor : sinceAnchor + frames;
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
    lanesHold = 0;
    weightsHold = 0;
    modesBehind = 0;
    if (capacity <= 0)
        return QO_Success;  // a sound without modes needs no array
    const uint32_t stride = LaneStrideFor(uint32_t(capacity));
    // The allocator promises 16-byte alignment; 48 bytes more put the modes,
    // whole 64-byte lines each, and the lane state after them on 64-byte
    // boundaries.
    const uint32_t size = 48u + ModeBytes(uint32_t(capacity)) + kLaneArrays * stride * uint32_t(sizeof(float));
    block = allocator->AllocateMemory(size, kNarrowbandSource, kNarrowbandAllocTag);
    if (block == nullptr)
    {
        modes = nullptr;
        return QO_Fail;
    }
    const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + 63u) & ~uintptr_t(63u);
    modes = reinterpret_cast<NarrowbandMode*>(start);
    // Cleared once here, so every table is zero past its breakpoints from
    // the start and a resonator load clears only what it leaves behind.
    std::memset(static_cast<void*>(modes), 0, ModeBytes(uint32_t(capacity)));
    lanes = reinterpret_cast<float*>(start + ModeBytes(uint32_t(capacity)));
    laneStride = stride;
    return QO_Success;
}

void NarrowbandSynthesis::Free(IQoPluginMemAlloc* allocator)
{
    if (block != nullptr)
        allocator->FreeMemory(block);
    block = nullptr;
    modes = nullptr;
    lanes = nullptr;
    laneStride = 0;
    lanesHold = 0;
    weightsHold = 0;
    modesBehind = 0;
}

void NarrowbandSynthesis::SettleModes()
{
    if (!modesBehind)
        return;
    modesBehind = 0;
    if (modes == nullptr || lanes == nullptr)
        return;
    const float* segmentEnd = lanes + 20 * laneStride;
    const float* heldGain = lanes + 21 * laneStride;
    const float* heldEnvelope = lanes + 22 * laneStride;
    const float end = heldPosition;
    for (uint32_t l = 0; l < lanesCount; ++l)
    {
        NarrowbandMode& mode = modes[l];
        mode.lastGain = heldGain[l];
        mode.lastEnvelope = end < segmentEnd[l] ? heldEnvelope[l] : mode.EnvelopeAt(end);
        mode.envelopePosition = end;
        if (end >= float(mode.endTime))
            mode.finished = 1;
        mode.phaseLag += heldLag;
        if (mode.phaseLag >= kMostPhaseLag)
            SettlePhases(mode);
        mode.lastDepth = heldDepth;
    }
    heldLag = 0;
}

void NarrowbandSynthesis::Retune(float warp)
{
    SettleModes();
    lanesHold = 0;
    weightsHold = 0;
    if (modes == nullptr)
        return;
    for (uint32_t i = 0; i < modeCount; ++i)
        modes[i].Tune(warp);
}

void NarrowbandSynthesis::StartHit(const DerivedValues& values)
{
    SettleModes();
    lanesHold = 0;
    weightsHold = 0;
    NarrowbandMode* const array = modes;
    const uint8_t count = uint8_t(modeCount);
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

void NarrowbandSynthesis::Render(const NarrowbandControls& controls, uint32_t frames, float* output)
{
    NarrowbandMode* const array = modes;
    const uint8_t count = uint8_t(modeCount);
    const float forceShape = controls.forceShape;
    const float depth = controls.depth;
    const float strikePoint = controls.strikePoint;
    const float step = controls.step;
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
    const float p = modesBehind ? heldPosition : array[0].envelopePosition;
    if (!(end > p))
        return;
    if (float(frames - 1) * step + p >= end)
    {
        // Whole steps that fit before the end; the rest of the buffer keeps
        // what it holds.
        const float fit = floorf((end - p) / step);
        frames = fit < float(frames) ? uint32_t(fit) : frames;
    }
    const float fade = fadeCurve((p + float(frames) * step) / end, controls.fadeShape);
    const float level = (controls.narrowGain * controls.outputGain) * fade;

    const BankWeights weights(strikePoint, forceShape, count);
    bool modulated = depth != 0.0f;
    if (modesBehind)
        modulated = modulated || heldDepth != 0.0f;
    else
        for (uint32_t i = 0; i < count; ++i)
            modulated = modulated || array[i].lastDepth != 0.0f;
    if (frames == 0)
    {
        SettleModes();
        for (uint32_t i = 0; i < count; ++i)
        {
            NarrowbandMode& mode = array[i];
            mode.finished = 1;
            if (modulated)
            {
                mode.lastGain = weights.Force(i) * level * weights.Strike(i);
                mode.lastEnvelope = 0.0f;
                mode.lastDepth = depth;
            }
        }
        return;
    }
    if (lanes == nullptr)
        return;
    // The lanes' oscillators go on from the last render when it rendered
    // the same modes the same way (and nothing restarted them since): the
    // exact phases are taken again only every kAnchorFrames samples, not at
    // every call.
    const bool continuing =
        lanesHold && lanesCount == count && lanesModulated == uint8_t(modulated) && count <= laneStride;
    // The weights of the last call hold for the same modes, force shape and
    // strike point.
    const bool weighed =
        weightsHold && lanesCount == count && weightsForce == forceShape && weightsStrike == strikePoint;
    // Modes the lanes do not go on with read their own fields.
    if (!continuing)
        SettleModes();
    // The modes lag behind from here on while the lanes hold them all; the
    // first such render finds how far their phases may lag.
    const bool defer = count <= laneStride;
    if (defer && !modesBehind)
    {
        uint32_t mostLag = 0;
        for (uint32_t i = 0; i < count; ++i)
            mostLag = array[i].phaseLag > mostLag ? array[i].phaseLag : mostLag;
        lagRoom = mostLag < kMostPhaseLag ? kMostPhaseLag - mostLag : 0;
        heldLag = 0;
    }
    const HeldState held{modesBehind != 0, modesBehind ? heldLag : 0u, heldDepth, heldPosition};
    // Modes in groups of as many as the lane state holds (all of them: the
    // count stays within the capacity the lanes were sized for).
    uint32_t since = 0;
    for (uint32_t first = 0; first < count; first += laneStride)
    {
        const uint32_t n = count - first < laneStride ? count - first : laneStride;
        since = RenderGroup(lanes, laneStride, weights, weighed, level, depth, modulated, continuing, sinceAnchor,
                            held, defer, array, first, n, step, frames, output);
    }
    if (defer)
    {
        modesBehind = 1;
        heldPosition = float(frames) * step + p;
        heldDepth = modulated ? depth : 0.0f;
        heldLag += frames;
        lanesCount = count;
        // A mode's phases are made again once its lag grows large, at the
        // same render as when the modes are written every render.
        if (heldLag >= lagRoom)
            SettleModes();
    }
    weightsHold = count <= laneStride ? 1 : 0;
    weightsForce = forceShape;
    weightsStrike = strikePoint;
    lanesHold = count <= laneStride ? 1 : 0;
    lanesCount = count;
    lanesModulated = uint8_t(modulated);
    sinceAnchor = since;
}

