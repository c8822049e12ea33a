// A real recording analysed, then played by the shared object: finite, not silent, and close
// to the recording by the quality figures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "Analyzer.h"
#include "PluginResynthesis.h"
#include "QualityReport.h"

namespace
{
TEST(AnalyzeEndToEnd, CowbellRoundTripThroughThePlugin)
{
    bonkel::Recording recording;
    std::string error;
    ASSERT_TRUE(bonkel::RecordingIo::Read(std::string(QOBONKEL_TEST_DATA) + "/Cowbell-Med.wav", recording, error))
        << error;
    bonkel::AnalysisResult result;
    bonkel::AnalyzerOptions replay;
    replay.replay = true;
    ASSERT_TRUE(bonkel::Analyzer::Analyze(recording, replay, result, error)) << error;
    EXPECT_EQ(result.file.sampleRate, 44100.0f);
    EXPECT_FALSE(result.file.modes.empty());
    EXPECT_EQ(result.file.poles.size(), 32u);

    // The file survives encoding unchanged.
    bonkel::BonkelFile decoded;
    const std::vector<uint8_t> bytes = bonkel::Encode(result.file);
    ASSERT_TRUE(bonkel::Decode(bytes.data(), bytes.size(), decoded, error)) << error;

    const std::vector<float> audio = ResynthesizeThroughPlugin(decoded);
    ASSERT_FALSE(audio.empty());
    double peak = 0.0;
    for (float v : audio)
    {
        ASSERT_TRUE(std::isfinite(v));
        peak = std::max(peak, double(std::fabs(v)));
    }
    EXPECT_GT(peak, 0.05);

    const bonkel::QualityFigures q = bonkel::QualityReport::Compare(recording.samples, recording.sampleRate, audio,
                                                                    result.hit.onset, result.file.excitation.size());
    EXPECT_LE(q.resynthesis.logSpectralDistanceDb, 6.0);
    EXPECT_LT(q.resynthesis.logSpectralDistanceDb, q.baseline.logSpectralDistanceDb - 3.0);
    EXPECT_GE(q.resynthesis.envelopeCorrelation, 0.95);
    EXPECT_LE(q.resynthesis.peakRatio, 1.1);
    EXPECT_LT(q.differenceEnergyDb, -6.0);
}

// The default analysis is a model within its size budget: a quarter of the
// recording's 16-bit mono size, against the replay's twice that size. Its
// sound is judged against the shaped-noise baseline: this short cowbell
// (0.16 s, a budget of 3.6 kB) is the hardest case, so the model only has to
// stay near the baseline and keep the envelope and the peak.
TEST(AnalyzeEndToEnd, TheDefaultIsACompactModel)
{
    bonkel::Recording recording;
    std::string error;
    ASSERT_TRUE(bonkel::RecordingIo::Read(std::string(QOBONKEL_TEST_DATA) + "/Cowbell-Med.wav", recording, error))
        << error;
    bonkel::AnalysisResult model, replay;
    bonkel::AnalyzerOptions replayOptions;
    replayOptions.replay = true;
    ASSERT_TRUE(bonkel::Analyzer::Analyze(recording, bonkel::AnalyzerOptions{}, model, error)) << error;
    ASSERT_TRUE(bonkel::Analyzer::Analyze(recording, replayOptions, replay, error)) << error;
    const double pcm = 2.0 * double(recording.samples.size());
    EXPECT_LE(double(bonkel::Encode(model.file).size()), 0.25 * pcm);
    EXPECT_GT(double(bonkel::Encode(replay.file).size()), pcm);
    EXPECT_GE(model.file.modes.size(), replay.file.modes.size()) << "the free modes filled";
    for (size_t i = 1; i < model.file.modes.size(); ++i)
        EXPECT_LT(model.file.modes[i - 1].baseFrequency, model.file.modes[i].baseFrequency) << "lowest mode first";

    const std::vector<float> audio = ResynthesizeThroughPlugin(model.file);
    const bonkel::QualityFigures q = bonkel::QualityReport::Compare(recording.samples, recording.sampleRate, audio,
                                                                    model.hit.onset, model.file.excitation.size());
    std::printf("model: LSD %.2f dB, baseline %.2f dB, envelope correlation %.3f, peak %.2f\n",
                q.resynthesis.logSpectralDistanceDb, q.baseline.logSpectralDistanceDb, q.resynthesis.envelopeCorrelation,
                q.resynthesis.peakRatio);
    EXPECT_LE(q.resynthesis.logSpectralDistanceDb, q.baseline.logSpectralDistanceDb + 0.5);
    EXPECT_GE(q.resynthesis.envelopeCorrelation, 0.95);
    EXPECT_LE(q.resynthesis.peakRatio, 1.1);
    EXPECT_GE(q.resynthesis.peakRatio, 0.7);
}
}  // namespace
