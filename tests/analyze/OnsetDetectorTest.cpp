// Onset and end of a hit whatever its pre-roll: none at all, a few samples, or plenty.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "OnsetDetector.h"

namespace
{
constexpr double kRate = 44100.0;

// A kick-like hit: 60 Hz and 180 Hz decaying with a time constant of 0.15 s
// (60 dB down after 1.04 s), a 2 ms click, over faint noise; `preRoll`
// samples of that noise before it, 1.5 s after.
std::vector<float> Hit(size_t preRoll, double noise = 1e-6)
{
    std::mt19937 random(11);
    std::normal_distribution<double> normal(0.0, noise);
    const size_t length = preRoll + size_t(1.5 * kRate);
    std::vector<float> x(length);
    for (size_t n = 0; n < length; ++n)
    {
        double v = normal(random);
        if (n >= preRoll)
        {
            const double t = double(n - preRoll) / kRate;
            v += 0.6 * std::exp(-t / 0.15) * std::sin(2.0 * M_PI * 60.0 * t) +
                 0.2 * std::exp(-t / 0.15) * std::sin(2.0 * M_PI * 180.0 * t);
            if (t < 0.002)
                v += 0.3 * std::sin(2.0 * M_PI * 2500.0 * t);
        }
        x[n] = float(v);
    }
    return x;
}

TEST(OnsetDetector, FindsOnsetAndEndWithAnyPreRoll)
{
    const size_t preRolls[] = {0, 1, 10, 44, 88, 441, 2205};
    for (size_t preRoll : preRolls)
    {
        bonkel::HitLocation hit;
        std::string error;
        ASSERT_TRUE(bonkel::OnsetDetector::Locate(Hit(preRoll), kRate, hit, error)) << preRoll << ": " << error;
        EXPECT_LE(std::labs(long(hit.onset) - long(preRoll)), 3L) << preRoll;
        // The sound ends where it has fallen 60 dB (the noise is lower).
        const double seconds = double(hit.end - hit.onset) / kRate;
        EXPECT_GT(seconds, 0.9) << preRoll;
        EXPECT_LT(seconds, 1.2) << preRoll;
    }
}

TEST(OnsetDetector, EndsWhereTheSoundMeetsALouderNoise)
{
    // Noise 40 dB under the peak: the end comes where the decay reaches it,
    // well before the 60 dB point, with or without pre-roll.
    for (size_t preRoll : {size_t(0), size_t(2205)})
    {
        bonkel::HitLocation hit;
        std::string error;
        ASSERT_TRUE(bonkel::OnsetDetector::Locate(Hit(preRoll, 3e-3), kRate, hit, error)) << error;
        const double seconds = double(hit.end - hit.onset) / kRate;
        EXPECT_GT(seconds, 0.5) << preRoll;
        EXPECT_LT(seconds, 0.9) << preRoll;
    }
}
}  // namespace
