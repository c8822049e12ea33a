// Mode oscillator: tuning and spectrum, envelope shape, agreement of the render paths, runs, silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <vector>

#include "ReferenceMode.h"

namespace
{
constexpr uint32_t kRate = 48000;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

struct Corner
{
    uint32_t time;
    float gain;
};

// Little-endian 8-byte records as a file holds them, `offset` bytes into
// the buffer so that they are not aligned.
std::vector<uint8_t> Pack(const std::vector<Corner>& corners, size_t offset = 0)
{
    std::vector<uint8_t> bytes(offset + 8 * corners.size());
    for (size_t j = 0; j < corners.size(); ++j)
    {
        std::memcpy(&bytes[offset + 8 * j], &corners[j].time, 4);
        std::memcpy(&bytes[offset + 8 * j + 4], &corners[j].gain, 4);
    }
    return bytes;
}

// A mode with a block of its own for the per-mode render paths.
struct TestMode : ReferenceMode
{
    alignas(16) float block[kModeBlockFrames];

    void RenderRun(uint32_t frames, float step, float gainSlope, uint32_t& writeIndex)
    {
        ReferenceMode::RenderRun(block, frames, step, gainSlope, writeIndex);
    }
    void RenderSamples(uint32_t count, float step, float gainSlope, uint32_t& writeIndex)
    {
        ReferenceMode::RenderSamples(block, count, step, gainSlope, writeIndex);
    }
    void RenderModulated(uint32_t frames, float step, float depthTarget, float gainTarget)
    {
        ReferenceMode::RenderModulated(block, frames, step, depthTarget, gainTarget);
    }
};

std::unique_ptr<TestMode> MakeMode(float frequency, float phase, const std::vector<Corner>& corners,
                                   uint32_t endTime, float warp = 0.0f)
{
    auto mode = std::make_unique<TestMode>();
    mode->Load(kRate, frequency, phase, warp);
    const std::vector<uint8_t> bytes = Pack(corners, 3);
    mode->SetBreakpoints(uint8_t(corners.size()), endTime, bytes.data() + 3);
    return mode;
}

// The start of a hit as the bank sets it, with a chosen start gain.
void StartAt(NarrowbandMode& mode, float gain)
{
    mode.lastEnvelope = mode.EnvelopeAt(mode.envelopePosition);
    mode.lastGain = gain;
    mode.lastDepth = 0.0f;
}

// The bank's unmodulated render of one buffer, the block copied out.
std::vector<float> RenderFast(TestMode& mode, uint32_t frames, float gainSlope, float step = 1.0f)
{
    if (mode.fastSineStale)
    {
        mode.ResyncFastSine();
        mode.fastSineStale = 0;
    }
    uint32_t writeIndex = 0;
    while (writeIndex < frames)
        mode.RenderRun(frames - writeIndex, step, gainSlope, writeIndex);
    return std::vector<float>(mode.block, mode.block + frames);
}

// Amplitude of the component at `hz`, Hann-windowed.
double Amplitude(const std::vector<float>& x, double hz)
{
    const double w = 2.0 * M_PI * hz / kRate;
    double re = 0.0, im = 0.0, windowSum = 0.0;
    const size_t n = x.size();
    for (size_t i = 0; i < n; ++i)
    {
        const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(n - 1));
        re += hann * x[i] * std::cos(w * double(i));
        im -= hann * x[i] * std::sin(w * double(i));
        windowSum += hann;
    }
    return 2.0 * std::hypot(re, im) / windowSum;
}

// The strongest frequency in [lo, hi]: a scan at the resolution of the
// signal, then a fine scan around its best.
double PeakFrequency(const std::vector<float>& x, double lo, double hi)
{
    const double coarse = double(kRate) / double(x.size());
    double best = lo, bestAmp = -1.0;
    for (double f = lo; f <= hi; f += coarse)
    {
        const double a = Amplitude(x, f);
        if (a > bestAmp)
            bestAmp = a, best = f;
    }
    const double centre = best;
    for (double f = centre - coarse; f <= centre + coarse; f += coarse / 32.0)
    {
        const double a = Amplitude(x, f);
        if (a > bestAmp)
            bestAmp = a, best = f;
    }
    return best;
}
}  // namespace

