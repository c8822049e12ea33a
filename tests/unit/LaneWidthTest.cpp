// Every lane width against the scalar twin, and the bank against the modes rendered one by one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "ActiveWidth.h"
#include "LaneDispatch.h"
#include "NarrowbandSynthesis.h"
#include "QoRecordingAllocator.h"
#include "WidebandSynthesis.h"

namespace
{
constexpr uint32_t kRate = 48000;
constexpr uint32_t kEnd = 600000;  // beyond the longest render

// A bank of `count` modes with envelopes whose corners fall at different
// times for every mode, so stretches end at many places in a buffer.
struct TestBank
{
    QoRecordingAllocator heap;
    NarrowbandSynthesis bank;

    explicit TestBank(uint32_t count)
    {
        if (bank.Allocate(&heap, int8_t(count)) != QO_Success)
            return;
        bank.modeCount = count;
        for (uint32_t i = 0; i < count; ++i)
        {
            std::vector<uint8_t> bytes;
            const uint32_t corners = 3 + i % 5;
            for (uint32_t j = 0; j < corners; ++j)
            {
                const uint32_t time = j == 0 ? 37 * i : 37 * i + j * (9000 + 731 * i);
                const float gain = (j % 2 == 0 ? 1.0f : 0.35f) / float(1 + i % 4);
                uint8_t record[8];
                std::memcpy(record, &time, 4);
                std::memcpy(record + 4, &gain, 4);
                bytes.insert(bytes.end(), record, record + 8);
            }
            bank.modes[i].Load(kRate, 80.0f + 311.0f * float(i) + 17.0f * float(i * i % 7), 0.7f * float(i) - 2.0f,
                               0.0f);
            bank.modes[i].SetBreakpoints(uint8_t(corners), kEnd, bytes.data());
        }
    }

    ~TestBank() { bank.Free(&heap); }

    void Start(float coarseness)
    {
        DerivedValues v = kDefaultDerivedValues;
        v.coarseness = coarseness;
        v.outputGain = 0.8f;
        bank.Retune(0.0f);
        bank.StartHit(v);
    }

    // `total` samples in buffers of `frames`, at the given depth.
    std::vector<float> Render(float coarseness, uint32_t frames, uint32_t total)
    {
        Start(coarseness);
        std::vector<float> out(total, 0.0f);
        for (uint32_t done = 0; done < total; done += frames)
        {
            const uint32_t n = total - done < frames ? total - done : frames;
            const NarrowbandControls controls{0.7f, 0.0f, coarseness * kFullCoarsenessDepth, 0.15f, 0.93f, 1.1f, 0.8f};
            bank.Render(controls, n, out.data() + done);
        }
        return out;
    }
};

struct Difference
{
    double peak = 0.0;
    double worst = 0.0;
    double rms = 0.0;
};

Difference Compare(const std::vector<float>& reference, const std::vector<float>& other)
{
    Difference d;
    double sum = 0.0;
    for (size_t k = 0; k < reference.size(); ++k)
    {
        d.peak = std::max(d.peak, std::fabs(double(reference[k])));
        const double e = std::fabs(double(reference[k]) - other[k]);
        d.worst = std::max(d.worst, e);
        sum += e * e;
    }
    d.rms = std::sqrt(sum / double(reference.size()));
    return d;
}
}  // namespace

// 10 s of 37 modes (two whole units of 16 and a part), plain and coarse, in
// buffers from 1 to 4096 frames: each width the CPU runs against the twin.
TEST(LaneWidths, EveryWidthRendersTheScalarTwinsSound)
{
    struct Case
    {
        uint32_t frames;
        uint32_t total;
    };
    const Case cases[] = {{1, 24000}, {3, 24000}, {64, 480000}, {333, 96000}, {512, 480000}, {4096, 480000}};
    int widthsRun = 0;
    for (const Case& c : cases)
        for (float coarseness : {0.0f, 0.6f})
        {
            TestBank twinBank(37);
            ASSERT_NE(twinBank.bank.modes, nullptr);
            std::vector<float> twin;
            {
                ActiveWidth active(LaneKernelsForWidth(1));
                twin = twinBank.Render(coarseness, c.frames, c.total);
            }
            for (uint32_t width : {4u, 8u, 16u})
            {
                const LaneKernels* kernels = LaneKernelsForWidth(width);
                if (kernels == nullptr)
                    continue;  // this CPU or build has no such unit
                ++widthsRun;
                SCOPED_TRACE(testing::Message() << width << " lanes, " << c.frames << " frames, coarseness "
                                                << coarseness);
                TestBank bank(37);
                ASSERT_NE(bank.bank.modes, nullptr);
                ActiveWidth active(kernels);
                const Difference d = Compare(twin, bank.Render(coarseness, c.frames, c.total));
                ASSERT_GT(d.peak, 0.1);  // not a silent pair
                EXPECT_LE(d.worst, 1e-4 * d.peak);
                EXPECT_LE(d.rms, 1e-5 * d.peak);
            }
        }
    if (widthsRun == 0)
        GTEST_SKIP() << "a build with the scalar twin only";
}

