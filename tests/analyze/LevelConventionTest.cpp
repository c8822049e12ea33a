// The level convention moves level from the excitation into the body filter without changing
// the sound of the file, and makes an exciter's level through another file's body predictable.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>

#include "LevelConvention.h"
#include "ReferenceRenderer.h"

namespace
{
bonkel::BonkelFile NoisyFile(float level, float rate)
{
    bonkel::BonkelFile file;
    file.sampleRate = rate;
    file.onsetTime = 0.01f;
    file.directGain = 0.1f;
    file.poles = {std::polar(0.99f, 0.3f), std::polar(0.99f, -0.3f)};
    file.residues = {{0.02f, 0.01f}, {0.02f, -0.01f}};
    std::mt19937 random(4);
    std::normal_distribution<float> normal(0.0f, level);
    file.excitation.assign(size_t(0.3 * rate), 0.0f);
    for (size_t i = size_t(0.01 * rate); i < file.excitation.size(); ++i)
        file.excitation[i] = normal(random) * std::exp(-float(i) / rate / 0.05f);
    file.endTime = uint32_t(0.3 * rate);
    bonkel::Mode mode;
    mode.baseFrequency = 440.0f;
    mode.breakpoints = {{uint32_t(0.01 * rate), 0.2f}, {uint32_t(0.2 * rate), 0.01f}};
    file.modes.push_back(mode);
    return file;
}

double Peak(const std::vector<double>& v)
{
    double peak = 0.0;
    for (double x : v)
        peak = std::max(peak, std::fabs(x));
    return peak;
}

// The excitation's level, cubed, over the body's white-noise gain is the
// sound's peak squared: the peak to the power 3/4, times a quarter of the
// factor by which level x gain misses it. Where the level sat before does not
// matter, and the sound stays the same.
TEST(LevelConvention, TheExcitationsLevelFollowsTheSoundNotTheSplit)
{
    const struct
    {
        float level;
        float rate;
        float moved;  // level moved into the body filter before the convention
    } cases[] = {{1e-4f, 48000.0f, 1.0f},   {0.5f, 44100.0f, 1.0f},  {30.0f, 96000.0f, 1.0f},
                 {0.5f, 44100.0f, 100.0f}, {0.5f, 44100.0f, 1e-3f}, {2.0f, 22050.0f, 1.0f}};
    const bonkel::BonkelFile reference = NoisyFile(0.5f, 44100.0f);
    bonkel::BonkelFile referenceAfter = reference;
    bonkel::LevelConvention::Apply(referenceAfter);
    for (const auto& c : cases)
    {
        bonkel::BonkelFile before = NoisyFile(c.level, c.rate);
        for (float& v : before.excitation)
            v /= c.moved;
        for (std::complex<float>& r : before.residues)
            r *= c.moved;
        before.directGain *= c.moved;
        bonkel::BonkelFile after = before;
        const double scale = bonkel::LevelConvention::Apply(after);
        const double peak = Peak(bonkel::ReferenceRenderer::Render(before, size_t(0.5 * 48000.0)));
        const double level = bonkel::LevelConvention::ExcitationLevel(after);
        EXPECT_NEAR(level * level * level / bonkel::LevelConvention::BodyGain(after) / (peak * peak), 1.0, 1e-3)
            << c.level;
        EXPECT_GT(scale, 0.0);
        // A second application finds the file in the convention already.
        bonkel::BonkelFile again = after;
        EXPECT_NEAR(bonkel::LevelConvention::Apply(again), 1.0, 1e-4) << c.level;
        if (c.level == 0.5f && c.rate == 44100.0f)
        {
            for (size_t i = 0; i < after.excitation.size(); ++i)
                ASSERT_NEAR(after.excitation[i], referenceAfter.excitation[i],
                            1e-4 * (1.0 + std::fabs(referenceAfter.excitation[i])))
                    << "moved " << c.moved << " sample " << i;
        }

        const std::vector<double> a = bonkel::ReferenceRenderer::Render(before, 14400);
        const std::vector<double> b = bonkel::ReferenceRenderer::Render(after, 14400);
        double worst = 0.0;
        for (size_t i = 0; i < a.size(); ++i)
            worst = std::max(worst, std::fabs(a[i] - b[i]));
        EXPECT_GT(Peak(a), 0.0);
        EXPECT_LT(worst, 1e-4 * Peak(a)) << c.level;
        EXPECT_EQ(after.modes[0].breakpoints[0].gain, before.modes[0].breakpoints[0].gain);
    }
}

// The body's gain against the RMS of its impulse response as the reference
// renderer plays it, over bodies of one and two sections, a direct path and
// an odd pole the plug-in never uses; a body that does not decay has none.
TEST(LevelConvention, BodyGainIsTheImpulseResponsesRms)
{
    const std::complex<float> a = std::polar(0.995f, 0.2f), b = std::polar(0.9f, 2.0f);
    const struct
    {
        const char* name;
        std::vector<std::complex<float>> poles, residues;
        float direct;
    } cases[] = {
        {"one section", {a, std::conj(a)}, {{0.01f, 0.02f}, {0.01f, -0.02f}}, 0.0f},
        {"two sections and a direct path",
         {a, std::conj(a), b, std::conj(b)},
         {{0.01f, 0.02f}, {0.01f, -0.02f}, {-0.3f, 0.1f}, {-0.3f, -0.1f}},
         0.5f},
        {"an odd last pole", {a, std::conj(a), b}, {{0.01f, 0.02f}, {0.01f, -0.02f}, {5.0f, 0.0f}}, 0.2f},
        {"direct path alone", {}, {}, -0.7f},
    };
    for (const auto& c : cases)
    {
        bonkel::BonkelFile file;
        file.poles = c.poles;
        file.residues = c.residues;
        file.directGain = c.direct;
        std::vector<double> impulse(48000, 0.0);
        impulse[0] = 1.0;
        double energy = 0.0;
        for (double v : bonkel::ReferenceRenderer::ApplyBodyFilter(file, impulse))
            energy += v * v;
        EXPECT_NEAR(bonkel::LevelConvention::BodyGain(file) / std::sqrt(energy), 1.0, 1e-4) << c.name;
    }
    bonkel::BonkelFile ringing;
    ringing.poles = {std::polar(1.0f, 0.2f), std::polar(1.0f, -0.2f)};
    ringing.residues = {{0.1f, 0.0f}, {0.1f, 0.0f}};
    EXPECT_EQ(bonkel::LevelConvention::BodyGain(ringing), 0.0);
}

// A sinusoid of amplitude A is measured at A / sqrt 2 in the band around it
// (up to A for a tone slower than the window, which can sit on its crest) and
// far lower an octave and a half away; the span starts at the onset. A burst
// of a few milliseconds counts as much as the tone held over the span.
TEST(LevelConvention, BandsMeasureWhatLiesInThem)
{
    const struct
    {
        float rate;
        double toneHz, bandHz;
        double burstSeconds;  // 0: the tone lasts to the end
        double lowDb, highDb;
    } cases[] = {
        {48000.0f, 1000.0, 1000.0, 0.0, -3.8, -2.3},   {44100.0f, 125.0, 125.0, 0.0, -3.8, 0.1},
        {44100.0f, 16000.0, 16000.0, 0.0, -3.8, -2.3}, {48000.0f, 1000.0, 3000.0, 0.0, -200.0, -20.0},
        {48000.0f, 3000.0, 1000.0, 0.0, -200.0, -20.0}, {96000.0f, 500.0, 500.0, 0.0, -3.8, 0.1},
        {48000.0f, 4000.0, 4000.0, 0.004, -3.8, -2.3},  {48000.0f, 4000.0, 4000.0, 0.15, -3.8, -2.3},
    };
    for (const auto& c : cases)
    {
        bonkel::BonkelFile file;
        file.sampleRate = c.rate;
        file.onsetTime = 0.05f;
        file.excitation.resize(size_t(0.4 * c.rate));
        for (size_t i = 0; i < file.excitation.size(); ++i)
            if (c.burstSeconds == 0.0 || (double(i) / c.rate >= 0.1 && double(i) / c.rate < 0.1 + c.burstSeconds))
                file.excitation[i] = float(std::sin(2.0 * M_PI * c.toneHz * double(i) / c.rate));
        const double db = 20.0 * std::log10(bonkel::LevelConvention::BandLevel(file, c.bandHz) + 1e-30);
        EXPECT_GE(db, c.lowDb) << c.toneHz << " in " << c.bandHz << " at " << c.rate << ", burst " << c.burstSeconds;
        EXPECT_LE(db, c.highDb) << c.toneHz << " in " << c.bandHz << " at " << c.rate << ", burst " << c.burstSeconds;
    }
    // Nothing after the onset: silent, whatever came before it.
    bonkel::BonkelFile early;
    early.onsetTime = 0.1f;
    early.excitation.assign(size_t(0.05 * early.sampleRate), 1.0f);
    EXPECT_EQ(bonkel::LevelConvention::ExcitationLevel(early), 0.0);
    EXPECT_EQ(bonkel::LevelConvention::Apply(early), 1.0);
}

// Two hits of one instrument 20 dB apart: crossed either way, they play
// between their own levels, about at their geometric mean; with the level
// in the body filter alone (the baseline beside it) each cross would play
// at its resonator's level, 10 dB off.
TEST(LevelConvention, AHitsExcitationCarriesHalfItsLevel)
{
    // The wideband half alone: a resonator's modes play at its own level
    // whatever the exciter.
    bonkel::BonkelFile soft = NoisyFile(0.01f, 48000.0f), loud = NoisyFile(0.1f, 48000.0f);
    soft.modes.clear();
    loud.modes.clear();
    bonkel::LevelConvention::Apply(soft);
    bonkel::LevelConvention::Apply(loud);
    const size_t frames = size_t(0.5 * 48000.0);
    const double softPeak = Peak(bonkel::ReferenceRenderer::Render(soft, frames));
    const double loudPeak = Peak(bonkel::ReferenceRenderer::Render(loud, frames));
    ASSERT_NEAR(20.0 * std::log10(loudPeak / softPeak), 20.0, 0.5);
    auto crossDb = [&](const bonkel::BonkelFile& exciter, const bonkel::BonkelFile& resonator) {
        bonkel::BonkelFile cross = resonator;
        cross.excitation = exciter.excitation;
        return 20.0 * std::log10(Peak(bonkel::ReferenceRenderer::Render(cross, frames)) / softPeak);
    };
    const double softThroughLoud = crossDb(soft, loud), loudThroughSoft = crossDb(loud, soft);
    std::printf("soft exciter through the loud body %+.1f dB, loud through soft %+.1f dB (own: 0 and +20 dB)\n",
                softThroughLoud, loudThroughSoft);
    for (double db : {softThroughLoud, loudThroughSoft})
    {
        EXPECT_GT(db, 5.0);
        EXPECT_LT(db, 15.0);
    }
}

TEST(LevelConvention, LeavesASilentExcitationAlone)
{
    bonkel::BonkelFile file = NoisyFile(1.0f, 48000.0f);
    std::fill(file.excitation.begin(), file.excitation.end(), 0.0f);
    const bonkel::BonkelFile before = file;
    EXPECT_EQ(bonkel::LevelConvention::Apply(file), 1.0);
    EXPECT_EQ(file.residues, before.residues);
    EXPECT_EQ(file.directGain, before.directGain);
}

// Exciters of different spectra (white noise, noise rising 6 dB an octave as
// a whitened click leaves it, a long noise tail) through bodies that ring
// low, in the middle and high: under the convention the worst body's output
// peak varies far less from exciter to exciter than with the excitations at
// plain unit RMS over 50 ms, the trivial baseline beside it.
TEST(LevelConvention, AnExciterThroughAnyBodyPlaysAtAPredictableLevel)
{
    const double rate = 48000.0;
    auto exciter = [&](int kind) {
        bonkel::BonkelFile file;
        file.onsetTime = 0.005f;
        std::mt19937 random(unsigned(11 + kind));
        std::normal_distribution<double> normal(0.0, 1.0);
        const double seconds = kind == 2 ? 0.4 : 0.03;
        file.excitation.assign(size_t((0.005 + seconds) * rate), 0.0f);
        double previous = 0.0;
        for (size_t i = size_t(0.005 * rate); i < file.excitation.size(); ++i)
        {
            const double w = normal(random);
            file.excitation[i] = float(kind == 1 ? w - previous : w);
            previous = w;
        }
        return file;
    };
    auto body = [&](double hz) {
        bonkel::BonkelFile file;
        const std::complex<double> p = std::polar(std::exp(-1.0 / (0.05 * rate)), 2.0 * M_PI * hz / rate);
        file.poles = {std::complex<float>(p), std::complex<float>(std::conj(p))};
        file.residues = {{0.0f, -0.01f}, {0.0f, 0.01f}};
        return file;
    };
    auto plainRms = [&](const bonkel::BonkelFile& file) {
        const size_t begin = size_t(file.onsetTime * rate), span = size_t(0.05 * rate);
        double sum = 0.0;
        for (size_t i = begin; i < std::min(file.excitation.size(), begin + span); ++i)
            sum += double(file.excitation[i]) * file.excitation[i];
        return std::sqrt(sum / double(span));
    };
    double worstSpread = 0.0, worstBaseline = 0.0;
    for (double hz : {150.0, 1200.0, 7000.0})
    {
        double low = 1e30, high = 0.0, baseLow = 1e30, baseHigh = 0.0;
        for (int kind = 0; kind < 3; ++kind)
        {
            bonkel::BonkelFile f = body(hz);
            f.excitation = exciter(kind).excitation;
            f.onsetTime = 0.005f;
            const double level = bonkel::LevelConvention::ExcitationLevel(f), rms = plainRms(f);
            ASSERT_GT(level, 0.0);
            const double peak = Peak(bonkel::ReferenceRenderer::ApplyBodyFilter(
                f, bonkel::ReferenceRenderer::ResampleExcitation(f)));
            low = std::min(low, peak / level);
            high = std::max(high, peak / level);
            baseLow = std::min(baseLow, peak / rms);
            baseHigh = std::max(baseHigh, peak / rms);
        }
        const double spread = 20.0 * std::log10(high / low), baseline = 20.0 * std::log10(baseHigh / baseLow);
        std::printf("body at %5.0f Hz: exciter spread %5.1f dB under the convention, %5.1f dB at unit RMS\n", hz,
                    spread, baseline);
        worstSpread = std::max(worstSpread, spread);
        worstBaseline = std::max(worstBaseline, baseline);
    }
    // A tilt of 6 dB an octave cannot be met by one factor at every body;
    // counting every octave alike halves the worst case.
    EXPECT_LT(worstSpread, 0.7 * worstBaseline);
    EXPECT_LT(worstSpread, worstBaseline - 10.0);
}
}  // namespace