TEST(NarrowbandModeTune, FrequencyIsWarpedAndClamped)
{
    struct Case
    {
        float base, warp, expected, tolerance;
    };
    const Case cases[] = {
        {30000.0f, 0.0f, 24000.0f, 0.0f}, {0.5f, 0.0f, 1.0f, 0.0f},      {440.0f, 0.0f, 440.0f, 0.0f},
        {25.0f, 0.5f, 25.0f, 1e-3f},      {25.0f, -0.5f, 25.0f, 1e-3f},  {1000.0f, 0.5f, 350.4f, 0.5f},
        {1000.0f, -0.5f, 2918.9f, 0.5f},  {10.0f, 0.5f, 10.0f, -1.0f},   {24000.0f, -0.5f, 24000.0f, 0.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.base << " Hz, warp " << c.warp);
        auto mode = MakeMode(c.base, 0.0f, {{100, 1.0f}}, 1000, c.warp);
        if (c.tolerance < 0.0f)
        {
            EXPECT_GT(mode->frequency, c.base);  // below 25 Hz the map runs the other way
        }
        else
        {
            EXPECT_NEAR(mode->frequency, c.expected, c.tolerance);
        }
        EXPECT_GE(mode->frequency, 1.0f);
        EXPECT_LE(mode->frequency, 24000.0f);
        EXPECT_FLOAT_EQ(mode->carrierIncrement, mode->frequency * 6.2831855f / kRate);
    }
    // The modulator runs at nine tenths of the critical bandwidth.
    EXPECT_NEAR(MakeMode(0.5f, 0, {{100, 1}}, 1000)->bandwidth, 90.0f, 1e-3f);
    EXPECT_NEAR(MakeMode(1000.0f, 0, {{100, 1}}, 1000)->bandwidth, 146.0f, 0.5f);
    EXPECT_NEAR(MakeMode(10000.0f, 0, {{100, 1}}, 1000)->bandwidth, 2075.0f, 1.0f);
}

TEST(NarrowbandModeTune, SpectrumPeaksAtTheWarpedFrequency)
{
    struct Case
    {
        float base, warp, expected;
        uint32_t frames;
        double lo, hi;
    };
    const Case cases[] = {
        {1000.0f, 0.0f, 1000.0f, 4096, 20.0, 6000.0},
        {1000.0f, 0.5f, 350.4f, 4096, 20.0, 6000.0},
        {1000.0f, -0.5f, 2918.9f, 4096, 20.0, 6000.0},
        {25.0f, 0.5f, 25.0f, 16384, 5.0, 300.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.base << " Hz, warp " << c.warp);
        // A flat envelope (its fall to the far end is negligible here).
        auto mode = MakeMode(c.base, 0.4f, {{0, 1.0f}}, 1u << 30, c.warp);
        StartAt(*mode, 1.0f);
        std::vector<float> out;
        while (out.size() < c.frames)
        {
            const std::vector<float> part = RenderFast(*mode, kModeBlockFrames, 0.0f);
            out.insert(out.end(), part.begin(), part.end());
        }
        out.resize(c.frames);
        const double peak = PeakFrequency(out, c.lo, c.hi);
        EXPECT_NEAR(peak, c.expected, 2.0);
        EXPECT_NEAR(peak, mode->frequency, 1.0);
        EXPECT_NEAR(Amplitude(out, peak), 1.0, 0.02);
    }
}

TEST(NarrowbandModeEnvelope, LookupFollowsThePolyline)
{
    struct Probe
    {
        float position, value;
    };
    struct Case
    {
        std::vector<Corner> corners;
        uint32_t endTime;
        std::vector<Probe> probes;  // in increasing position: the segment only moves forward
    };
    const Case cases[] = {
        {{{100, 0.5f}}, 1000, {{0.0f, 0.0f}, {50.0f, 0.25f}, {100.0f, 0.5f}, {550.0f, 0.25f}, {1000.0f, 0.0f}}},
        {{{0, 0.8f}, {1000, 0.4f}}, 2000, {{0.0f, 0.8f}, {500.0f, 0.6f}, {1500.0f, 0.2f}}},
        {{{10, 1.0f}, {20, 0.0f}, {30, 1.0f}}, 40, {{5.0f, 0.5f}, {15.0f, 0.5f}, {25.0f, 0.5f}, {35.0f, 0.5f}}},
    };
    for (const Case& c : cases)
    {
        auto mode = MakeMode(440.0f, 0.0f, c.corners, c.endTime);
        ASSERT_EQ(mode->silent, 0);
        for (const Probe& p : c.probes)
            EXPECT_NEAR(mode->EnvelopeAt(p.position), p.value, 1e-6f) << "at " << p.position;
        EXPECT_EQ(mode->breakpointIndex, c.corners.size() - 1);
    }
}

