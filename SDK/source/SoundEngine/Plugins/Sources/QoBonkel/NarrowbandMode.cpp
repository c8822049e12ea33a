// One resonant mode: tuning, envelope lookup and the modulated, per-sample and fast render paths.
#include "NarrowbandMode.h"

#include <cmath>
#include <cstring>

#include "FourLane.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "breakpoints are copied from little-endian records as they are");

namespace
{
constexpr float kTwoPi = 6.2831855f;
constexpr float kPi = 3.1415927f;
constexpr float kHalfPi = 1.5707964f;
constexpr float kInvTwoPi = 0.15915494f;
// A lane phase at or above this wraps by one turn: the next float below pi.
constexpr float kLaneWrap = 3.1415925f;
// Larger gains make a mode silent: an envelope of at most this magnitude,
// times the largest mode gain (32) and summed over 127 modes, stays far
// inside the float range.
constexpr float kMaxEnvelopeGain = 1.0e30f;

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

// The envelope segment state of a render loop, held in locals. Only valid
// for a mode that is not silent (at least one breakpoint, increasing times).
struct EnvelopeCursor
{
    const EnvelopeBreakpoint* points;
    uint32_t last;  // index of the last breakpoint
    uint32_t endTime;
    uint32_t index;

    explicit EnvelopeCursor(const NarrowbandMode& mode)
        : points(mode.breakpoints),
          last(uint32_t(mode.breakpointCount) - 1u),
          endTime(mode.endTime),
          index(mode.breakpointIndex)
    {
    }

    void Advance(float position)
    {
        while (index < last && position >= float(points[index + 1].time))
            ++index;
    }

    // The segment that holds the position: its corners' times and gains.
    void Segment(float position, uint32_t& t0, uint32_t& t1, float& g0, float& g1) const
    {
        t0 = 0;
        t1 = 0;
        g0 = 0.0f;
        g1 = 0.0f;
        if (index == 0 && position < float(points[0].time))
        {
            t1 = points[0].time;
            g1 = points[0].gain;
        }
        else
        {
            t0 = points[index].time;
            g0 = points[index].gain;
            if (index == last)
            {
                t1 = endTime;
            }
            else
            {
                t1 = points[index + 1].time;
                g1 = points[index + 1].gain;
            }
        }
    }

