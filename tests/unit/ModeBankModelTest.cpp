// The mode bank against a literal model of its reference design, and each known departure held to its
// measured size (docs/DEPARTURES.md).
//
// The model below is the bank as first designed, written out plainly and in
// 32-bit floats: a per-sample path with the library sine, a fast path of
// 16-sample runs with the degree-7 polynomial sine whose amplitude is one
// straight line per run, carrier and modulator phases summed sample by
// sample and held in range with fmodf, the envelope position a float
// running sum, the gain ramped per buffer from the hit's start value. The
// plug-in departs from it on purpose in three ways (per-sample gain times
// envelope, an exact cosine from a re-anchored double phase, positions as
// start + i x step); the table test renders fixed cases through both and
// fails when a case moves further than the size measured for it.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "NarrowbandSynthesis.h"
#include "QoRecordingAllocator.h"

namespace
{
// The measured departure of each case, as a fraction of the peak of the
// host buffer where it is largest (Measure below), with a small margin above
// what was measured. One number per case; a change that moves the sound
// further from the model fails here, and one that brings it closer may lower
// the number (and the figure in docs/DEPARTURES.md with it). Measured with
// the lane kernels at the scalar twin, 4 and 8 lanes (the same figures to
// the digits shown).
struct DepartureBound
{
    const char* name;
    double ofPeak;
};
constexpr DepartureBound kDepartureBounds[] = {
    {"steep gain ramp, 64-frame first buffer", 0.145},            // measured 0.131
    {"steep gain ramp, 32-frame first buffer", 0.45},             // measured 0.415
    {"steep envelope rise in a hit's first buffer", 0.003},       // measured 0.00262
    {"long hit, 10 s, resampled envelope step", 0.006},           // measured 0.00521
    {"Coarseness 0.5, 10 s, resampled envelope step", 0.2},       // measured 0.184
    {"long hit, 20 s, unit step", 0.01},                          // measured 0.00901
    {"Coarseness 0.5", 0.014},                                    // measured 0.0124
    {"Coarseness 1, warped, 3 s", 0.05},                          // measured 0.0458
};

double BoundFor(const std::string& name)
{
    for (const DepartureBound& b : kDepartureBounds)
        if (name == b.name)
            return b.ofPeak;
    ADD_FAILURE() << "no bound for case " << name;
    return 0.0;
}

constexpr float kTwoPi = 6.2831855f;
constexpr float kPi = 3.1415927f;
constexpr float kBelowPi = 3.1415925f;
constexpr float kHalfPi = 1.5707964f;
constexpr uint32_t kBlock = 4096;

struct Corner
{
    uint32_t time;
    float gain;
};

// ---- The literal model ----------------------------------------------------

struct ModelSine
{
    float phase;
    float increment;
};

struct ModelMode
{
    float baseFrequency = 0, frequency = 0, initialPhase = 0;
    uint32_t endTime = 0;
    uint8_t breakpointCount = 0;
    Corner breakpoints[100] = {};
    uint8_t breakpointIndex = 0;
    float envelopePosition = 0, bandwidth = 0, lastDepth = 0, lastEnvelope = 0, lastGain = 0;
    float block[kBlock] = {};
    uint32_t sampleRate = 48000;
    bool finished = false;
    float carrierIncrement = 0, carrierPhase = 0, modulatorIncrement = 0, modulatorPhase = 0;
    ModelSine fastSine = {0, 0};
    bool fastSineStale = false;

    void Tune(float warp)
    {
        const float R = float(sampleRate);
        float f = baseFrequency;
        if (warp != 0.0f)
        {
            const float w = (f * kTwoPi + (-157.07964f)) / R;
            float sw, cw;
            sincosf(w, &sw, &cw);
            const float den = (1.0f + cw * warp) * (1.0f + cw * warp) + (sw * warp) * (sw * warp);
            const float re = (sw * sw * warp + (warp + cw) * (1.0f + cw * warp)) / den;
            const float im = (sw * (1.0f + cw * warp) - sw * warp * (warp + cw)) / den;
            f = atan2f(im, re) * 0.15915494f * R + 25.0f;
        }
        frequency = f < 1.0f ? 1.0f : std::min(0.5f * R, f);
        lastEnvelope = lastGain = envelopePosition = lastDepth = 0.0f;
        breakpointIndex = 0;
        carrierPhase = initialPhase;
        modulatorPhase = 0.0f;
        finished = fastSineStale = false;
        carrierIncrement = frequency * kTwoPi * (1.0f / R);
        bandwidth = powf(frequency * frequency * 1.4000001e-6f + 1.0f, 0.69f) * 67.5f + 22.5f;
        modulatorIncrement = bandwidth * kTwoPi * (1.0f / R);
        fastSine.phase = fmodf(fmodf(initialPhase + kHalfPi, kTwoPi) + kPi, kTwoPi) + (-kPi);
        fastSine.increment = carrierIncrement;
    }

