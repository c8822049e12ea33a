// The output limiter measured on signals: under the ceiling always, the
// length kept, quiet sound passed untouched, unity gain again after a peak.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "PeakLimiter.h"

namespace
{
std::vector<float> Limit(const std::vector<float>& in, uint32_t channels, float ceiling, size_t piece)
{
    bonkel::PeakLimiter limiter;
    limiter.Init(channels, ceiling);
    std::vector<float> out;
    for (size_t at = 0; at < in.size() / channels; at += piece)
    {
        const size_t n = std::min(piece, in.size() / channels - at);
        limiter.Process(in.data() + at * channels, n, out);
    }
    limiter.Flush(out);
    return out;
}

std::vector<float> Sine(size_t frames, float amplitude)
{
    std::vector<float> s(frames);
    for (size_t i = 0; i < frames; ++i)
        s[i] = amplitude * std::sin(0.05f * float(i));
    return s;
}

double PeakOf(const std::vector<float>& s, size_t from = 0, size_t to = SIZE_MAX)
{
    double p = 0.0;
    for (size_t i = from; i < std::min(to, s.size()); ++i)
        p = std::max(p, double(std::fabs(s[i])));
    return p;
}
}  // namespace

TEST(PeakLimiter, KeepsEverySampleUnderTheCeilingAndTheLengthAsItWas)
{
    const uint32_t L = bonkel::PeakLimiter::kLookahead;
    const struct
    {
        float amplitude;  // of the sine under the spikes
        float spike;
        size_t piece;     // frames per Process call
    } cases[] = {{0.5f, 4.0f, 1}, {0.5f, 4.0f, 1000}, {1.5f, 30.0f, 37}, {0.9f, 1.2f, 4096}};
    for (const auto& c : cases)
    {
        std::vector<float> in = Sine(20000, c.amplitude);
        in[5000] = c.spike;
        in[5001] = -c.spike;
        in[12000] = c.spike;
        const std::vector<float> out = Limit(in, 1, 0.9f, c.piece);
        ASSERT_EQ(out.size(), in.size());
        EXPECT_LE(PeakOf(out), 0.9) << "input peak " << PeakOf(in);
        // Limited, not silenced: the spike still reaches the ceiling.
        EXPECT_GT(PeakOf(out, 4990, 5010), 0.85);
        // Delayed by nothing once flushed: frame i of the output is frame i of the input.
        if (c.amplitude < 0.9f)
        {
            EXPECT_EQ(out[1000], in[1000]);
            // Back to unity gain well after the peak (release within 50 ms).
            for (size_t i = 5002 + L + 2400; i < 11000; ++i)
                ASSERT_EQ(out[i], in[i]) << i;
        }
    }
}

TEST(PeakLimiter, PassesQuietSoundUntouchedAndTurnsChannelsDownTogether)
{
    const std::vector<float> quiet = Sine(3000, 0.7f);
    EXPECT_EQ(Limit(quiet, 1, 0.9f, 128), quiet);

    // Stereo: a peak in the right channel lowers the left one by the same gain.
    std::vector<float> stereo(2 * 4000);
    for (size_t i = 0; i < 4000; ++i)
    {
        stereo[2 * i] = 0.5f;
        stereo[2 * i + 1] = i == 2000 ? 2.0f : 0.25f;
    }
    const std::vector<float> out = Limit(stereo, 2, 1.0f, 500);
    ASSERT_EQ(out.size(), stereo.size());
    EXPECT_LE(out[2 * 2000 + 1], 1.0f);
    EXPECT_NEAR(out[2 * 2000] / 0.5f, out[2 * 2000 + 1] / 2.0f, 1e-6f);
    EXPECT_LT(out[2 * 2000], 0.5f);
}