    float Value(float position) const
    {
        uint32_t t0 = 0;
        uint32_t t1 = 0;
        float g0 = 0.0f;
        float g1 = 0.0f;
        if (index == 0 && position < float(points[0].time))
        {
            t1 = points[0].time;  // rise from silence at 0
            g1 = points[0].gain;
        }
        else
        {
            t0 = points[index].time;
            g0 = points[index].gain;
            if (index == last)
            {
                t1 = endTime;  // fall to silence at the end
            }
            else
            {
                t1 = points[index + 1].time;
                g1 = points[index + 1].gain;
            }
        }
        // Interpolated by the fraction of the segment passed, held in
        // [0, 1]: the value then lies between the two gains, however large
        // the gains and the times are (a product of gain difference and
        // distance overflows for gains the file may carry). NaN counts as 0.
        float fraction = (position - float(t0)) / float(t1 - t0);
        fraction = !(fraction > 0.0f) ? 0.0f : (fraction < 1.0f ? fraction : 1.0f);
        return (g1 - g0) * fraction + g0;
    }
};

// 1 / (n (n + 1)) for n = 1 .. 16: the ratios of successive Taylor terms.
struct TaylorRatios
{
    double r[17];
    constexpr TaylorRatios() : r()
    {
        for (int n = 1; n <= 16; ++n)
            r[n] = 1.0 / (double(n) * double(n + 1));
    }
};
constexpr TaylorRatios kTaylor;

// Cosine and sine of an oscillator increment in double precision, rounded
// once to floats. Increments lie in [0, pi] for every tuned frequency: a
// quarter of one lies within pi / 4, where Taylor series to degree 16 and 17
// are within 1e-17, and two angle doublings bring it back, within a few
// 1e-16 in all, far below a float's rounding and at a fraction of the
// library's cost.
void RotationOf(float increment, float& c, float& s)
{
    const double x = double(increment);
    if (!(std::fabs(x) <= 3.1415927410125732))
    {
        c = float(std::cos(x));
        s = float(std::sin(x));
        return;
    }
    const double q = 0.25 * x;
    const double q2 = q * q;
    double cs = 1.0;
    double sn = 1.0;
    // Horner from the highest term: cos = sum (-q2)^k / (2k)!, sin = q sum (-q2)^k / (2k + 1)!.
    for (int k = 8; k >= 1; --k)
    {
        cs = 1.0 - q2 * kTaylor.r[2 * k - 1] * cs;
        sn = 1.0 - q2 * kTaylor.r[2 * k] * sn;
    }
    sn *= q;
    for (int d = 0; d < 2; ++d)
    {
        const double c2 = (cs - sn) * (cs + sn);
        sn = 2.0 * sn * cs;
        cs = c2;
    }
    c = float(cs);
    s = float(sn);
}

bool EnvelopeUsable(const NarrowbandMode& mode)
{
    const uint32_t count = mode.breakpointCount;
    if (count == 0)
        return false;
    for (uint32_t j = 0; j < count; ++j)
    {
        if (!(std::fabs(mode.breakpoints[j].gain) <= kMaxEnvelopeGain))
            return false;
        if (j > 0 && mode.breakpoints[j].time <= mode.breakpoints[j - 1].time)
            return false;
    }
    return mode.breakpoints[count - 1].time < mode.endTime;
}

bool TuningUsable(const NarrowbandMode& mode)
{
    return mode.sampleRate > 0 && std::isfinite(mode.baseFrequency) && std::isfinite(mode.initialPhase);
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

void NarrowbandMode::Load(uint32_t rate, float base, float phase, float warp)
{
    std::memset(breakpoints, 0, sizeof(breakpoints));
    breakpointCount = 0;
    endTime = 0;
    sampleRate = rate;
    baseFrequency = base;
    initialPhase = phase;
    tuned = 0;
    Tune(warp);
    silent = 1;  // until SetBreakpoints brings an envelope
}

void NarrowbandMode::Reload(uint32_t rate, float base, float phase, float warp, uint8_t count, uint32_t end,
                            const uint8_t* packed)
{
    sampleRate = rate;
    baseFrequency = base;
    initialPhase = phase;
    tuned = 0;
    Tune(warp);
    SetBreakpoints(count, end, packed);
}

void NarrowbandMode::SetBreakpoints(uint8_t count, uint32_t end, const uint8_t* packed)
{
    uint32_t n = count < kMaxBreakpoints ? count : kMaxBreakpoints;
    if (packed == nullptr)
        n = 0;
    // Slots the last envelope used beyond the new one go back to zero.
    const uint32_t used = breakpointCount < kMaxBreakpoints ? breakpointCount : kMaxBreakpoints;
    if (used > n)
        std::memset(breakpoints + n, 0, (used - n) * sizeof(EnvelopeBreakpoint));
    if (n > 0)
        std::memcpy(breakpoints, packed, n * sizeof(EnvelopeBreakpoint));
    breakpointCount = uint8_t(n);
    endTime = end;
    silent = EnvelopeUsable(*this) && TuningUsable(*this) ? 0 : 1;
}

void NarrowbandMode::Tune(float warp)
{
    // The same warp as last time (bit for bit, so NaN and -0 are no
    // exception): only playback restarts.
    uint32_t warpBits = 0;
    uint32_t tunedBits = 0;
    std::memcpy(&warpBits, &warp, sizeof(warpBits));
    std::memcpy(&tunedBits, &tunedWarp, sizeof(tunedBits));
    if (!(tuned && warpBits == tunedBits))
        TuneFrequency(warp);

    lastEnvelope = 0.0f;
    lastGain = 0.0f;
    envelopePosition = 0.0f;
    lastDepth = 0.0f;
    breakpointIndex = 0;
    carrierPhase = initialPhase;
    modulatorPhase = 0.0f;
    finished = 0;
    fastSineStale = 0;
    fastSine.phase = FastSinePhaseFor(initialPhase);
    fastSine.increment = carrierIncrement;
}

void NarrowbandMode::TuneFrequency(float warp)
{
    const float rate = float(sampleRate);
    float f = baseFrequency;
    if (warp != 0.0f)
    {
        // First-order all-pass map of the frequency above 25 Hz.
        const float omega = (f * kTwoPi + (-157.07964f)) / rate;
        float sw = 0.0f;
        float cw = 0.0f;
        sincosf(omega, &sw, &cw);
        const float a = 1.0f + cw * warp;
        const float b = sw * warp;
        const float den = a * a + b * b;
        const float re = (sw * sw * warp + (warp + cw) * a) / den;
        const float im = (sw * a - sw * warp * (warp + cw)) / den;
        f = atan2f(im, re) * kInvTwoPi * rate + 25.0f;
    }
    // Written so that a frequency that is not a number lands on 1 Hz.
    const float half = 0.5f * rate;
    frequency = !(f >= 1.0f) ? 1.0f : (f < half ? f : half);

    carrierIncrement = frequency * kTwoPi * (1.0f / rate);
    // Nine tenths of the critical bandwidth at the mode's frequency.
    bandwidth = powf(frequency * frequency * 1.4000001e-6f + 1.0f, 0.69f) * 67.5f + 22.5f;
    modulatorIncrement = bandwidth * kTwoPi * (1.0f / rate);
    RotationOf(carrierIncrement, carrierCos, carrierSin);
    modulatorRotated = 0;
    tunedWarp = warp;
    tuned = 1;
}

float NarrowbandMode::EnvelopeAt(float position)
{
    if (silent)
        return 0.0f;
    EnvelopeCursor cursor(*this);
    cursor.Advance(position);
    breakpointIndex = uint8_t(cursor.index);
    return cursor.Value(position);
}

float NarrowbandMode::EnvelopeSegment(float position, float& slope, float& corner)
{
    if (silent)
    {
        slope = 0.0f;
        corner = float(endTime);
        return 0.0f;
    }
    EnvelopeCursor cursor(*this);
    cursor.Advance(position);
    breakpointIndex = uint8_t(cursor.index);
    uint32_t t0 = 0;
    uint32_t t1 = 0;
    float g0 = 0.0f;
    float g1 = 0.0f;
    cursor.Segment(position, t0, t1, g0, g1);
    slope = (g1 - g0) / float(t1 - t0);
    corner = float(t1);
    return cursor.Value(position);
}

void NarrowbandMode::RenderModulated(float* block, uint32_t frames, float step, float depthTarget, float gainTarget)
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
    EnvelopeCursor cursor(*this);
    cursor.Advance(position);
    float e = 0.0f;
    for (uint32_t i = 0; i < frames; ++i)
    {
        e = cursor.Value(position);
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
        cursor.Advance(position);
        if (position >= end)
            done = 1;
    }
    envelopePosition = position;
    carrierPhase = cp;
    modulatorPhase = mp;
    breakpointIndex = uint8_t(cursor.index);
    finished = done;
    lastGain = gainTarget;
    lastEnvelope = e;
    lastDepth = depthTarget;
    fastSineStale = 1;
}

void NarrowbandMode::RenderSamples(float* block, uint32_t count, float step, float gainSlope, uint32_t& writeIndex)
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
    EnvelopeCursor cursor(*this);
    cursor.Advance(position);
    float e = 0.0f;
    float gain = g0;
    for (uint32_t i = 0; i < count; ++i)
    {
        e = cursor.Value(position);
        gain = float(i + 1) * gainSlope + g0;
        block[w++] = (e * gain) * sinf(fmodf(cp + kHalfPi, kTwoPi));
        cp = fmodf(ci + cp, kTwoPi);
        mp = fmodf(mi + mp, kTwoPi);  // the modulator runs on while unmodulated
        position += step;
        cursor.Advance(position);
        if (position >= end)
            done = 1;
    }
    writeIndex = w;
    envelopePosition = position;
    carrierPhase = cp;
    modulatorPhase = mp;
    breakpointIndex = uint8_t(cursor.index);
    finished = done;
    lastEnvelope = e;
    lastGain = gain;
    ResyncFastSine();
}

void NarrowbandMode::RenderRun(float* block, uint32_t frames, float step, float gainSlope, uint32_t& writeIndex)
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

void NarrowbandMode::RotateModulator()
{
    if (modulatorRotated)
        return;
    RotationOf(modulatorIncrement, modulatorCos, modulatorSin);
    modulatorRotated = 1;
}

void NarrowbandMode::ResyncFastSine()
{
    fastSine.phase = FastSinePhaseFor(carrierPhase);
    fastSine.increment = kTwoPi * frequency / float(sampleRate);
}