    void Advance(float p)
    {
        while (breakpointIndex + 1 < breakpointCount && p >= float(breakpoints[breakpointIndex + 1].time))
            ++breakpointIndex;
    }

    float EnvelopeAt(float p)
    {
        Advance(p);
        uint32_t t0, t1;
        float g0, g1;
        if (breakpointIndex == 0 && p < float(breakpoints[0].time))
        {
            t0 = 0, g0 = 0.0f, t1 = breakpoints[0].time, g1 = breakpoints[0].gain;
        }
        else
        {
            t0 = breakpoints[breakpointIndex].time, g0 = breakpoints[breakpointIndex].gain;
            if (breakpointIndex + 1 == breakpointCount)
                t1 = endTime, g1 = 0.0f;
            else
                t1 = breakpoints[breakpointIndex + 1].time, g1 = breakpoints[breakpointIndex + 1].gain;
        }
        return (g1 - g0) * (p - float(t0)) / float(uint32_t(t1 - t0)) + g0;
    }

    void Step(float step)
    {
        envelopePosition += step;
        Advance(envelopePosition);
        if (envelopePosition >= float(endTime))
            finished = true;
    }

    void AdvancePhases()
    {
        carrierPhase = fmodf(carrierIncrement + carrierPhase, kTwoPi);
        modulatorPhase = fmodf(modulatorIncrement + modulatorPhase, kTwoPi);
    }

    void RenderModulated(uint32_t n, float step, float depthTarget, float gainTarget)
    {
        if (n == 0)
        {
            lastGain = gainTarget, lastEnvelope = 0.0f, lastDepth = depthTarget, fastSineStale = true;
            return;
        }
        const float d0 = lastDepth, g0 = lastGain, dD = depthTarget - d0, dG = gainTarget - g0, k = 1.0f / float(n);
        float e = 0.0f;
        for (uint32_t i = 0; i < n; ++i)
        {
            e = EnvelopeAt(envelopePosition);
            const float depth = dD * float(i + 1) * k + d0;
            const float gain = float(i + 1) * dG * k + g0;
            const float theta = fmodf(carrierPhase + kHalfPi, kTwoPi);
            const float a = (fabsf(sinf(modulatorPhase)) * depth + theta * 0.15915494f) * kTwoPi;
            block[i] = (gain * e) * sinf(fmodf(a, kTwoPi));
            AdvancePhases();
            Step(step);
        }
        lastGain = gainTarget, lastEnvelope = e, lastDepth = depthTarget, fastSineStale = true;
    }

    void ResyncFastSine()
    {
        fastSine.phase = fmodf(fmodf(carrierPhase + kHalfPi, kTwoPi) + kPi, kTwoPi) + (-kPi);
        fastSine.increment = kTwoPi * frequency / float(sampleRate);
    }

    void RenderSamples(uint32_t count, float step, float gainSlope, uint32_t& w)
    {
        if (count == 0)
            return;
        const float g0 = lastGain;
        float e = 0.0f, gain = 0.0f;
        for (uint32_t i = 0; i < count; ++i)
        {
            e = EnvelopeAt(envelopePosition);
            gain = float(i + 1) * gainSlope + g0;
            block[w++] = (e * gain) * sinf(fmodf(carrierPhase + kHalfPi, kTwoPi));
            AdvancePhases();
            Step(step);
        }
        lastEnvelope = e, lastGain = gain;
        ResyncFastSine();
    }

