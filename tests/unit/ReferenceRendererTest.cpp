// The analysis side's model render against sums written out sample by sample: modes as envelope
// times cosine, the body filter as one complex recursion per pole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "BonkelFile.h"
#include "ReferenceRenderer.h"

namespace
{
using bonkel::Breakpoint;
using bonkel::Mode;
using bonkel::ReferenceRenderer;

// The envelope polyline through (0, 0), the corners and (endTime, 0), 0 from
// endTime on and everywhere for a mode without corners.
double Polyline(const std::vector<Breakpoint>& corners, uint32_t endTime, double position)
{
    if (corners.empty() || position >= double(endTime))
        return 0.0;
    double t0 = 0.0, g0 = 0.0;
    for (size_t i = 0; i <= corners.size(); ++i)
    {
        const double t1 = i < corners.size() ? double(corners[i].time) : double(endTime);
        const double g1 = i < corners.size() ? double(corners[i].gain) : 0.0;
        if (position < t1)
            return g0 + (g1 - g0) * (position - t0) / (t1 - t0);
        t0 = t1;
        g0 = g1;
    }
    return 0.0;
}

Mode MakeMode(float hz, float phase, std::vector<Breakpoint> corners)
{
    Mode m;
    m.baseFrequency = hz;
    m.initialPhase = phase;
    m.breakpoints = std::move(corners);
    return m;
}

// Envelopes that start, stop and restart: a rise from 0 to a first corner,
// a corner at 0, two corners at one time, silence in the middle followed by
// sound again, silence to the end long before endTime, no corners at all, a
// last corner that ramps down to endTime. Nine modes: two full groups of
// four and one alone.
bonkel::BonkelFile ModeFile(float sampleRate)
{
    bonkel::BonkelFile f;
    f.sampleRate = sampleRate;
    f.endTime = 30000;
    f.modes = {
        MakeMode(440.0f, 0.3f, {{2000, 0.5f}, {9000, 0.2f}, {25000, 0.05f}}),
        MakeMode(1234.5f, -1.0f, {{0, 0.8f}, {100, 0.0f}, {101, 0.0f}}),  // silent from corner 100 on
        MakeMode(97.0f, 2.0f, {{0, 0.3f}, {4000, 0.0f}, {8000, 0.0f}, {12000, 0.4f}, {20000, 0.1f}}),
        MakeMode(5000.0f, 0.0f, {}),
        MakeMode(3001.0f, 1.5f, {{500, 0.1f}, {500, 0.6f}, {7000, 0.3f}}),
        MakeMode(60.0f, 0.7f, {{0, 0.0f}, {3000, 0.0f}}),  // silent throughout
        MakeMode(15000.0f, -2.5f, {{10, 0.2f}, {29999, 0.2f}}),
        MakeMode(250.0f, 0.1f, {{1, 0.9f}, {1500, 0.0f}}),
        MakeMode(777.0f, 3.0f, {{0, 0.25f}}),
    };
    return f;
}

TEST(ReferenceRendererModes, EqualTheEnvelopeTimesCosineSampleBySample)
{
    const struct
    {
        float fileRate;
        double rate;
        size_t frames;
    } cases[] = {
        {44100.0f, 44100.0, 40000},  // at the file's rate, past endTime
        {44100.0f, 48000.0, 40000},  // at the output rate
        {22050.0f, 48000.0, 50000},  // two output frames per file sample, cut before endTime
        {48000.0f, 48000.0, 1500},   // cut within the first renormalisation block
        {96000.0f, 48000.0, 20000},  // file above the output rate
    };
    for (const auto& c : cases)
    {
        const bonkel::BonkelFile f = ModeFile(c.fileRate);
        const std::vector<double> got = ReferenceRenderer::RenderModes(f, c.rate, c.frames);
        ASSERT_EQ(got.size(), c.frames);
        const double step = double(c.fileRate) / c.rate;
        double worst = 0.0;
        size_t worstAt = 0;
        for (size_t n = 0; n < c.frames; ++n)
        {
            double want = 0.0;
            for (const Mode& m : f.modes)
                want += Polyline(m.breakpoints, f.endTime, double(n) * step) *
                        std::cos(double(m.initialPhase) + 2.0 * M_PI * double(m.baseFrequency) * double(n) / c.rate);
            if (std::fabs(got[n] - want) > worst)
            {
                worst = std::fabs(got[n] - want);
                worstAt = n;
            }
        }
        EXPECT_LT(worst, 1e-9) << c.fileRate << " Hz file at " << c.rate << " Hz, worst at frame " << worstAt;
    }
}

TEST(ReferenceRendererModes, NothingToRender)
{
    bonkel::BonkelFile f = ModeFile(48000.0f);
    EXPECT_TRUE(ReferenceRenderer::RenderModes(f, 48000.0, 0).empty());
    f.endTime = 0;
    for (double v : ReferenceRenderer::RenderModes(f, 48000.0, 100))
        EXPECT_EQ(v, 0.0);
    f = ModeFile(48000.0f);
    f.modes.clear();
    for (double v : ReferenceRenderer::RenderModes(f, 48000.0, 100))
        EXPECT_EQ(v, 0.0);
}

// Each pole of H(z) = directGain + sum r / (1 - p z^-1) as its own complex
// recursion; only whole pairs of poles count (an odd last pole is unused),
// and no more of them than there are residues.
std::vector<double> PoleByPole(const std::vector<std::complex<double>>& poles,
                               const std::vector<std::complex<double>>& residues, double directGain,
                               const std::vector<double>& input)
{
    std::vector<double> out(input.size());
    for (size_t n = 0; n < input.size(); ++n)
        out[n] = directGain * input[n];
    const size_t used = std::min(residues.size(), 2 * (poles.size() / 2));
    for (size_t k = 0; k < used; ++k)
    {
        std::complex<double> state = 0.0;
        for (size_t n = 0; n < input.size(); ++n)
        {
            state = residues[k] * input[n] + poles[k] * state;
            out[n] += state.real();
        }
    }
    return out;
}

TEST(ReferenceRendererBody, EqualsOneRecursionPerPole)
{
    using C = std::complex<double>;
    const C a = std::polar(0.995, 0.05), b = std::polar(0.9, 1.2), c = std::polar(0.7, 2.8);
    const C ra(0.3, -0.2), rb(-0.1, 0.4), rc(0.05, 0.02);
    const struct
    {
        const char* name;
        std::vector<C> poles, residues;
        double directGain;
    } cases[] = {
        {"conjugate pairs", {a, std::conj(a), b, std::conj(b), c, std::conj(c)},
         {ra, std::conj(ra), rb, std::conj(rb), rc, std::conj(rc)}, 0.0},
        {"real pairs and a direct path", {C(0.5), C(-0.3), a, std::conj(a), C(0.99), C(0.1)},
         {C(1.0), C(-0.5), ra, std::conj(ra), C(0.02), C(0.3)}, 0.25},
        {"a pair whose residues are not conjugate", {b, std::conj(b)}, {rb, rb}, 0.0},
        {"an odd last pole", {a, std::conj(a), C(0.8)}, {ra, std::conj(ra), C(1.0)}, 0.0},
        {"fewer residues than poles", {a, std::conj(a), b, std::conj(b)}, {ra, std::conj(ra)}, 0.0},
        {"more sections than run side by side",
         {a, std::conj(a), b, std::conj(b), c, std::conj(c), C(0.4), C(0.2), std::polar(0.98, 0.4),
          std::polar(0.98, -0.4)},
         {ra, std::conj(ra), rb, std::conj(rb), rc, std::conj(rc), C(0.1), C(0.1), rb, std::conj(rb)}, 0.0},
    };
    // Bodies of many sections: one full group of lanes and a part, two
    // groups side by side and a part, with real pairs among them.
    auto many = [](size_t pairs, size_t realPairs) {
        std::vector<C> poles, residues;
        for (size_t k = 0; k < pairs; ++k)
        {
            const C p = std::polar(0.9 + 0.09 * double(k % 7) / 7.0, 0.1 + 2.9 * double(k) / double(pairs));
            const C r(0.1 * std::cos(double(k)), 0.05 * std::sin(3.0 * double(k)));
            poles.insert(poles.end(), {p, std::conj(p)});
            residues.insert(residues.end(), {r, std::conj(r)});
        }
        for (size_t k = 0; k < realPairs; ++k)
        {
            poles.insert(poles.end(), {C(0.95 - 0.1 * double(k)), C(-0.5 + 0.2 * double(k))});
            residues.insert(residues.end(), {C(0.2), C(-0.1 * double(k + 1))});
        }
        return std::make_pair(poles, residues);
    };
    const auto twelve = many(10, 1), twenty = many(17, 2), thirtyFour = many(30, 2);
    std::vector<std::tuple<const char*, std::vector<C>, std::vector<C>, double>> more = {
        {"twelve sections", twelve.first, twelve.second, 0.1},
        {"twenty-one sections", twenty.first, twenty.second, -0.2},
        {"thirty-four sections", thirtyFour.first, thirtyFour.second, 0.0},
    };
    std::mt19937 random(9);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> input(5000);
    for (double& v : input)
        v = normal(random);
    input[0] = 1.0;
    for (const auto& k : cases)
    {
        const std::vector<double> want = PoleByPole(k.poles, k.residues, k.directGain, input);
        const std::vector<double> got = ReferenceRenderer::ApplyBodyFilter(k.poles, k.residues, k.directGain, input);
        // The file's float poles through the other entry point.
        bonkel::BonkelFile file;
        for (const C& p : k.poles)
            file.poles.emplace_back(p);
        for (const C& r : k.residues)
            file.residues.emplace_back(r);
        file.directGain = float(k.directGain);
        std::vector<std::complex<double>> fp(file.poles.begin(), file.poles.end());
        std::vector<std::complex<double>> fr(file.residues.begin(), file.residues.end());
        const std::vector<double> wantFloat = PoleByPole(fp, fr, double(file.directGain), input);
        const std::vector<double> gotFloat = ReferenceRenderer::ApplyBodyFilter(file, input);
        ASSERT_EQ(got.size(), input.size());
        ASSERT_EQ(gotFloat.size(), input.size());
        double worst = 0.0, worstFloat = 0.0, scale = 0.0;
        for (size_t n = 0; n < input.size(); ++n)
        {
            worst = std::max(worst, std::fabs(got[n] - want[n]));
            worstFloat = std::max(worstFloat, std::fabs(gotFloat[n] - wantFloat[n]));
            scale = std::max(scale, std::fabs(want[n]));
        }
        EXPECT_GT(scale, 0.1) << k.name;
        EXPECT_LT(worst, 1e-10 * scale) << k.name;
        EXPECT_LT(worstFloat, 1e-10 * scale) << k.name;
    }
    for (const auto& [name, poles, residues, direct] : more)
    {
        const std::vector<double> want = PoleByPole(poles, residues, direct, input);
        const std::vector<double> got = ReferenceRenderer::ApplyBodyFilter(poles, residues, direct, input);
        // Backwards: the filter over the reversed input, reversed.
        std::vector<double> reversed(input.rbegin(), input.rend());
        std::vector<double> wantBack = PoleByPole(poles, residues, direct, reversed);
        std::reverse(wantBack.begin(), wantBack.end());
        std::vector<double> gotBack(input.size(), 7.0);
        ReferenceRenderer::ApplyBodyFilter(poles, residues, direct, input.data(), input.size(), gotBack.data(), true);
        double worst = 0.0, worstBack = 0.0, scale = 0.0;
        for (size_t n = 0; n < input.size(); ++n)
        {
            worst = std::max(worst, std::fabs(got[n] - want[n]));
            worstBack = std::max(worstBack, std::fabs(gotBack[n] - wantBack[n]));
            scale = std::max(scale, std::fabs(want[n]));
        }
        EXPECT_GT(scale, 0.1) << name;
        EXPECT_LT(worst, 1e-10 * scale) << name;
        EXPECT_LT(worstBack, 1e-10 * scale) << name;
    }
}

// A limited list of read positions is the start of the whole one, at any
// rate and for limits below, at and beyond its length.
TEST(ReferenceRendererPositions, ALimitKeepsTheStartOfTheList)
{
    for (float rate : {22050.0f, 44100.0f, 48000.0f, 96000.0f})
    {
        const std::vector<float> whole = ReferenceRenderer::ExciterPositions(30011, rate);
        ASSERT_GT(whole.size(), 4800u) << rate;
        for (size_t limit : {size_t(0), size_t(1), size_t(4800), whole.size(), whole.size() + 9})
        {
            const std::vector<float> start = ReferenceRenderer::ExciterPositions(30011, rate, limit);
            ASSERT_EQ(start.size(), std::min(limit, whole.size())) << rate << " " << limit;
            EXPECT_TRUE(std::equal(start.begin(), start.end(), whole.begin())) << rate << " " << limit;
        }
    }
}

// The backward run is the transpose of the forward one over a block:
// <B x, y> = <x, B' y> for any x and y, which is what the excitation fit's
// gradient relies on.
TEST(ReferenceRendererBody, RunsBackwardsAsItsTranspose)
{
    using C = std::complex<double>;
    std::vector<C> poles, residues;
    for (size_t k = 0; k < 18; ++k)
    {
        const C p = std::polar(0.97, 0.15 * double(k + 1));
        poles.insert(poles.end(), {p, std::conj(p)});
        residues.insert(residues.end(), {C(0.1, 0.01 * double(k)), C(0.1, -0.01 * double(k))});
    }
    std::mt19937 random(4);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (size_t length : {1u, 7u, 600u})
    {
        std::vector<double> x(length), y(length), bx(length), bty(length);
        for (size_t n = 0; n < length; ++n)
        {
            x[n] = normal(random);
            y[n] = normal(random);
        }
        ReferenceRenderer::ApplyBodyFilter(poles, residues, 0.3, x.data(), length, bx.data(), false);
        ReferenceRenderer::ApplyBodyFilter(poles, residues, 0.3, y.data(), length, bty.data(), true);
        double left = 0.0, right = 0.0, scale = 0.0;
        for (size_t n = 0; n < length; ++n)
        {
            left += bx[n] * y[n];
            right += x[n] * bty[n];
            scale += std::fabs(bx[n] * y[n]);
        }
        EXPECT_GT(scale, 0.0) << length;
        EXPECT_NEAR(left, right, 1e-12 * scale) << length;
    }
}
}  // namespace
