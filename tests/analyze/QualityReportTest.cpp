// The quality yardstick on signals whose answer is known: silence scores badly, a level error
// shows as its dB, decay times come out of known exponentials, the baseline has the recording's
// envelope and spectrum.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "QualityReport.h"

namespace
{
using bonkel::Distance;
using bonkel::QualityReport;

constexpr double kRate = 48000.0;
constexpr size_t kOnset = 4800;

// Noise through a two-pole resonance at 1.5 kHz, decaying with time constant
// `tau` from the onset (a 100 ms pre-roll of silence), `seconds` long.
std::vector<float> DecayingNoise(double tau, double seconds = 2.0, unsigned seed = 5)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<float> x(size_t(seconds * kRate), 0.0f);
    double y1 = 0.0, y2 = 0.0;
    const double r = 0.995, w = 2.0 * M_PI * 1500.0 / kRate;
    for (size_t n = kOnset; n < x.size(); ++n)
    {
        const double t = double(n - kOnset) / kRate;
        const double y = 0.01 * normal(random) * std::exp(-t / tau) + 2.0 * r * std::cos(w) * y1 - r * r * y2;
        y2 = y1;
        y1 = y;
        x[n] = float(y);
    }
    return x;
}

std::vector<float> Scaled(std::vector<float> x, float gain)
{
    for (float& v : x)
        v *= gain;
    return x;
}

struct MetricCase
{
    const char* name;
    std::vector<float> signal;
    double lsdLow, lsdHigh;
    double t30Low, t30High;
    double corrLow, corrHigh;
    double peakLow, peakHigh;
};

TEST(QualityReport, MeasuresKnownDifferences)
{
    const std::vector<float> recording = DecayingNoise(0.15);
    const MetricCase cases[] = {
        {"identical", recording, 0.0, 0.01, 0.99, 1.01, 0.999, 1.0, 0.999, 1.001},
        // Silence cannot pass: it scores worse than unrelated noise of the
        // same decay, every loud bin counts up to 60 dB off.
        {"silence", std::vector<float>(recording.size(), 0.0f), 10.0, 60.0, 0.0, 0.0, -1.0, 0.01, 0.0, 0.0},
        // A level error shows as nearly its dB (less where the quieter
        // signal falls under the line).
        {"6 dB quieter", Scaled(recording, 0.5f), 4.8, 6.1, 0.97, 1.03, 0.99, 1.0, 0.49, 0.51},
        {"twice as loud", Scaled(recording, 2.0f), 4.8, 6.1, 0.97, 1.03, 0.99, 1.0, 1.99, 2.01},
        // Other noise with the same decay: the level matches, the bins do not.
        {"same decay, other noise", DecayingNoise(0.15, 2.0, 9), 2.0, 7.5, 0.85, 1.15, 0.95, 1.0, 0.5, 2.0},
        {"half the decay time", DecayingNoise(0.075, 2.0, 9), 6.0, 60.0, 0.4, 0.6, 0.5, 1.0, 0.5, 2.0},
        {"twice the decay time", DecayingNoise(0.30, 2.0, 9), 6.0, 60.0, 1.7, 2.3, 0.5, 1.0, 0.5, 2.0},
    };
    for (const MetricCase& c : cases)
    {
        const Distance d = QualityReport::Measure(recording, c.signal, kOnset, kOnset + 4800);
        EXPECT_GE(d.logSpectralDistanceDb, c.lsdLow) << c.name;
        EXPECT_LE(d.logSpectralDistanceDb, c.lsdHigh) << c.name;
        EXPECT_GE(d.t30Ratio, c.t30Low) << c.name;
        EXPECT_LE(d.t30Ratio, c.t30High) << c.name;
        EXPECT_GE(d.envelopeCorrelation, c.corrLow) << c.name;
        EXPECT_LE(d.envelopeCorrelation, c.corrHigh) << c.name;
        EXPECT_GE(d.peakRatio, c.peakLow) << c.name;
        EXPECT_LE(d.peakRatio, c.peakHigh) << c.name;
        EXPECT_GT(d.frames, 10u) << c.name;
    }
}