    static void FastSineBlock(ModelSine& s, float* out, int32_t n, float a0, float a1)
    {
        const float inc = s.increment;
        auto wrap = [](float x) { return x >= kBelowPi ? x + (-kTwoPi) : x; };
        float p[4];
        p[0] = s.phase, p[1] = wrap(p[0] + inc), p[2] = wrap(p[1] + inc), p[3] = wrap(p[2] + inc);
        const float step4 = 4.0f * inc < kTwoPi ? 4.0f * inc : 4.0f * inc + (-kTwoPi);
        for (int32_t g = 0; g < n / 4; ++g)
            for (int l = 0; l < 4; ++l)
            {
                const float t = p[l];
                out[4 * g + l] =
                    t + t * t * t * (-0.16652186f + t * t * (0.008199913f + t * t * (-0.00016147594f)));
                p[l] += step4;
                if (p[l] >= kBelowPi)
                    p[l] += -kTwoPi;
            }
        s.phase = p[0];
        if (a1 != a0)
        {
            const float sl = (a1 - a0) / float(n);
            float amp[4] = {a0, a0 + sl, a0 + 2.0f * sl, a0 + 3.0f * sl};
            for (int32_t g = 0; g < n / 4; ++g)
                for (int l = 0; l < 4; ++l)
                {
                    out[4 * g + l] *= amp[l];
                    amp[l] += 4.0f * sl;
                }
        }
        else if (a0 != 1.0f)
            for (int32_t j = 0; j < n; ++j)
                out[j] *= a0;
    }

    void RenderRun(uint32_t n, float step, float gainSlope, uint32_t& w)
    {
        if (finished)
        {
            for (uint32_t i = 0; i < n; ++i)
                block[w++] = 0.0f;
            return;
        }
        uint32_t corner;
        if (float(breakpoints[0].time) > envelopePosition)
            corner = breakpoints[0].time;
        else if (breakpointIndex + 1 < breakpointCount)
            corner = breakpoints[breakpointIndex + 1].time;
        else
            corner = endTime;
        uint32_t run = uint32_t(ceilf((float(corner) - envelopePosition) / step));
        if (run > n)
            run = n;
        if (run <= 15)
        {
            RenderSamples(run, step, gainSlope, w);
            return;
        }
        const uint32_t head = (16u - w % 16u) % 16u;
        RenderSamples(head, step, gainSlope, w);
        const uint32_t m = (run - head) / 16u * 16u;
        if (m > 0)
        {
            const float span = float(m) * step;
            const float e1 = EnvelopeAt(envelopePosition + span);
            const float g1 = float(m) * gainSlope + lastGain;
            FastSineBlock(fastSine, block + w, int32_t(m), lastGain * lastEnvelope, e1 * g1);
            w += m;
            carrierPhase = fmodf(carrierIncrement * float(m) + carrierPhase, kTwoPi);
            modulatorPhase = fmodf(float(m) * modulatorIncrement + modulatorPhase, kTwoPi);
            envelopePosition = span + envelopePosition;
            Advance(envelopePosition);
            if (envelopePosition >= float(endTime))
                finished = true;
            lastEnvelope = e1, lastGain = g1;
        }
        RenderSamples((run - head) % 16u, step, gainSlope, w);
    }
};

float ModelFade(float t, float x)
{
    if (!(x > 0.0f))
        return 1.0f;
    if (t >= 1.0f)
        return 0.0f;
    const float y = exp2f(x * 9.965784f) * 0.1001001f;
    const float g = -0.1001001f + y;
    if (g == 2.0f)
        return 1.0f - t;
    return (g / (t * (-0.5f * g + 1.0f) + (-1.0f)) + 2.0f) / (2.1001f - y);
}

void ModelWeights(uint32_t i, uint32_t n, float strikePoint, float forceShape, float& strike, float& force)
{
    const float r = float(i) * 0.2f * (1.0f / float(std::max<uint32_t>(n - 1, 1)));
    float comb = 0.0f;
    if (r < strikePoint)
    {
        const float d = strikePoint - r;
        const float frac = fmodf(d, 0.2f) * 5.0f;
        const int k = int(d * 5.0f);
        comb = (k % 2 != 0) ? frac : 1.0f - frac;
    }
    strike = 1.0f - comb;
    const float h = float(i + 1) * (1.0f / float(n)) - forceShape;
    force = h < 0.0f ? 1.0f : 1.0f - std::min(1.0f / float(n), h) * float(n);
}

struct ModelBank
{
    std::vector<ModelMode> modes;