TEST(NarrowbandModeEnvelope, RenderedAmplitudeRisesFromSilenceAndFallsToTheEnd)
{
    // At a quarter of the output rate from phase 0 the cosine runs 1, 0, -1, 0,
    // so every fourth sample reads the amplitude directly.
    const std::vector<Corner> corners = {{100, 0.5f}, {300, 1.0f}, {1000, 0.25f}};
    auto mode = MakeMode(12000.0f, 0.0f, corners, 1500);
    StartAt(*mode, 1.0f);
    const std::vector<float> out = RenderFast(*mode, 1600, 0.0f);

    auto envelope = [&](double t) {
        double t0 = 0, g0 = 0;
        for (const Corner& c : corners)
        {
            if (t < c.time)
                return g0 + (c.gain - g0) * (t - t0) / (c.time - t0);
            t0 = c.time, g0 = c.gain;
        }
        return t < 1500 ? g0 * (1500 - t) / (1500 - t0) : 0.0;
    };
    EXPECT_NEAR(out[0], 0.0f, 1e-6f);
    for (uint32_t n = 0; n < 1500; n += 2)
    {
        const double sign = (n % 4 == 0) ? 1.0 : -1.0;
        ASSERT_NEAR(out[n], sign * envelope(n), 0.01) << "sample " << n;
    }
    EXPECT_NEAR(std::fabs(out[300]), 1.0f, 0.01f);
    EXPECT_EQ(mode->finished, 1);
    for (uint32_t n = 1500; n < 1600; ++n)
        ASSERT_EQ(out[n], 0.0f) << "sample " << n;
}

TEST(NarrowbandModePaths, FastPerSampleAndModulatedGiveOneWaveform)
{
    struct Case
    {
        float frequency, phase;
    };
    // Includes the top of the range and start phases far from [-pi, pi).
    const Case cases[] = {{440.0f, 0.3f}, {3000.0f, -2.5f}, {15000.0f, 2.0f}, {24000.0f, 0.0f},
                          {1.0f, 0.0f},   {50.0f, -5.5f},   {700.0f, 6.0f},   {200.0f, -6.2f}};
    const std::vector<Corner> corners = {{0, 0.5f}, {900, 0.8f}, {1900, 0.3f}};
    const uint32_t frames = 2048;
    // A constant gain: the fast block ramps its amplitude linearly, which
    // under a changing gain only approximates envelope times gain.
    const float gain = 0.9f;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.frequency << " Hz from phase " << c.phase);
        auto fast = MakeMode(c.frequency, c.phase, corners, 2500);
        auto single = MakeMode(c.frequency, c.phase, corners, 2500);
        auto modulated = MakeMode(c.frequency, c.phase, corners, 2500);
        for (auto* m : {fast.get(), single.get(), modulated.get()})
            StartAt(*m, gain);

        const std::vector<float> a = RenderFast(*fast, frames, 0.0f);
        uint32_t writeIndex = 0;
        single->RenderSamples(frames, 1.0f, 0.0f, writeIndex);
        ASSERT_EQ(writeIndex, frames);
        modulated->RenderModulated(frames, 1.0f, 0.0f, gain);

        double worstFast = 0.0, worstModulated = 0.0;
        for (uint32_t i = 0; i < frames; ++i)
        {
            worstFast = std::max(worstFast, std::fabs(double(a[i]) - single->block[i]));
            worstModulated = std::max(worstModulated, std::fabs(double(modulated->block[i]) - single->block[i]));
        }
        EXPECT_LT(worstFast, 0.003);
        EXPECT_LT(worstModulated, 1e-5);
        // All three end in the same place.
        EXPECT_NEAR(std::cos(fast->carrierPhase), std::cos(single->carrierPhase), 1e-3);
        EXPECT_NEAR(std::cos(modulated->carrierPhase), std::cos(single->carrierPhase), 1e-6);
        EXPECT_NEAR(fast->envelopePosition, single->envelopePosition, 1e-3f);
        EXPECT_EQ(modulated->envelopePosition, single->envelopePosition);
        EXPECT_EQ(fast->breakpointIndex, 2);
    }
}

