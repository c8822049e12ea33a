// The zero-padded power spectrum by sixteen short transforms against the one long transform, the
// fast transform sizes, the Hann-windowed power spectrum's scale, and a frame's spectrum filled
// bin by bin against the whole transform.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "GlideFrame.h"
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
    // 36000 = 16 x 2250: short transforms of factors 2, 3 and 5.
    for (const Case c : {Case{4096, 256}, Case{4096, 200}, Case{65536, 3001}, Case{36000, 2250}, Case{36000, 1999}})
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

// A unit cosine on a bin peaks at a power of 1 there, whatever the window
// length and padding, one transform after another: a long window before a
// short one of the same size leaves nothing behind.
TEST(RealFft, HannPowerOfAUnitCosinePeaksAtOne)
{
    struct Case
    {
        size_t size;
        size_t length;
        size_t bin;
    };
    for (const Case c : {Case{4096, 4096, 300}, Case{4096, 1024, 300}, Case{16384, 4096, 1234}, Case{4096, 512, 64},
                         Case{16384, 16384, 1234}, Case{16384, 1000, 4000}})
    {
        std::vector<float> signal(20000);
        for (size_t n = 0; n < signal.size(); ++n)
            signal[n] = float(std::cos(2.0 * M_PI * double(c.bin) * double(n) / double(c.size) + 0.4));
        const std::vector<float> power = bonkel::RealFft(c.size).HannPower(signal.data(), signal.size(), 100, c.length);
        ASSERT_EQ(power.size(), c.size / 2 + 1);
        const size_t peak = size_t(std::max_element(power.begin(), power.end()) - power.begin());
        EXPECT_EQ(peak, c.bin) << "size " << c.size << ", length " << c.length;
        EXPECT_NEAR(power[c.bin], 1.0, 2e-3) << "size " << c.size << ", length " << c.length;
    }
}

// The smallest even size at or above n with no prime factor above 5, found
// by counting up.
TEST(RealFft, FastSizeAtLeastIsTheNextEvenSizeOfSmallFactors)
{
    auto smooth = [](size_t m) {
        for (size_t p : {2, 3, 5})
            while (m % p == 0)
                m /= p;
        return m == 1;
    };
    for (size_t n = 1; n <= 5000; ++n)
    {
        size_t expected = std::max<size_t>(n, 2);
        while (expected % 2 != 0 || !smooth(expected))
            ++expected;
        ASSERT_EQ(bonkel::RealFft::FastSizeAtLeast(n), expected) << "n " << n;
    }
    EXPECT_EQ(bonkel::RealFft::FastSizeAtLeast(85361), 86400u);
}

// Bins asked for a few at a time (direct sums, over runs longer than the
// carriers' restart interval), then a band wide enough for the transform,
// equal the whole transform's bins; frames that reach past either end of the
// signal count the samples outside as 0.
TEST(GlideFrame, BinsAskedForEqualTheWholeTransform)
{
    std::mt19937 random(3);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    std::vector<float> signal(30000);
    for (size_t n = 0; n < signal.size(); ++n)
        signal[n] = float(std::sin(0.013 * double(n) + 1e-6 * double(n * n)) * std::exp(-1e-4 * double(n))) + normal(random);
    const size_t window = 4410;
    const bonkel::RealFft fft(4 * bonkel::RealFft::FastSizeAtLeast(window));
    for (long start : {0L, 12345L, -1000L, 27000L})
    {
        const std::vector<float> whole = fft.HannPower(signal.data(), signal.size(), start, window);
        double peak = 0.0;
        for (float p : whole)
            peak = std::max(peak, double(p));
        bonkel::GlideFrame frame(fft, signal, start, window);
        struct Band
        {
            long lo, hi;
        };
        // Overlapping bands, a gap between them filled later, and the top bin.
        for (const Band b : {Band{30, 40}, Band{36, 48}, Band{60, 64}, Band{41, 59}, Band{long(whole.size()) - 5,
                                                                                         long(whole.size()) - 1}})
        {
            const std::vector<float>& power = frame.Power(b.lo, b.hi);
            ASSERT_EQ(power.size(), whole.size());
            for (long k = b.lo; k <= b.hi; ++k)
                ASSERT_NEAR(power[size_t(k)], whole[size_t(k)], 1e-5 * peak) << "start " << start << ", bin " << k;
        }
        // Wide: the transform itself.
        const std::vector<float>& all = frame.Power(0, long(whole.size()) - 1);
        for (size_t k = 0; k < whole.size(); ++k)
            ASSERT_EQ(all[k], whole[k]) << "start " << start << ", bin " << k;
    }
}

TEST(RealFft, PaddedPowerRefusesTooLittlePadding)
{
    const std::vector<float> x(300, 1.0f);
    EXPECT_THROW(bonkel::RealFft::PaddedPower(x.data(), x.size(), 4096), std::invalid_argument);
    EXPECT_THROW(bonkel::RealFft::PaddedPower(x.data(), 16, 4008), std::invalid_argument);
}
}  // namespace