    void StartHit(float strikePoint, float forceShape, float outputGain, float coarseness)
    {
        const uint32_t n = uint32_t(modes.size());
        for (uint32_t i = 0; i < n; ++i)
        {
            float strike, force;
            ModelWeights(i, n, strikePoint, forceShape, strike, force);
            modes[i].lastEnvelope = modes[i].EnvelopeAt(modes[i].envelopePosition);
            modes[i].lastGain = (strike * force) * outputGain;
            modes[i].lastDepth = coarseness;
        }
    }

    void Render(float forceShape, float fadeShape, float depth, float strikePoint, float step, uint32_t frames,
                float narrowGain, float outputGain, float* out)
    {
        const uint32_t n = uint32_t(modes.size());
        if (n == 0)
            return;
        const float end = float(modes[0].endTime), p = modes[0].envelopePosition;
        if (!(end > p))
            return;
        if (float(frames - 1) * step + p >= end)
            frames = uint32_t(floorf((end - p) / step));
        const float fade = ModelFade((p + float(frames) * step) / end, fadeShape);
        for (uint32_t i = 0; i < n; ++i)
        {
            ModelMode& m = modes[i];
            float strike, force;
            ModelWeights(i, n, strikePoint, forceShape, strike, force);
            const float target = force * ((narrowGain * outputGain) * fade) * strike;
            if (frames == 0)
                m.finished = true;
            if (depth != 0.0f || m.lastDepth != 0.0f)
                m.RenderModulated(frames, step, depth, target);
            else
            {
                if (m.fastSineStale)
                {
                    m.ResyncFastSine();
                    m.fastSineStale = false;
                }
                if (frames != 0)
                {
                    const float slope = (target - m.lastGain) * (1.0f / float(frames));
                    uint32_t w = 0;
                    while (w < frames)
                        m.RenderRun(frames - w, step, slope, w);
                }
            }
        }
        const uint32_t whole = frames / 16u * 16u;
        for (uint32_t k = 0; k < whole; k += 4)
            for (uint32_t l = 0; l < 4; ++l)
            {
                float s = 0.0f;
                for (const ModelMode& m : modes)
                    s += m.block[k + l];
                out[k + l] += s;
            }
        for (uint32_t k = whole; k < frames; ++k)
        {
            float s = 0.0f;
            for (const ModelMode& m : modes)
                s += m.block[k];
            out[k] += s;
        }
    }
};

// ---- The cases --------------------------------------------------------------

struct ModeSpec
{
    float frequency;
    float phase;
    std::vector<Corner> corners;
};

struct Case
{
    std::string name;
    std::vector<ModeSpec> modes;
    uint32_t endTime;
    float warp, step;
    float strikePoint, forceShape, outputGain, narrowGain, coarseness, fadeShape;
    uint32_t bufferFrames, totalFrames;
};

// The modulation depth for a Coarseness, written out rather than taken from
// the plug-in's kFullCoarsenessDepth, so that the model checks that too.
float Depth(float coarseness)
{
    return coarseness < 0.0f ? 0.0f : coarseness > 1.0f ? 1.7888544f : coarseness * 1.7888544f;
}

// The plug-in's bank over the case, driven as the render loop drives it.
std::vector<float> PluginRender(const Case& c)
{
    QoRecordingAllocator heap;
    NarrowbandSynthesis bank;
    std::vector<float> out(c.totalFrames, 0.0f);
    if (bank.Allocate(&heap, int8_t(c.modes.size())) != QO_Success)
    {
        ADD_FAILURE() << "allocation failed";
        return out;
    }
    bank.modeCount = uint32_t(c.modes.size());
    for (size_t i = 0; i < c.modes.size(); ++i)
    {
        const ModeSpec& m = c.modes[i];
        std::vector<uint8_t> packed(8 * m.corners.size());
        for (size_t j = 0; j < m.corners.size(); ++j)
        {
            std::memcpy(&packed[8 * j], &m.corners[j].time, 4);
            std::memcpy(&packed[8 * j + 4], &m.corners[j].gain, 4);
        }
        bank.modes[i].Load(48000, m.frequency, m.phase, c.warp);
        bank.modes[i].SetBreakpoints(uint8_t(m.corners.size()), c.endTime, packed.data());
    }
    DerivedValues v = kDefaultDerivedValues;
    v.strikePoint = c.strikePoint;
    v.forceShape = c.forceShape;
    v.outputGain = c.outputGain;
    v.coarseness = c.coarseness;
    bank.Retune(c.warp);
    bank.StartHit(v);
    const NarrowbandControls controls{c.forceShape, c.fadeShape, Depth(c.coarseness), c.strikePoint,
                                      c.step,       c.narrowGain, c.outputGain};
    for (uint32_t at = 0; at < c.totalFrames; at += c.bufferFrames)
        bank.Render(controls, std::min(c.bufferFrames, c.totalFrames - at), &out[at]);
    bank.Free(&heap);
    return out;
}

std::vector<float> ModelRender(const Case& c)
{
    ModelBank bank;
    bank.modes.resize(c.modes.size());
    for (size_t i = 0; i < c.modes.size(); ++i)
    {
        ModelMode& m = bank.modes[i];
        m.baseFrequency = c.modes[i].frequency;
        m.initialPhase = c.modes[i].phase;
        m.endTime = c.endTime;
        m.breakpointCount = uint8_t(c.modes[i].corners.size());
        for (size_t j = 0; j < c.modes[i].corners.size(); ++j)
            m.breakpoints[j] = c.modes[i].corners[j];
        m.Tune(c.warp);
    }
    for (ModelMode& m : bank.modes)  // the hit start's retune
        m.Tune(c.warp);
    bank.StartHit(c.strikePoint, c.forceShape, c.outputGain, c.coarseness);
    std::vector<float> out(c.totalFrames, 0.0f);
    for (uint32_t at = 0; at < c.totalFrames; at += c.bufferFrames)
        bank.Render(c.forceShape, c.fadeShape, Depth(c.coarseness), c.strikePoint, c.step,
                    std::min(c.bufferFrames, c.totalFrames - at), c.narrowGain, c.outputGain, &out[at]);
    return out;
}

// Three modes of a decaying bar: a rise, a fall and a long tail.
std::vector<ModeSpec> Bar(uint32_t end, uint32_t rise)
{
    return {{310.0f, 0.2f, {{rise, 0.8f}, {end / 4, 0.3f}, {end / 2, 0.1f}}},
            {1187.0f, 1.1f, {{rise + 3, 0.5f}, {end / 5, 0.2f}, {end / 3, 0.05f}}},
            {2911.0f, 2.7f, {{rise + 7, 0.3f}, {end / 8, 0.08f}}}};
}

std::vector<Case> Cases()
{
    std::vector<Case> cases;
    // The gain ramps over a short first buffer from the hit's start value
    // (no narrowGain, no fade) to the buffer's target, while the envelopes
    // rise to their first corners.
    cases.push_back({"steep gain ramp, 64-frame first buffer", Bar(24000, 40), 24000, 0.0f, 1.0f, 0.0f, 1.0f, 1.0f,
                     0.05f, 0.0f, 0.6f, 64, 64});
    cases.push_back({"steep gain ramp, 32-frame first buffer", Bar(24000, 16), 24000, 0.0f, 1.0f, 0.0f, 1.0f, 1.0f,
                     0.01f, 0.0f, 0.6f, 32, 32});
    // Envelopes that rise to full level within 8 to 15 samples.
    cases.push_back({"steep envelope rise in a hit's first buffer", Bar(24000, 8), 24000, 0.0f, 1.0f, 0.0f, 1.0f,
                     1.0f, 1.0f, 0.0f, 0.3f, 512, 2048});
    // 10 s at 44.1 kHz file samples (step 0.91875): the running sums of the
    // phases and of the position drift.
    cases.push_back({"long hit, 10 s, resampled envelope step", Bar(441000, 200), 441000, 0.0f, 0.91875f, 0.0f, 1.0f,
                     1.0f, 1.0f, 0.0f, 0.0f, 512, 480000});
    // The modulated path advances the position one step per sample: a float
    // running sum of 0.91875 falls 1815 file samples behind in 10 s.
    cases.push_back({"Coarseness 0.5, 10 s, resampled envelope step", Bar(441000, 200), 441000, 0.0f, 0.91875f, 0.0f,
                     1.0f, 1.0f, 1.0f, 0.5f, 0.0f, 512, 480000});
    cases.push_back({"long hit, 20 s, unit step", Bar(960000, 100), 960000, 0.0f, 1.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f,
                     0.0f, 1024, 960000});
    cases.push_back({"Coarseness 0.5", Bar(48000, 100), 48000, 0.0f, 1.0f, 0.1f, 1.0f, 1.0f, 1.0f, 0.5f, 0.3f, 256,
                     48000});
    cases.push_back({"Coarseness 1, warped, 3 s", Bar(144000, 60), 144000, -0.3f, 1.0f, 0.0f, 0.7f, 0.8f, 1.0f, 1.0f,
                     0.5f, 480, 144000});
    return cases;
}
// How far a render is from the model: per host buffer, the largest
// |plug-in - model| over the model's peak in that buffer, worst over the
// buffers that carry at least 1 % of the render's peak (quieter ones, the
// last of a fade, would turn rounding into large ratios).
struct Departure
{
    double ofBufferPeak = 0.0;
    size_t worstBuffer = 0;
    double ofRenderPeak = 0.0;
    double renderPeak = 0.0;
};

Departure Measure(const std::vector<float>& plugin, const std::vector<float>& model, uint32_t bufferFrames)
{
    Departure d;
    double worst = 0.0;
    for (float x : model)
        d.renderPeak = std::max(d.renderPeak, double(std::fabs(x)));
    for (size_t at = 0; at < model.size(); at += bufferFrames)
    {
        double peak = 0.0, diff = 0.0;
        for (size_t i = at; i < std::min(model.size(), at + bufferFrames); ++i)
        {
            peak = std::max(peak, double(std::fabs(model[i])));
            diff = std::max(diff, std::fabs(double(plugin[i]) - double(model[i])));
        }
        worst = std::max(worst, diff);
        if (peak >= 0.01 * d.renderPeak && diff / peak > d.ofBufferPeak)
            d.ofBufferPeak = diff / peak, d.worstBuffer = at;
    }
    d.ofRenderPeak = d.renderPeak > 0.0 ? worst / d.renderPeak : 0.0;
    return d;
}
}  // namespace

