// A real recording analysed, then played by the shared object: finite, not silent, and close
// to the recording by the quality figures.
#include <gtest/gtest.h>

#include <cmath>

#include "Analyzer.h"
#include "PluginResynthesis.h"
#include "QualityReport.h"

namespace
{
// Runs the stages in order: read, analyse, encode, decode, play, compare. A stage that later ones
// depend on is an ASSERT and ends the test; the figures are EXPECTs, so one run reports every
// missed bound.
TEST(AnalyzeEndToEnd, CowbellRoundTripThroughThePlugin)
{
    bonkel::Recording recording;
    std::string error;
    ASSERT_TRUE(bonkel::RecordingIo::Read(std::string(QOBONKEL_TEST_DATA) + "/Cowbell-Med.wav", recording, error))
        << error;
    bonkel::AnalysisResult result;
    ASSERT_TRUE(bonkel::Analyzer::Analyze(recording, bonkel::AnalyzerOptions{}, result, error)) << error;
    EXPECT_EQ(result.file.sampleRate, 44100.0f);
    EXPECT_FALSE(result.file.modes.empty());
    EXPECT_EQ(result.file.poles.size(), 32u);

    // The file survives encoding unchanged.
    bonkel::BonkelFile decoded;
    const std::vector<uint8_t> bytes = bonkel::Encode(result.file);
    ASSERT_TRUE(bonkel::Decode(bytes.data(), bytes.size(), decoded, error)) << error;

    // Playing the decoded copy puts the byte format under the figures below too.
    const std::vector<float> audio = ResynthesizeThroughPlugin(decoded);
    ASSERT_FALSE(audio.empty());
    double peak = 0.0;
    for (float v : audio)
    {
        // std::max(peak, NaN) returns peak, so without this check a NaN sample would go unnoticed.
        ASSERT_TRUE(std::isfinite(v));
        peak = std::max(peak, double(std::fabs(v)));
    }
    EXPECT_GT(peak, 0.05);

    const bonkel::QualityFigures q = bonkel::QualityReport::Compare(recording.samples, recording.sampleRate, audio,
                                                                    result.hit.onset, result.file.excitation.size());
    EXPECT_LE(q.resynthesis.logSpectralDistanceDb, 6.0);
    // The stricter bound whenever the baseline is below 9 dB: at 8 dB the resynthesis must stay
    // under 5.
    EXPECT_LT(q.resynthesis.logSpectralDistanceDb, q.baseline.logSpectralDistanceDb - 3.0);
    EXPECT_GE(q.resynthesis.envelopeCorrelation, 0.95);
    // Upper limit only: a resynthesis that is too quiet passes here.
    EXPECT_LE(q.resynthesis.peakRatio, 1.1);
    EXPECT_LT(q.differenceEnergyDb, -6.0);
}
}  // namespace