// The envelope of a mode in double precision, straight from its corners.
double EnvelopeOf(const NarrowbandMode& mode, double position)
{
    double t0 = 0.0, g0 = 0.0;
    for (uint32_t j = 0; j <= mode.breakpointCount; ++j)
    {
        const bool last = j == mode.breakpointCount;
        const double t1 = last ? double(mode.endTime) : double(mode.breakpoints[j].time);
        const double g1 = last ? 0.0 : double(mode.breakpoints[j].gain);
        if (position < t1)
            return g0 + (g1 - g0) * (position - t0) / (t1 - t0);
        t0 = t1;
        g0 = g1;
    }
    return 0.0;
}

// The bank against the sound written out in double precision: per buffer
// the gain ramps to its target, the envelope is read at each sample's
// position, the carrier is a cosine at the mode's increment, modulated by
// depth x |sin| of the modulator. Reported beside a silent bank's error.
TEST(LaneWidths, BankRendersTheModesClosedForm)
{
    struct Case
    {
        float coarseness;
        uint32_t frames;
    };
    const Case cases[] = {{0.0f, 512}, {0.0f, 4096}, {0.0f, 77}, {0.5f, 512}, {0.95f, 100}, {0.3f, 4096}};
    for (uint32_t width : {1u, 4u, 8u, 16u})
    {
        const LaneKernels* kernels = LaneKernelsForWidth(width);
        if (kernels == nullptr)
            continue;
        ActiveWidth active(kernels);
        for (const Case& c : cases)
        {
            SCOPED_TRACE(testing::Message() << width << " lanes, coarseness " << c.coarseness << ", " << c.frames
                                            << " frames");
            constexpr uint32_t kModes = 21;
            constexpr float kStep = 0.93f;
            TestBank bank(kModes);
            ASSERT_NE(bank.bank.modes, nullptr);
            const uint32_t total = 48000;
            bank.Start(c.coarseness);
            std::vector<double> startGain(kModes);
            for (uint32_t i = 0; i < kModes; ++i)
                startGain[i] = bank.bank.modes[i].lastGain;
            std::vector<float> lanes(total, 0.0f);
            const float depth = c.coarseness * kFullCoarsenessDepth;
            for (uint32_t done = 0; done < total; done += c.frames)
            {
                const uint32_t n = total - done < c.frames ? total - done : c.frames;
                // Full weights and no fade: every mode's target is 1.25 x 0.8.
                const NarrowbandControls controls{1.0f, 0.0f, depth, 0.0f, kStep, 1.25f, 0.8f};
                bank.bank.Render(controls, n, lanes.data() + done);
            }
            std::vector<float> exact(total, 0.0f);
            for (uint32_t i = 0; i < kModes; ++i)
            {
                const NarrowbandMode& mode = bank.bank.modes[i];
                for (uint32_t k = 0; k < total; ++k)
                {
                    // The first buffer ramps gain and depth from the hit's start values.
                    const double ramp = k < c.frames ? double(k + 1) / double(c.frames) : 1.0;
                    const double gain = startGain[i] + (1.0 - startGain[i]) * ramp;
                    const double d = c.coarseness + (double(depth) - c.coarseness) * ramp;
                    const double deviation =
                        2.0 * M_PI * d * std::fabs(std::sin(double(mode.modulatorIncrement) * double(k)));
                    const double phase = double(mode.initialPhase) + double(mode.carrierIncrement) * double(k);
                    exact[k] += float(gain * EnvelopeOf(mode, double(k) * kStep) * std::cos(phase + deviation));
                }
            }
            const Difference d = Compare(exact, lanes);
            const Difference silent = Compare(exact, std::vector<float>(total, 0.0f));
            ASSERT_GT(d.peak, 0.1);
            // Float rounding of phases, positions and the rotations; the
            // modulated carrier counts turns in floats.
            const double tolerance = c.coarseness > 0.0f ? 3e-4 : 5e-5;
            EXPECT_LE(d.worst, tolerance * d.peak) << "a silent bank is off by " << silent.worst;
            EXPECT_LE(d.rms, 2e-4 * d.peak) << "a silent bank's RMS error " << silent.rms;
            EXPECT_GT(silent.worst, 0.5 * d.peak);
        }
    }
}

