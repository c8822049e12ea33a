// The modes' measured sound: the modulated mode's sidebands and the bank's level under the fade curve.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ActiveWidth.h"
#include "LaneDispatch.h"
#include "NarrowbandSynthesis.h"
#include "QoRecordingAllocator.h"

namespace
{
constexpr double kRate = 48000.0;

// Amplitude of the component at `hz`, Hann-windowed.
double Amplitude(const std::vector<float>& x, size_t begin, size_t n, double hz)
{
    const double w = 2.0 * M_PI * hz / kRate;
    double re = 0.0, im = 0.0, windowSum = 0.0;
    for (size_t i = 0; i < n; ++i)
    {
        const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(n - 1));
        re += hann * x[begin + i] * std::cos(w * double(i));
        im -= hann * x[begin + i] * std::sin(w * double(i));
        windowSum += hann;
    }
    return 2.0 * std::hypot(re, im) / windowSum;
}

// One flat mode (gain 1 from 0 to endTime) in a bank of its own.
struct OneMode
{
    QoRecordingAllocator heap;
    NarrowbandSynthesis bank;

    OneMode(float frequency, uint32_t endTime, uint32_t count = 1)
    {
        if (bank.Allocate(&heap, int8_t(count)) != QO_Success)
            return;
        bank.modeCount = count;
        const uint32_t time = 0;
        const float gain = 1.0f;
        uint8_t record[8];
        std::memcpy(record, &time, 4);
        std::memcpy(record + 4, &gain, 4);
        for (uint32_t i = 0; i < count; ++i)
        {
            bank.modes[i].Load(uint32_t(kRate), frequency * float(i + 1), 0.0f, 0.0f);
            bank.modes[i].SetBreakpoints(1, endTime, record);
        }
    }
    ~OneMode() { bank.Free(&heap); }

    void Start(float coarseness, float forceShape)
    {
        DerivedValues v = kDefaultDerivedValues;
        v.coarseness = coarseness;
        v.forceShape = forceShape;
        bank.Retune(0.0f);
        bank.StartHit(v);
    }
};

// Nine tenths of the critical bandwidth at `hz`: the modulator's rate.
double ModulatorRate(double hz) { return 67.5 * std::pow(1.0 + 1.4e-6 * hz * hz, 0.69) + 22.5; }
}  // namespace

// cos(carrier + 2 pi depth |sin(modulator)|): the rectified sine repeats at
// twice the modulator's rate, so the sidebands sit at even multiples of the
// rate and the odd ones stay empty. A deviation with both signs (no |.|)
// fills the odd ones; a modulator at double rate empties the second.
TEST(ModulatedModeSpectrum, SidebandsAtTwiceTheModulatorsRateOnOneSide)
{
    struct Case
    {
        float carrier;
        float coarseness;
    };
    const Case cases[] = {{3000.0f, 0.3f}, {1200.0f, 0.5f}, {6000.0f, 0.2f}};
    for (uint32_t width : {1u, 4u, 8u, 16u})
    {
        const LaneKernels* kernels = LaneKernelsForWidth(width);
        if (kernels == nullptr)
            continue;
        ActiveWidth active(kernels);
        for (const Case& c : cases)
        {
            SCOPED_TRACE(testing::Message() << width << " lanes, carrier " << c.carrier << " Hz, coarseness "
                                            << c.coarseness);
            OneMode one(c.carrier, 1u << 24);
            ASSERT_NE(one.bank.modes, nullptr);
            one.Start(c.coarseness, 1.0f);
            const float depth = c.coarseness * kFullCoarsenessDepth;
            std::vector<float> out(512 + 16384, 0.0f);
            for (size_t done = 0; done < out.size(); done += 512)
                one.bank.Render(NarrowbandControls{1.0f, 0.0f, depth, 0.0f, 1.0f, 1.0f, 1.0f}, 512, out.data() + done);
            const double rate = ModulatorRate(c.carrier);
            auto at = [&](double hz) { return Amplitude(out, 512, 16384, hz); };
            // The second sidebands carry the modulation; the odd ones hold
            // only leakage, and so does a frequency between the lines.
            const double second = std::max(at(c.carrier + 2.0 * rate), at(c.carrier - 2.0 * rate));
            const double first = std::max(at(c.carrier + rate), at(c.carrier - rate));
            const double third = std::max(at(c.carrier + 3.0 * rate), at(c.carrier - 3.0 * rate));
            const double between = at(c.carrier + 1.37 * rate);
            EXPECT_GT(second, 0.1);
            EXPECT_LT(first, 0.01 * second);
            EXPECT_LT(third, 0.01 * second);
            EXPECT_LT(between, 0.01 * second);
        }
    }
}

// The bank's level at the end of each buffer against the fade curve written
// out in its closed form, (1 - t) / (1 - (1 - g/2) t) with
// g = 1000^x x 100/999 - 0.1001, t the played fraction of the envelope:
// the faded bank over the unfaded one, at several force shapes.
TEST(ModeBankFade, LevelFollowsTheFadeCurveAtSeveralForces)
{
    struct Case
    {
        float fadeShape;
        float forceShape;
        double tolerance;
    };
    // Near x = 0.4406 the curve's stored constants put it up to 0.003 off
    // the straight line its closed form gives there.
    const Case cases[] = {{0.2f, 1.0f, 1e-3}, {0.5f, 0.6f, 1e-3}, {0.9f, 0.35f, 1e-3}, {0.4406f, 0.8f, 4e-3}};
    constexpr uint32_t kEnd = 48000;
    constexpr uint32_t kFrames = 480;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "fade shape " << c.fadeShape << ", force shape " << c.forceShape);
        OneMode faded(440.0f, kEnd, 4), plain(440.0f, kEnd, 4);
        ASSERT_NE(faded.bank.modes, nullptr);
        ASSERT_NE(plain.bank.modes, nullptr);
        faded.Start(0.0f, c.forceShape);
        plain.Start(0.0f, c.forceShape);
        const double g = std::pow(1000.0, double(c.fadeShape)) * 100.0 / 999.0 - 0.1001;
        double worst = 0.0, unfaded = 0.0;
        int checked = 0;
        for (uint32_t done = 0; done + kFrames < kEnd; done += kFrames)
        {
            std::vector<float> a(kFrames, 0.0f), b(kFrames, 0.0f);
            faded.bank.Render(NarrowbandControls{c.forceShape, c.fadeShape, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f}, kFrames,
                              a.data());
            plain.bank.Render(NarrowbandControls{c.forceShape, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f}, kFrames, b.data());
            // The gains reach their targets on the last sample of a buffer.
            const double t = double(done + kFrames) / double(kEnd);
            const double expected = (1.0 - t) / (1.0 - (1.0 - g / 2.0) * t);
            if (done == 0 || std::fabs(b[kFrames - 1]) < 0.05)
                continue;  // the first buffer ramps from the hit's start gain; skip near-zero crossings
            const double level = double(a[kFrames - 1]) / double(b[kFrames - 1]);
            worst = std::max(worst, std::fabs(level - expected));
            unfaded = std::max(unfaded, std::fabs(1.0 - expected));
            ++checked;
        }
        EXPECT_GT(checked, 50);
        EXPECT_LT(worst, c.tolerance) << "an unfaded bank would be off by " << unfaded;
        EXPECT_GT(unfaded, 0.3);
    }
}
