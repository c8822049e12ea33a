// The level convention moves level from the excitation into the body filter without changing
// the sound of the file.
#include <gtest/gtest.h>

#include <cmath>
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

TEST(LevelConvention, UnitExcitationAndTheSameSound)
{
    const struct
    {
        float level;
        float rate;
    } cases[] = {{1e-4f, 48000.0f}, {0.5f, 44100.0f}, {30.0f, 96000.0f}};
    for (const auto& c : cases)
    {
        const bonkel::BonkelFile before = NoisyFile(c.level, c.rate);
        bonkel::BonkelFile after = before;
        const double scale = bonkel::LevelConvention::Apply(after);
        EXPECT_NEAR(bonkel::LevelConvention::ExcitationRms(after), 1.0, 1e-4) << c.level;
        EXPECT_GT(scale, 0.0);
        // Measured independently over the 50 ms after the onset.
        const size_t begin = size_t(0.01 * c.rate), span = size_t(0.05 * c.rate);
        double sum = 0.0;
        for (size_t i = begin; i < begin + span; ++i)
            sum += double(after.excitation[i]) * after.excitation[i];
        EXPECT_NEAR(std::sqrt(sum / double(span)), 1.0, 1e-3) << c.level;

        const std::vector<double> a = bonkel::ReferenceRenderer::Render(before, 14400);
        const std::vector<double> b = bonkel::ReferenceRenderer::Render(after, 14400);
        double peak = 0.0, worst = 0.0;
        for (size_t i = 0; i < a.size(); ++i)
        {
            peak = std::max(peak, std::fabs(a[i]));
            worst = std::max(worst, std::fabs(a[i] - b[i]));
        }
        EXPECT_GT(peak, 0.0);
        EXPECT_LT(worst, 1e-4 * peak) << c.level;
        EXPECT_EQ(after.modes[0].breakpoints[0].gain, before.modes[0].breakpoints[0].gain);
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
}  // namespace
