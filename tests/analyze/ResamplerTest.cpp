// Rate conversion as the analysis relies on it: time-aligned, level-true in the pass band,
// free of aliases, the promised length.
#include <gtest/gtest.h>

#include <cmath>

#include "Resampler.h"

namespace
{
// Level in dB of a sinusoid of `hz` in x[begin, end) (least squares at that frequency).
double ToneDb(const std::vector<double>& x, double rate, double hz, size_t begin, size_t end)
{
    double c = 0, s = 0, cc = 0, ss = 0;
    for (size_t n = begin; n < end; ++n)
    {
        const double w = 2.0 * M_PI * hz * double(n) / rate;
        c += x[n] * std::cos(w);
        s += x[n] * std::sin(w);
        cc += std::cos(w) * std::cos(w);
        ss += std::sin(w) * std::sin(w);
    }
    const double a = c / cc, b = s / ss;
    return 10.0 * std::log10(a * a + b * b + 1e-300);
}

TEST(Resampler, AlignsLengthensAndKeepsTheBand)
{
    const struct
    {
        double from, to;
    } cases[] = {{44100.0, 48000.0}, {48000.0, 44100.0}, {96000.0, 48000.0}, {22050.0, 48000.0}};
    for (const auto& c : cases)
    {
        const bonkel::Resampler resampler(c.from, c.to);
        // A band-limited pulse (a Gaussian of 0.3 ms) at 0.25 s: its centre
        // lands at 0.25 s of the output.
        std::vector<double> pulse(size_t(0.5 * c.from));
        for (size_t n = 0; n < pulse.size(); ++n)
        {
            const double t = double(n) / c.from - 0.25;
            pulse[n] = std::exp(-0.5 * (t / 3e-4) * (t / 3e-4));
        }
        const std::vector<double> y = resampler.Process(pulse);
        EXPECT_EQ(y.size(), size_t(std::ceil(double(pulse.size()) * c.to / c.from - 1e-9))) << c.from;
        double sum = 0.0, moment = 0.0;
        for (size_t n = 0; n < y.size(); ++n)
        {
            sum += y[n];
            moment += y[n] * double(n);
        }
        EXPECT_NEAR(moment / sum / c.to, 0.25, 0.1 / c.to) << c.from << " -> " << c.to;

        // A 1 kHz tone keeps its level; a tone above the lower Nyquist rate
        // is gone.
        const double high = 0.49 * std::max(c.from, c.to) > 0.5 * std::min(c.from, c.to) * 1.1
                                ? 0.5 * std::min(c.from, c.to) * 1.1
                                : 0.0;
        std::vector<double> tone(size_t(0.5 * c.from)), alias(size_t(0.5 * c.from));
        for (size_t n = 0; n < tone.size(); ++n)
        {
            tone[n] = std::cos(2.0 * M_PI * 1000.0 * double(n) / c.from);
            alias[n] = high > 0.0 ? std::cos(2.0 * M_PI * high * double(n) / c.from) : 0.0;
        }
        const std::vector<double> t = resampler.Process(tone);
        const size_t a = t.size() / 4, b = 3 * t.size() / 4;
        EXPECT_NEAR(ToneDb(t, c.to, 1000.0, a, b), 0.0, 0.05) << c.from;
        if (high > 0.0 && c.from > c.to)
        {
            const std::vector<double> z = resampler.Process(alias);
            double energy = 0.0;
            for (size_t n = a; n < b; ++n)
                energy += z[n] * z[n];
            EXPECT_LT(10.0 * std::log10(energy / double(b - a) + 1e-300), -80.0) << c.from;
        }
    }
}
}  // namespace
