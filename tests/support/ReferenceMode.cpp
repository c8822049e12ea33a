// The per-mode render paths of a mode: one mode at a time into a block of its own, per sample with the
// library's sine or in runs of the polynomial sine. The slow, independent form of the bank's sound.
#include "ReferenceMode.h"

#include <cmath>
#include <cstring>

#include "FourLane.h"

namespace
{
constexpr float kTwoPi = 6.2831855f;
constexpr float kPi = 3.1415927f;
constexpr float kHalfPi = 1.5707964f;
constexpr float kInvTwoPi = 0.15915494f;
// A lane phase at or above this wraps by one turn: the next float below pi.
constexpr float kLaneWrap = 3.1415925f;


// Odd degree-7 fit of the sine over [-pi, pi], within 0.003.
constexpr float kSine3 = -0.16652186f;
constexpr float kSine5 = 0.008199913f;
constexpr float kSine7 = -0.00016147594f;

// fmodf(x, 2 pi), without the library call for the values phases take:
// below one turn in magnitude the remainder is x itself, and for x in
// [2 pi, 4 pi) it is x - 2 pi, which that subtraction gives exactly.
float WrapTurns(float x)
{
    if (std::fabs(x) < kTwoPi)
        return x;
    if (x >= kTwoPi && x < 2.0f * kTwoPi)
        return x - kTwoPi;
    return fmodf(x, kTwoPi);
}

// The fast sine's phase for a carrier phase: a quarter turn ahead, in
// [-pi, pi). The last step also folds carrier phases below -3pi/2 (only a
// file's start phase can be that far out) so the polynomial never leaves
// the range it is fitted on.
float FastSinePhaseFor(float carrierPhase)
{
    float phase = WrapTurns(WrapTurns(carrierPhase + kHalfPi) + kPi) + (-kPi);
    if (phase < -kPi)
        phase += kTwoPi;
    return phase;
}

// A silent mode's render: zeros, with the envelope position running on so
// that the bank still sees the envelopes end.
void RenderSilence(NarrowbandMode& mode, float* block, uint32_t start, uint32_t count, float step)
{
    std::memset(block + start, 0, count * sizeof(float));
    float position = mode.envelopePosition;
    for (uint32_t i = 0; i < count; ++i)
        position += step;
    mode.envelopePosition = position;
    if (count > 0 && position >= float(mode.endTime))
        mode.finished = 1;
}

// Samples `count` fit in the block from `writeIndex` on.
uint32_t RoomFor(uint32_t count, uint32_t writeIndex)
{
    if (writeIndex >= kModeBlockFrames)
        return 0;
    return count < kModeBlockFrames - writeIndex ? count : kModeBlockFrames - writeIndex;
}

FourLane SinePolynomial(const FourLane& t)
{
    const FourLane t2 = t * t;
    const FourLane t3 = t2 * t;
    return t + t3 * (FourLane::Splat(kSine3) + t2 * (FourLane::Splat(kSine5) + t2 * FourLane::Splat(kSine7)));
}

enum class Amplitude
{
    Unit,
    Constant,
    Ramp,
};

template <Amplitude kind>
void SineGroups(FourLane& phase, const FourLane& step4, FourLane& amplitude, const FourLane& amplitudeStep,
                float* out, int32_t groups)
{
    for (int32_t g = 0; g < groups; ++g)
    {
        FourLane y = SinePolynomial(phase);
        if constexpr (kind != Amplitude::Unit)
            y = y * amplitude;
        y.StoreUnaligned(out + 4 * g);
        if constexpr (kind == Amplitude::Ramp)
            amplitude += amplitudeStep;
        phase = (phase + step4).AddWhereAtLeast(kLaneWrap, -kTwoPi);
    }
}

float WrapLane(float phase) { return phase >= kLaneWrap ? phase + (-kTwoPi) : phase; }
}  // namespace

