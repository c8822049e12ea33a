// One resonant mode: loading, tuning and envelope lookup; the bank renders its modes across lanes.
#include "NarrowbandMode.h"

#include <cmath>
#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "breakpoints are copied from little-endian records as they are");

namespace
{
constexpr float kTwoPi = 6.2831855f;
constexpr float kInvTwoPi = 0.15915494f;
// Larger gains make a mode silent: an envelope of at most this magnitude,
// times the largest mode gain (32) and summed over 127 modes, stays far
// inside the float range.
constexpr float kMaxEnvelopeGain = 1.0e30f;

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

}  // namespace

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
    phaseLag = 0;
    finished = 0;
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

float NarrowbandMode::EnvelopeSegment(float position, EnvelopeLine& line)
{
    if (silent)
    {
        line = {0.0f, 1.0f, 0.0f, 0.0f, 0.0f, float(endTime)};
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
    line.start = float(t0);
    line.span = float(t1 - t0);
    line.rise = g1 - g0;
    line.gain = g0;
    line.slope = line.rise / line.span;
    line.end = float(t1);
    return cursor.Value(position);
}

void NarrowbandMode::RotateModulator()
{
    if (modulatorRotated)
        return;
    RotationOf(modulatorIncrement, modulatorCos, modulatorSin);
    modulatorRotated = 1;
}