// A single-sample click, a 4 ms noise burst and 200 ms of noise through
// bodies that ring for 2 ms: measured by their loudest millisecond, the three
// drive each body within a few dB of what their levels say. The RMS over the
// whole span (the baseline beside it) spreads the click's one sample over
// 12000 and counts it far softer than a body ringing for 2 ms hears it.
TEST(LevelConvention, AClickCountsAsLoudAsItDrivesAShortBody)
{
    const double rate = 48000.0;
    auto exciter = [&](int kind) {
        bonkel::BonkelFile file;
        file.onsetTime = 0.005f;
        const size_t onset = size_t(0.005 * rate);
        file.excitation.assign(size_t(0.3 * rate), 0.0f);
        std::mt19937 random(unsigned(3 + kind));
        std::normal_distribution<double> normal(0.0, 1.0);
        if (kind == 0)
            file.excitation[onset] = 1.0f;
        else
            for (size_t i = onset; i < onset + size_t((kind == 1 ? 0.004 : 0.2) * rate); ++i)
                file.excitation[i] = float(normal(random));
        return file;
    };
    auto spanRms = [&](const bonkel::BonkelFile& file) {
        const size_t begin = size_t(file.onsetTime * rate), span = size_t(bonkel::LevelConvention::kSpanSeconds * rate);
        double sum = 0.0;
        for (size_t i = begin; i < std::min(file.excitation.size(), begin + span); ++i)
            sum += double(file.excitation[i]) * file.excitation[i];
        return std::sqrt(sum / double(span));
    };
    for (double hz : {300.0, 3000.0})
    {
        const std::complex<double> p = std::polar(std::exp(-1.0 / (0.002 * rate)), 2.0 * M_PI * hz / rate);
        double low = 1e30, high = 0.0, baseLow = 1e30, baseHigh = 0.0;
        for (int kind = 0; kind < 3; ++kind)
        {
            bonkel::BonkelFile f = exciter(kind);
            f.poles = {std::complex<float>(p), std::complex<float>(std::conj(p))};
            f.residues = {{0.0f, -0.01f}, {0.0f, 0.01f}};
            const double level = bonkel::LevelConvention::ExcitationLevel(f), rms = spanRms(f);
            ASSERT_GT(level, 0.0);
            const double peak = Peak(bonkel::ReferenceRenderer::ApplyBodyFilter(
                f, bonkel::ReferenceRenderer::ResampleExcitation(f)));
            low = std::min(low, peak / level);
            high = std::max(high, peak / level);
            baseLow = std::min(baseLow, peak / rms);
            baseHigh = std::max(baseHigh, peak / rms);
        }
        const double spread = 20.0 * std::log10(high / low), baseline = 20.0 * std::log10(baseHigh / baseLow);
        std::printf("2 ms body at %4.0f Hz: spread %4.1f dB by the loudest millisecond, %4.1f dB by the span's RMS\n",
                    hz, spread, baseline);
        EXPECT_LT(spread, 6.0) << hz;
        EXPECT_GT(baseline, spread + 8.0) << hz;
    }
}