TEST(NarrowbandModeRun, BlocksOf16BetweenPerSampleHeadAndTail)
{
    // A flat segment up to the corner, a 1 Hz carrier (about 1 throughout)
    // and a steep gain ramp. The fast block's ramp starts from the amplitude
    // before it, the per-sample path's from the one after, so each sample
    // shows which path made it.
    struct Case
    {
        uint32_t writeIndex, frames, corner;
        uint32_t fastBegin, fastEnd;  // block indices made by the fast path
    };
    const Case cases[] = {
        {0, 64, 20, 0, 16},   // one block and 4 single samples
        {5, 100, 100, 16, 96},  // 11 single, 80 in blocks, 9 single
        {0, 64, 10, 0, 0},    // too short for a block: single samples only
        {3, 8, 100, 0, 0},    // limited by frames, not by the corner
    };
    const float g0 = 0.1f, slope = 0.01f;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "writeIndex " << c.writeIndex << ", corner " << c.corner);
        auto mode = MakeMode(1.0f, 0.0f, {{0, 1.0f}, {c.corner, 1.0f}}, c.corner + 1000);
        StartAt(*mode, g0);
        mode->ResyncFastSine();
        uint32_t writeIndex = c.writeIndex;
        mode->RenderRun(c.frames, 1.0f, slope, writeIndex);
        const uint32_t rendered = std::min(c.frames, c.corner);
        ASSERT_EQ(writeIndex, c.writeIndex + rendered);
        for (uint32_t w = c.writeIndex; w < writeIndex; ++w)
        {
            const float r = float(w - c.writeIndex);
            const bool fast = w >= c.fastBegin && w < c.fastEnd;
            const float expected = g0 + (fast ? r : r + 1.0f) * slope;
            ASSERT_NEAR(mode->block[w], expected, slope / 4) << "index " << w << (fast ? " (fast)" : " (single)");
        }
        EXPECT_NEAR(mode->envelopePosition, float(rendered), 1e-4f);
        EXPECT_NEAR(mode->lastGain, g0 + rendered * slope, 1e-5f);
    }

    // Stopping at a corner leaves the next call in the next segment.
    auto mode = MakeMode(1.0f, 0.0f, {{0, 1.0f}, {10, 1.0f}}, 1010);
    StartAt(*mode, 1.0f);
    uint32_t writeIndex = 0;
    mode->RenderRun(64, 1.0f, 0.0f, writeIndex);
    EXPECT_EQ(writeIndex, 10u);
    EXPECT_EQ(mode->breakpointIndex, 1);
    mode->RenderRun(54, 1.0f, 0.0f, writeIndex);
    EXPECT_EQ(writeIndex, 64u);
}

TEST(NarrowbandModeRun, FinishedModeWritesZerosAndChangesNothingElse)
{
    auto mode = MakeMode(440.0f, 0.0f, {{10, 1.0f}}, 100);
    StartAt(*mode, 1.0f);
    RenderFast(*mode, 128, 0.0f);
    ASSERT_EQ(mode->finished, 1);
    std::fill(mode->block, mode->block + kModeBlockFrames, 7.0f);

    auto expected = std::make_unique<TestMode>();
    std::memcpy(expected.get(), mode.get(), sizeof(TestMode));
    std::fill(expected->block + 8, expected->block + 40, 0.0f);
    uint32_t writeIndex = 8;
    mode->RenderRun(32, 1.0f, 0.5f, writeIndex);
    EXPECT_EQ(writeIndex, 40u);
    EXPECT_EQ(std::memcmp(mode.get(), expected.get(), sizeof(TestMode)), 0);
}