TEST(QualityReport, DecayTimeOfAKnownExponential)
{
    // Energy falls 20 log10(e) / tau dB per second: T60 = 6.908 tau in every
    // band the resonance feeds.
    const double tau = 0.2;
    const std::vector<float> x = DecayingNoise(tau);
    const Distance d = QualityReport::Measure(x, x, kOnset, kOnset);
    ASSERT_FALSE(d.bands.empty());
    bool sawResonance = false;
    for (const bonkel::BandDecay& b : d.bands)
        if (b.centreHz == 1000.0 || b.centreHz == 2000.0)
        {
            sawResonance = true;
            EXPECT_NEAR(b.recordingT30, 6.908 * tau, 0.1 * 6.908 * tau) << b.centreHz;
        }
    EXPECT_TRUE(sawResonance);
}

TEST(QualityReport, SplitsFramesAtTheEndOfTheExcitation)
{
    // Exact within the first 200 ms, silent after: the span scores 0, the rest
    // scores as silence does, and so does the median over most frames.
    const std::vector<float> recording = DecayingNoise(0.3);
    std::vector<float> cut = recording;
    const size_t end = kOnset + 9600;
    std::fill(cut.begin() + long(end), cut.end(), 0.0f);
    const Distance d = QualityReport::Measure(recording, cut, kOnset, end);
    EXPECT_GT(d.excitationFrames, 10u);
    EXPECT_LT(d.excitationSpanDb, 3.0);
    EXPECT_GT(d.restDb, 8.0);
    EXPECT_GT(d.logSpectralDistanceDb, 8.0);
}

TEST(QualityReport, BaselineHasTheEnvelopeAndSpectrumOfTheRecording)
{
    const std::vector<float> recording = DecayingNoise(0.1, 1.0);
    const std::vector<float> noise = QualityReport::ShapedNoise(recording, kOnset);
    ASSERT_EQ(noise.size(), recording.size());
    for (size_t n = 0; n < kOnset; ++n)
        ASSERT_EQ(noise[n], 0.0f);
    // 50 ms RMS within 1.5 dB over the first 40 dB of decay.
    for (double t : {0.0, 0.1, 0.3, 0.45})
    {
        const size_t at = kOnset + size_t(t * kRate);
        double a = 0.0, b = 0.0;
        for (size_t i = at; i < at + 2400; ++i)
        {
            a += double(recording[i]) * recording[i];
            b += double(noise[i]) * noise[i];
        }
        EXPECT_NEAR(10.0 * std::log10(b / a), 0.0, 1.5) << t;
    }
    // Octave-band energies within 2 dB where the recording has energy.
    for (double c : {500.0, 1000.0, 2000.0, 4000.0})
    {
        const std::vector<float> ra = QualityReport::OctaveBand(recording, c);
        const std::vector<float> nb = QualityReport::OctaveBand(noise, c);
        double a = 0.0, b = 0.0;
        for (size_t i = 0; i < ra.size(); ++i)
        {
            a += double(ra[i]) * ra[i];
            b += double(nb[i]) * nb[i];
        }
        EXPECT_NEAR(10.0 * std::log10(b / a), 0.0, 2.0) << c;
    }
    // And it is not the recording: the distance is well above 0.
    EXPECT_GT(QualityReport::Measure(recording, noise, kOnset, kOnset).logSpectralDistanceDb, 2.0);
}

TEST(QualityReport, FlagsAnOvershootAndResamplesTheRecording)
{
    // A recording at 44.1 kHz compared with its own 48 kHz version at 1.5x.
    const std::vector<float> at48 = DecayingNoise(0.1, 1.0);
    std::vector<float> at44(size_t(double(at48.size()) * 44100.0 / kRate));
    for (size_t i = 0; i < at44.size(); ++i)
    {
        const double p = double(i) * kRate / 44100.0;
        const size_t j = size_t(p);
        const double f = p - double(j);
        at44[i] = float(at48[j] * (1.0 - f) + (j + 1 < at48.size() ? at48[j + 1] : 0.0f) * f);
    }
    const size_t onset44 = size_t(double(kOnset) * 44100.0 / kRate);
    const bonkel::QualityFigures loud = QualityReport::Compare(at44, 44100.0, Scaled(at48, 1.5f), onset44, onset44);
    EXPECT_TRUE(loud.overshoot);
    EXPECT_NEAR(loud.resynthesis.peakRatio, 1.5, 0.1);
    const bonkel::QualityFigures same = QualityReport::Compare(at44, 44100.0, at48, onset44, onset44);
    EXPECT_FALSE(same.overshoot);
    EXPECT_LT(same.resynthesis.logSpectralDistanceDb, 3.0);
    EXPECT_GT(same.baseline.logSpectralDistanceDb, same.resynthesis.logSpectralDistanceDb + 1.0);
}
}  // namespace