void FastSineBlock(FastSineState& state, float* out, int32_t count, float a0, float a1)
{
    if (count <= 0)
        return;
    const float increment = state.increment;
    const float p0 = state.phase;
    const float p1 = WrapLane(p0 + increment);
    const float p2 = WrapLane(p1 + increment);
    const float p3 = WrapLane(p2 + increment);
    const float fourSteps = 4.0f * increment;
    const FourLane step4 = FourLane::Splat(fourSteps < kTwoPi ? fourSteps : fourSteps + (-kTwoPi));
    FourLane phase = FourLane::Set(p0, p1, p2, p3);

    FourLane amplitude = FourLane::Splat(a0);
    FourLane amplitudeStep = FourLane::Splat(0.0f);
    const int32_t groups = count / 4;
    const int32_t rest = count % 4;
    if (a1 != a0)
    {
        const float s = (a1 - a0) / float(count);
        amplitude = FourLane::Set(a0, a0 + s, a0 + 2.0f * s, a0 + 3.0f * s);
        amplitudeStep = FourLane::Splat(4.0f * s);
        SineGroups<Amplitude::Ramp>(phase, step4, amplitude, amplitudeStep, out, groups);
    }
    else if (a0 != 1.0f)
    {
        SineGroups<Amplitude::Constant>(phase, step4, amplitude, amplitudeStep, out, groups);
    }
    else
    {
        SineGroups<Amplitude::Unit>(phase, step4, amplitude, amplitudeStep, out, groups);
    }

    if (rest > 0)
    {
        // Not reached from the render path (multiples of 16): the first
        // lanes of one more group.
        const FourLane y = SinePolynomial(phase) * amplitude;
        for (int32_t l = 0; l < rest; ++l)
            out[4 * groups + l] = y.Lane(l);
        state.phase = phase.Lane(rest);
    }
    else
    {
        state.phase = phase.Lane(0);
    }
}

void ReferenceMode::StartFastSine()
{
    fastSineStale = 0;
    fastSine.phase = FastSinePhaseFor(initialPhase);
    fastSine.increment = carrierIncrement;
}

void ReferenceMode::Load(uint32_t rate, float base, float phase, float warp)
{
    NarrowbandMode::Load(rate, base, phase, warp);
    StartFastSine();
}

void ReferenceMode::Reload(uint32_t rate, float base, float phase, float warp, uint8_t count, uint32_t end,
                           const uint8_t* packed)
{
    NarrowbandMode::Reload(rate, base, phase, warp, count, end, packed);
    StartFastSine();
}

void ReferenceMode::Tune(float warp)
{
    NarrowbandMode::Tune(warp);
    StartFastSine();
}

void ReferenceMode::RenderModulated(float* block, uint32_t frames, float step, float depthTarget, float gainTarget)
{
    if (frames > kModeBlockFrames)
        frames = kModeBlockFrames;
    if (frames == 0 || silent)
    {
        if (frames > 0)
            RenderSilence(*this, block, 0, frames, step);
        lastGain = gainTarget;
        lastEnvelope = 0.0f;
        lastDepth = depthTarget;
        fastSineStale = 1;
        return;
    }

    const float d0 = lastDepth;
    const float g0 = lastGain;
    const float dD = depthTarget - d0;
    const float dG = gainTarget - g0;
    const float k = 1.0f / float(frames);
    const float end = float(endTime);
    const float ci = carrierIncrement;
    const float mi = modulatorIncrement;
    float position = envelopePosition;
    float cp = carrierPhase;
    float mp = modulatorPhase;
    uint8_t done = finished;
    float e = 0.0f;
    for (uint32_t i = 0; i < frames; ++i)
    {
        e = EnvelopeAt(position);
        const float n = float(i + 1);
        const float depth = dD * n * k + d0;
        const float gain = n * dG * k + g0;
        // The depth counts carrier cycles; the deviation is never negative.
        const float theta = fmodf(cp + kHalfPi, kTwoPi);
        const float a = (std::fabs(sinf(mp)) * depth + theta * kInvTwoPi) * kTwoPi;
        block[i] = (gain * e) * sinf(fmodf(a, kTwoPi));
        cp = fmodf(ci + cp, kTwoPi);
        mp = fmodf(mi + mp, kTwoPi);
        position += step;
        if (position >= end)
            done = 1;
    }
    envelopePosition = position;
    carrierPhase = cp;
    modulatorPhase = mp;
    EnvelopeAt(position);  // advances the segment
    finished = done;
    lastGain = gainTarget;
    lastEnvelope = e;
    lastDepth = depthTarget;
    fastSineStale = 1;
}