TEST(NarrowbandModeRun, EmptyCallsChangeNothing)
{
    auto mode = MakeMode(440.0f, 0.0f, {{10, 1.0f}}, 1000);
    StartAt(*mode, 0.5f);
    mode->fastSine.phase = 1.25f;  // out of step on purpose: a sample would resync it
    auto before = std::make_unique<TestMode>();
    std::memcpy(before.get(), mode.get(), sizeof(TestMode));
    uint32_t writeIndex = 16;
    mode->RenderSamples(0, 1.0f, 0.1f, writeIndex);
    mode->RenderRun(0, 1.0f, 0.1f, writeIndex);
    EXPECT_EQ(writeIndex, 16u);
    EXPECT_EQ(std::memcmp(mode.get(), before.get(), sizeof(TestMode)), 0);

    // A modulated call of no frames only takes its targets.
    mode->block[0] = 3.0f;
    mode->RenderModulated(0, 1.0f, 0.7f, 0.3f);
    EXPECT_EQ(mode->lastGain, 0.3f);
    EXPECT_EQ(mode->lastDepth, 0.7f);
    EXPECT_EQ(mode->lastEnvelope, 0.0f);
    EXPECT_EQ(mode->fastSineStale, 1);
    EXPECT_EQ(mode->block[0], 3.0f);
    EXPECT_EQ(mode->envelopePosition, 0.0f);
}

TEST(FastSineBlock, PolynomialSineWithLinearAmplitude)
{
    for (float increment : {0.01f, 1.0f, 2.5f, 3.1415925f})
    {
        SCOPED_TRACE(testing::Message() << "increment " << increment);
        FastSineState unit = {-3.1f, increment};
        FastSineState half = unit, ramp = unit;
        alignas(16) float u[64], h[64], r[64];
        FastSineBlock(unit, u, 64, 1.0f, 1.0f);
        FastSineBlock(half, h, 64, 0.5f, 0.5f);
        FastSineBlock(ramp, r, 64, 0.0f, 2.0f);
        for (int j = 0; j < 64; ++j)
        {
            ASSERT_NEAR(u[j], std::sin(-3.1 + double(j) * increment), 0.003) << "sample " << j;
            ASSERT_EQ(h[j], 0.5f * u[j]);
            ASSERT_NEAR(r[j], u[j] * (j / 32.0f), 1e-5f);
        }
        // The state moves on to the sample after the block, within [-pi, pi).
        EXPECT_NEAR(std::sin(unit.phase), std::sin(-3.1 + 64.0 * increment), 1e-4);
        EXPECT_NEAR(std::cos(unit.phase), std::cos(-3.1 + 64.0 * increment), 1e-4);
        EXPECT_GE(unit.phase, -3.1415927f);
        EXPECT_LT(unit.phase, 3.1415927f);
        EXPECT_EQ(unit.increment, increment);
    }
}

