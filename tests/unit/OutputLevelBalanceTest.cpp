// OutputLevel, measured on rendered voices: the modes follow it once, the body-filter half twice.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "PluginHarness.h"

namespace
{
constexpr uint16_t kBuffer = 256;

// Energy of one voice of `file` at `levelDb`, without its first buffer (the
// wideband gain ramps from 1 there at every hit start).
double VoiceEnergy(const bonkel::BonkelFile& file, float levelDb)
{
    VoiceHarness h;
    ParameterBlock block;
    block.outputLevel = levelDb;
    EXPECT_TRUE(h.MakeParams(block));
    h.SetFile(0, file);
    EXPECT_EQ(h.Start(), QO_Success);
    const std::vector<float> samples = h.RenderAll(kBuffer, 48000);
    h.End();
    TearDownSelectionMemory();
    double energy = 0.0;
    for (size_t i = kBuffer; i < samples.size(); ++i)
        energy += double(samples[i]) * samples[i];
    return energy;
}
}  // namespace

TEST(OutputLevelBalance, ModesFollowTheLevelOnceTheBodyFilterHalfTwice)
{
    // One file per half: excitation and sections without modes, and modes
    // without excitation.
    const bonkel::BonkelFile wideOnly = testfiles::Resonant(4096, 0, 2400);
    const bonkel::BonkelFile modesOnly = testfiles::Resonant(0, 3, 24000);
    const struct
    {
        const char* half;
        const bonkel::BonkelFile* file;
        float levelDb;
        double expectedDb;  // change of the half's energy in dB
    } cases[] = {
        {"body filter", &wideOnly, -6.0f, -12.0},
        {"body filter", &wideOnly, 6.0f, 12.0},
        {"body filter", &wideOnly, -20.0f, -40.0},
        {"modes", &modesOnly, -6.0f, -6.0},
        {"modes", &modesOnly, 6.0f, 6.0},
        {"modes", &modesOnly, -20.0f, -20.0},
    };
    for (const auto& c : cases)
    {
        const double reference = VoiceEnergy(*c.file, 0.0f);
        const double scaled = VoiceEnergy(*c.file, c.levelDb);
        // Not satisfiable by silence: both renders carry sound.
        ASSERT_GT(reference, 1e-6) << c.half;
        ASSERT_GT(scaled, 0.0) << c.half << " at " << c.levelDb << " dB";
        const double measuredDb = 10.0 * std::log10(scaled / reference);
        std::printf("%-11s OutputLevel %+5.1f dB: half changes by %+7.3f dB (one gain alone: %+5.1f dB)\n", c.half,
                    double(c.levelDb), measuredDb, double(c.levelDb));
        EXPECT_NEAR(measuredDb, c.expectedDb, 0.05) << c.half << " at OutputLevel " << c.levelDb << " dB";
    }
}