void ReferenceMode::RenderSamples(float* block, uint32_t count, float step, float gainSlope, uint32_t& writeIndex)
{
    count = RoomFor(count, writeIndex);
    if (count == 0)
        return;
    const float g0 = lastGain;
    if (silent)
    {
        RenderSilence(*this, block, writeIndex, count, step);
        writeIndex += count;
        lastEnvelope = 0.0f;
        lastGain = float(count) * gainSlope + g0;
        return;
    }

    const float end = float(endTime);
    const float ci = carrierIncrement;
    const float mi = modulatorIncrement;
    float position = envelopePosition;
    float cp = carrierPhase;
    float mp = modulatorPhase;
    uint8_t done = finished;
    uint32_t w = writeIndex;
    float e = 0.0f;
    float gain = g0;
    for (uint32_t i = 0; i < count; ++i)
    {
        e = EnvelopeAt(position);
        gain = float(i + 1) * gainSlope + g0;
        block[w++] = (e * gain) * sinf(fmodf(cp + kHalfPi, kTwoPi));
        cp = fmodf(ci + cp, kTwoPi);
        mp = fmodf(mi + mp, kTwoPi);  // the modulator runs on while unmodulated
        position += step;
        if (position >= end)
            done = 1;
    }
    writeIndex = w;
    envelopePosition = position;
    carrierPhase = cp;
    modulatorPhase = mp;
    EnvelopeAt(position);  // advances the segment
    finished = done;
    lastEnvelope = e;
    lastGain = gain;
    ResyncFastSine();
}

void ReferenceMode::RenderRun(float* block, uint32_t frames, float step, float gainSlope, uint32_t& writeIndex)
{
    frames = RoomFor(frames, writeIndex);
    if (finished)
    {
        std::memset(block + writeIndex, 0, frames * sizeof(float));
        writeIndex += frames;
        return;
    }
    if (silent)
    {
        RenderSilence(*this, block, writeIndex, frames, step);
        writeIndex += frames;
        lastEnvelope = 0.0f;
        lastGain = float(frames) * gainSlope + lastGain;
        return;
    }
    if (frames == 0)
        return;

    // The run ends at the next corner, so within it the envelope is a line.
    const float first = float(breakpoints[0].time);
    float corner = float(endTime);
    if (first > envelopePosition)
        corner = first;
    else if (uint32_t(breakpointIndex) + 1u < breakpointCount)
        corner = float(breakpoints[breakpointIndex + 1].time);
    const float steps = ceilf((corner - envelopePosition) / step);
    // At least one sample per call, so the caller's loop always moves on;
    // the float is bounded before it becomes an integer.
    uint32_t run = 1;
    if (steps >= float(frames))
        run = frames;
    else if (steps >= 1.0f)
        run = uint32_t(steps);
    if (run <= 15)
    {
        RenderSamples(block, run, step, gainSlope, writeIndex);
        return;
    }

    const uint32_t head = (0u - writeIndex) & 15u;
    RenderSamples(block, head, step, gainSlope, writeIndex);
    const uint32_t whole = (run - head) & ~15u;
    if (whole > 0)
    {
        const float m = float(whole);
        const float span = m * step;
        const float e1 = EnvelopeAt(envelopePosition + span);
        const float g1 = m * gainSlope + lastGain;
        FastSineBlock(fastSine, block + writeIndex, int32_t(whole), lastGain * lastEnvelope, e1 * g1);
        writeIndex += whole;
        carrierPhase = fmodf(carrierIncrement * m + carrierPhase, kTwoPi);
        modulatorPhase = fmodf(m * modulatorIncrement + modulatorPhase, kTwoPi);
        envelopePosition = span + envelopePosition;
        EnvelopeAt(envelopePosition);  // advances the segment
        if (envelopePosition >= float(endTime))
            finished = 1;
        lastEnvelope = e1;
        lastGain = g1;
    }
    RenderSamples(block, (run - head) & 15u, step, gainSlope, writeIndex);
}

void ReferenceMode::ResyncFastSine()
{
    fastSine.phase = FastSinePhaseFor(carrierPhase);
    fastSine.increment = kTwoPi * frequency / float(sampleRate);
}