// 10 s of an excitation through 37 resonant sections (more than two units of
// 16, a part of a third) in buffers of 1 to 4096 frames: each width against
// the twin, and the twin against the sections run one by one in double
// precision, beside the error of a silent bank.
TEST(LaneWidths, SectionBankAtEveryWidth)
{
    constexpr uint32_t kSections = 37;
    std::vector<SectionCoefficients> coefficients;
    for (uint32_t i = 0; i < kSections; ++i)
    {
        const double r = 0.97 + 0.029 * double(i % 5) / 5.0;
        const double theta = 0.03 + 3.0 * double(i) / kSections;
        coefficients.push_back({0.02f, -0.01f * float(i % 3), 0.005f, 1.0f, float(-2.0 * r * std::cos(theta)),
                                float(r * r)});
    }
    const uint32_t total = 480000;
    std::vector<float> exciter(total, 0.0f);
    uint32_t noise = 5;
    for (uint32_t k = 0; k < total; ++k)
    {
        noise = noise * 1664525u + 1013904223u;
        // Bursts of noise with silences between, so the sections ring down.
        exciter[k] = (k % 96000) < 4000 ? float(noise >> 8) / 8388608.0f - 1.0f : 0.0f;
    }
    auto render = [&](uint32_t frames, uint32_t span) {
        QoRecordingAllocator heap;
        WidebandSynthesis bank;
        std::vector<float> out(span, 0.0f);
        if (bank.Allocate(&heap, kSections) != QO_Success)
            return out;
        bank.SetSections(coefficients.data(), 0.25f);
        for (uint32_t done = 0; done < span; done += frames)
        {
            const uint32_t n = span - done < frames ? span - done : frames;
            bank.Render(exciter.data() + done, n, 1.0f, 0.0f, 1.0f, 1.0f, out.data() + done);
        }
        bank.Free(&heap);
        return out;
    };

    // Buffers of 64 frames (a multiple of four: no padding zeros) against
    // the plain recurrence in double precision.
    std::vector<float> exact(total, 0.0f);
    for (uint32_t k = 0; k < total; ++k)
        exact[k] = 0.25f * exciter[k];
    for (const SectionCoefficients& c : coefficients)
    {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (uint32_t k = 0; k < total; ++k)
        {
            const double y = c.b0 * double(exciter[k]) + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
            x2 = x1;
            x1 = exciter[k];
            y2 = y1;
            y1 = y;
            exact[k] = float(double(exact[k]) + y);
        }
    }
    std::vector<float> twin64;
    {
        ActiveWidth active(LaneKernelsForWidth(1));
        twin64 = render(64, total);
    }
    const Difference d = Compare(exact, twin64);
    const Difference silent = Compare(exact, std::vector<float>(total, 0.0f));
    ASSERT_GT(d.peak, 0.1);
    EXPECT_LE(d.worst, 1e-4 * d.peak) << "a silent bank is off by " << silent.worst;
    EXPECT_GT(silent.worst, 0.5 * d.peak);

    for (uint32_t frames : {1u, 3u, 64u, 333u, 4096u})
    {
        // Tiny buffers over the first second only.
        const uint32_t span = frames < 64 ? 48000 : total;
        std::vector<float> twin;
        {
            ActiveWidth active(LaneKernelsForWidth(1));
            twin = render(frames, span);
        }
        for (uint32_t width : {4u, 8u, 16u})
        {
            const LaneKernels* kernels = LaneKernelsForWidth(width);
            if (kernels == nullptr)
                continue;
            SCOPED_TRACE(testing::Message() << width << " lanes, " << frames << " frames");
            ActiveWidth active(kernels);
            const Difference w = Compare(twin, render(frames, span));
            ASSERT_GT(w.peak, 0.1);
            EXPECT_LE(w.worst, 1e-4 * w.peak);
            EXPECT_LE(w.rms, 1e-5 * w.peak);
        }
    }
}

TEST(LaneWidths, DispatchNamesWhatTheCpuRuns)
{
    const LaneKernels* active = ActiveLaneKernels();
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(LaneKernelsForWidth(active->width), active);
    ASSERT_NE(LaneKernelsForWidth(1), nullptr);
    EXPECT_EQ(LaneKernelsForWidth(1)->width, 1u);
    EXPECT_EQ(LaneKernelsForWidth(5), nullptr);
    for (uint32_t width : {4u, 8u, 16u})
        if (const LaneKernels* k = LaneKernelsForWidth(width))
        {
            EXPECT_EQ(k->width, width);
        }
}