TEST(ModeBankModel, TheModelKeepsItsOwnEdgeCases)
{
    // A few of the reference design's own figures, so the model is the
    // design and not a copy of the plug-in.
    EXPECT_NEAR(ModelFade(0.5f, 1.0f), 0.0196f, 1e-4f);
    EXPECT_NEAR(ModelFade(0.5f, 0.5f), 0.3948f, 1e-4f);
    ModelMode m;
    m.breakpointCount = 1;
    m.breakpoints[0] = {100, 0.5f};
    m.endTime = 1000;
    EXPECT_FLOAT_EQ(m.EnvelopeAt(50.0f), 0.25f);
    float strike, force;
    ModelWeights(0, 3, 0.1f, 1.0f, strike, force);
    EXPECT_NEAR(strike, 0.5f, 1e-6f);
    ModelWeights(0, 10, 0.05f, 0.05f, strike, force);
    EXPECT_NEAR(force, 0.5f, 1e-6f);
    // The polynomial sine stays within 0.003 of the sine.
    ModelSine s{-3.1f, 0.01f};
    float out[624];
    ModelMode::FastSineBlock(s, out, 624, 1.0f, 1.0f);
    for (int j = 0; j < 624; ++j)
        EXPECT_NEAR(out[j], std::sin(-3.1 + 0.01 * j), 0.003) << j;
}

TEST(ModeBankModel, EachDepartureStaysWithinItsMeasuredSize)
{
    for (const Case& c : Cases())
    {
        SCOPED_TRACE(c.name);
        const std::vector<float> plugin = PluginRender(c);
        const std::vector<float> model = ModelRender(c);
        const Departure d = Measure(plugin, model, c.bufferFrames);
        ASSERT_GT(d.renderPeak, 0.01) << "the model is silent: the case shows nothing";
        std::printf("departure %-45s %.3g of its buffer's peak (buffer at frame %zu), %.3g of the render's peak\n",
                    c.name.c_str(), d.ofBufferPeak, d.worstBuffer, d.ofRenderPeak);
        EXPECT_LE(d.ofBufferPeak, BoundFor(c.name));
    }
}
