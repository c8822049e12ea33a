// The zero-padded power spectrum by sixteen short transforms against the one long transform.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "RealFft.h"

namespace
{
// Every bin, those of the residues computed and those mirrored from them, for
// inputs that fill the short transforms and that leave them part empty.
TEST(RealFft, PaddedPowerMatchesTheLongTransform)
{
    struct Case
    {
        size_t size;
        size_t length;
    };
    for (const Case c : {Case{4096, 256}, Case{4096, 200}, Case{65536, 3001}})
    {
        std::mt19937 random(7);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::vector<float> padded(c.size, 0.0f);
        for (size_t n = 0; n < c.length; ++n)
            padded[n] = normal(random) + std::sin(0.37f * float(n));
        const std::vector<std::complex<float>> spectrum = bonkel::RealFft(c.size).Forward(padded);
        const std::vector<float> power = bonkel::RealFft::PaddedPower(padded.data(), c.length, c.size);
        ASSERT_EQ(power.size(), spectrum.size());
        double peak = 0.0;
        for (const std::complex<float>& x : spectrum)
            peak = std::max(peak, double(std::norm(x)));
        for (size_t k = 0; k < power.size(); ++k)
            ASSERT_NEAR(power[k], std::norm(spectrum[k]), 1e-5 * peak) << "size " << c.size << ", bin " << k;
    }
}

TEST(RealFft, PaddedPowerRefusesTooLittlePadding)
{
    const std::vector<float> x(300, 1.0f);
    EXPECT_THROW(bonkel::RealFft::PaddedPower(x.data(), x.size(), 4096), std::invalid_argument);
    EXPECT_THROW(bonkel::RealFft::PaddedPower(x.data(), 16, 4008), std::invalid_argument);
}
}  // namespace