TEST(NarrowbandModeSilence, UnplayableDataRendersZeros)
{
    struct Case
    {
        const char* what;
        float frequency, phase;
        std::vector<Corner> corners;
        uint32_t endTime;
    };
    const Case cases[] = {
        {"no breakpoints", 440.0f, 0.0f, {}, 1000},
        {"equal times", 440.0f, 0.0f, {{100, 1.0f}, {100, 0.5f}}, 1000},
        {"decreasing times", 440.0f, 0.0f, {{200, 1.0f}, {100, 0.5f}}, 1000},
        {"last at the end", 440.0f, 0.0f, {{100, 1.0f}, {1000, 0.5f}}, 1000},
        {"last after the end", 440.0f, 0.0f, {{100, 1.0f}, {2000, 0.5f}}, 1000},
        {"end 0", 440.0f, 0.0f, {{0, 1.0f}}, 0},
        {"gain not a number", 440.0f, 0.0f, {{100, kNaN}}, 1000},
        {"infinite gain", 440.0f, 0.0f, {{100, 1.0f}, {200, -kInf}}, 1000},
        {"frequency not a number", kNaN, 0.0f, {{100, 1.0f}}, 1000},
        {"infinite frequency", kInf, 0.0f, {{100, 1.0f}}, 1000},
        {"phase not a number", 440.0f, kNaN, {{100, 1.0f}}, 1000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto fast = MakeMode(c.frequency, c.phase, c.corners, c.endTime, 0.3f);
        auto modulated = MakeMode(c.frequency, c.phase, c.corners, c.endTime, 0.3f);
        EXPECT_EQ(fast->silent, 1);
        EXPECT_EQ(fast->EnvelopeAt(50.0f), 0.0f);
        StartAt(*fast, 1.0f);
        std::fill(fast->block, fast->block + 512, 9.0f);
        const std::vector<float> a = RenderFast(*fast, 512, 0.001f);
        modulated->lastGain = 1.0f;
        modulated->RenderModulated(512, 1.0f, 0.8f, 1.0f);
        for (uint32_t i = 0; i < 512; ++i)
        {
            ASSERT_EQ(a[i], 0.0f) << "fast, sample " << i;
            ASSERT_EQ(modulated->block[i], 0.0f) << "modulated, sample " << i;
        }
        // The position runs on, so a bank led by this mode still ends.
        EXPECT_EQ(fast->envelopePosition, 512.0f);
        EXPECT_EQ(modulated->envelopePosition, 512.0f);
        EXPECT_EQ(fast->finished, c.endTime <= 512 ? 1 : 0);
    }
}

TEST(NarrowbandModeBreakpoints, CopiesUnalignedRecordsAndNeverPastTheTable)
{
    std::vector<Corner> corners;
    for (uint32_t j = 0; j < 150; ++j)
        corners.push_back({10 * (j + 1), 0.001f * float(j)});
    const std::vector<uint8_t> bytes = Pack(corners, 1);
    auto mode = std::make_unique<TestMode>();
    mode->Load(kRate, 440.0f, 0.0f, 0.0f);
    mode->breakpointIndex = 77;  // the fields right after the table
    mode->envelopePosition = 12.5f;
    mode->SetBreakpoints(150, 5000, bytes.data() + 1);
    EXPECT_EQ(mode->breakpointCount, 100);
    EXPECT_EQ(mode->breakpoints[99].time, 1000u);
    EXPECT_EQ(mode->breakpoints[99].gain, corners[99].gain);
    EXPECT_EQ(mode->breakpoints[0].time, 10u);
    EXPECT_EQ(mode->breakpointIndex, 77);
    EXPECT_EQ(mode->envelopePosition, 12.5f);
    EXPECT_EQ(mode->endTime, 5000u);
    EXPECT_EQ(mode->silent, 0);

    // Loading again clears the table: no envelope until the next breakpoints.
    mode->Load(kRate, 440.0f, 0.0f, 0.0f);
    EXPECT_EQ(mode->breakpointCount, 0);
    EXPECT_EQ(mode->breakpoints[99].time, 0u);
    EXPECT_EQ(mode->silent, 1);
}

namespace
{
// The mode record without the test's block.
bool SameRecord(const NarrowbandMode& a, const NarrowbandMode& b)
{
    return std::memcmp(static_cast<const void*>(&a), static_cast<const void*>(&b), sizeof(NarrowbandMode)) == 0;
}
}  // namespace

TEST(NarrowbandModeTune, EveryTuneMatchesAFreshLoadWhateverCameBefore)
{
    // Warps in orders that repeat, change and come back, on a mode that has
    // played in between: each Tune leaves the record exactly as a fresh
    // Load with that warp does.
    const std::vector<Corner> corners = {{100, 0.5f}, {2000, 0.25f}};
    const float warps[] = {0.5f, 0.5f, -0.5f, 0.0f, 0.0f, 0.5f, -0.0f, 0.3f};
    auto mode = MakeMode(1000.0f, 0.7f, corners, 5000, 0.5f);
    for (float warp : warps)
    {
        uint32_t writeIndex = 0;
        mode->RenderSamples(40, 1.0f, 0.001f, writeIndex);
        mode->Tune(warp);
        auto fresh = MakeMode(1000.0f, 0.7f, corners, 5000, warp);
        EXPECT_TRUE(SameRecord(*mode, *fresh)) << "warp " << warp;
    }

    // A new base frequency under the same warp is tuned anew.
    mode->Load(kRate, 3000.0f, 0.7f, 0.3f);
    const std::vector<uint8_t> bytes = Pack(corners);
    mode->SetBreakpoints(uint8_t(corners.size()), 5000, bytes.data());
    mode->Tune(0.3f);
    EXPECT_TRUE(SameRecord(*mode, *MakeMode(3000.0f, 0.7f, corners, 5000, 0.3f)));
}

TEST(NarrowbandModeTune, RotationsAreTheIncrementsCosineAndSineRoundedOnce)
{
    // Across the whole range of frequencies and at both ends: within one
    // float step of the double-precision cosine and sine of the increments.
    auto withinOneStep = [](float got, double want) {
        const float w = float(want);
        return got == w || got == std::nextafter(w, 2.0f) || got == std::nextafter(w, -2.0f);
    };
    std::vector<float> frequencies = {0.5f, 1.0f, 25.0f, 11999.0f, 12000.0f, 23999.0f, 24000.0f, 30000.0f};
    for (float f = 1.0f; f < 24000.0f; f *= 1.07f)
        frequencies.push_back(f);
    for (float f : frequencies)
    {
        auto mode = MakeMode(f, 0.0f, {{100, 1.0f}}, 1000);
        mode->RotateModulator();  // derived on first use
        const double c = double(mode->carrierIncrement);
        const double m = double(mode->modulatorIncrement);
        EXPECT_TRUE(withinOneStep(mode->carrierCos, std::cos(c))) << f;
        EXPECT_TRUE(withinOneStep(mode->carrierSin, std::sin(c))) << f;
        EXPECT_TRUE(withinOneStep(mode->modulatorCos, std::cos(m))) << f;
        EXPECT_TRUE(withinOneStep(mode->modulatorSin, std::sin(m))) << f;
    }
}

TEST(NarrowbandModeBreakpoints, ReloadLeavesTheRecordAsLoadAndSetBreakpointsDo)
{
    // One record reloaded again and again, longer and shorter envelopes,
    // none, and more than the table holds: after each, byte for byte the
    // record a fresh Load and SetBreakpoints give, table slots included.
    struct Case
    {
        uint32_t count;
        bool packed;
        float frequency;
        float warp;
    };
    const Case cases[] = {{12, true, 440.0f, 0.2f},  {3, true, 880.0f, 0.2f},  {100, true, 220.0f, -0.4f},
                          {0, false, 330.0f, 0.0f},  {150, true, 660.0f, 0.0f}, {1, true, 990.0f, 0.1f},
                          {40, false, 550.0f, 0.1f}, {7, true, 770.0f, 0.0f}};
    auto reloaded = std::make_unique<TestMode>();  // zeroed, as the bank's array starts
    for (const Case& c : cases)
    {
        std::vector<Corner> corners;
        for (uint32_t j = 0; j < c.count; ++j)
            corners.push_back({10 * (j + 1), 0.01f * float(j + 1)});
        const std::vector<uint8_t> bytes = Pack(corners, 1);
        const uint8_t* packed = c.packed ? bytes.data() + 1 : nullptr;
        reloaded->Reload(kRate, c.frequency, 0.4f, c.warp, uint8_t(c.count > 255 ? 255 : c.count), 5000, packed);

        auto fresh = std::make_unique<TestMode>();
        fresh->Load(kRate, c.frequency, 0.4f, c.warp);
        fresh->SetBreakpoints(uint8_t(c.count > 255 ? 255 : c.count), 5000, packed);
        EXPECT_TRUE(SameRecord(*reloaded, *fresh)) << c.count << " breakpoints";
    }
}

TEST(NarrowbandModeTune, WarpMapHoldsInEveryQuadrant)
{
    // The all-pass map f -> arg((z + w) / (1 + w z)) R / 2 pi + 25, z =
    // e^(j 2 pi (f - 25) / R), in double precision: below 25 Hz (negative
    // angles), up to R / 2 + 25 (angles past pi / 2 and near pi) and with
    // strong warps either way. Frequencies the map puts outside [1, R / 2]
    // are clamped there.
    const float warps[] = {-0.9f, -0.5f, -0.1f, 0.1f, 0.5f, 0.9f};
    const float bases[] = {2.0f, 10.0f, 24.0f, 26.0f, 100.0f, 1000.0f, 6000.0f, 12000.0f, 18000.0f, 23000.0f, 24000.0f};
    for (float warp : warps)
        for (float base : bases)
        {
            const double w = 2.0 * M_PI * (double(base) - 25.0) / kRate;
            const std::complex<double> z = std::polar(1.0, w);
            const std::complex<double> m = (z + double(warp)) / (1.0 + double(warp) * z);
            double want = std::arg(m) * kRate / (2.0 * M_PI) + 25.0;
            want = std::min(std::max(want, 1.0), 0.5 * kRate);
            const float got = MakeMode(base, 0.0f, {{100, 1.0f}}, 1000, warp)->frequency;
            EXPECT_NEAR(got, want, 2e-3 + 1e-5 * want) << "base " << base << " warp " << warp;
        }
}
