// A partial whose pitch glides (a tom falling from 93 to 82 Hz) keeps its energy along the glide
// when the analysed file is played by the shared object, with a long excitation and with one too
// short to carry it (then modes along the glide carry it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "Analyzer.h"
#include "PluginResynthesis.h"
#include "RealFft.h"

namespace
{
constexpr double kRate = 48000.0;
constexpr size_t kOnset = 2400;  // 50 ms pre-roll of noise
constexpr double kGlideSeconds = 0.5;
constexpr double kStartHz = 93.0;
constexpr double kEndHz = 82.0;
constexpr size_t kFrame = 8192;  // 171 ms: 5.9 Hz bins, the glide moves ~4 Hz in a frame
constexpr double kHalfBandHz = 12.0;

// Frequency of the partial `t` seconds after the onset: a linear fall over
// the glide, then steady.
double InstantaneousHz(double t, double startHz = kStartHz, double endHz = kEndHz)
{
    const double k = std::clamp(t / kGlideSeconds, 0.0, 1.0);
    return startHz + (endHz - startHz) * k;
}

// 1.5 s: noise at -80 dBFS throughout, from the onset the gliding partial
// decaying with a 0.4 s time constant, its phase the integral of its frequency.
bonkel::Recording GlidingTom(double startHz = kStartHz, double endHz = kEndHz)
{
    bonkel::Recording recording;
    recording.sampleRate = kRate;
    recording.channels = 1;
    const size_t length = size_t(1.5 * kRate);
    recording.samples.assign(length, 0.0f);
    std::mt19937 random(11);
    std::normal_distribution<double> normal(0.0, 1e-4);
    double phase = 0.0;
    for (size_t n = 0; n < length; ++n)
    {
        double v = normal(random);
        if (n >= kOnset)
        {
            const double t = double(n - kOnset) / kRate;
            v += 0.5 * std::exp(-t / 0.4) * std::sin(phase);
            phase += 2.0 * M_PI * InstantaneousHz(t, startHz, endHz) / kRate;
        }
        recording.samples[n] = float(v);
    }
    return recording;
}

// Energy of `signal` in the band kHalfBandHz either side of `centreHz`, in one
// Hann frame of kFrame samples centred `t` seconds after the onset.
double BandEnergy(const bonkel::RealFft& fft, const std::vector<float>& signal, double t, double centreHz)
{
    const long start = long(kOnset) + long(std::lround(t * kRate)) - long(kFrame / 2);
    const std::vector<float> power = fft.HannPower(signal.data(), signal.size(), start, kFrame);
    const double binHz = kRate / double(fft.Size());
    double sum = 0.0;
    for (size_t k = 0; k < power.size(); ++k)
        if (std::fabs(double(k) * binHz - centreHz) <= kHalfBandHz)
            sum += power[k];
    return sum;
}

// Along the glide (the first frame starts 5 ms after the onset) and past its
// end, where the partial holds 82 Hz: every 40 ms, so that the frames also
// fall where one mode hands over to the next.
constexpr size_t kTimeCount = 15;
double TimeAt(size_t i)
{
    return 0.09 + 0.04 * double(i);
}

struct GlideLevels
{
    double db[kTimeCount];  // resynthesis over recording in the band, per time
};

GlideLevels MeasureAlongGlide(const std::vector<float>& recording, const std::vector<float>& resynthesis)
{
    const bonkel::RealFft fft(kFrame);
    GlideLevels levels{};
    for (size_t i = 0; i < kTimeCount; ++i)
    {
        const double f = InstantaneousHz(TimeAt(i));
        const double want = BandEnergy(fft, recording, TimeAt(i), f);
        const double got = BandEnergy(fft, resynthesis, TimeAt(i), f);
        levels.db[i] = 10.0 * std::log10(std::max(got, 1e-30) / want);
    }
    return levels;
}

// The file without anything that could carry the partial: no excitation,
// no mode between 70 and 105 Hz. What a resynthesis that lost it scores.
bonkel::BonkelFile WithoutThePartial(bonkel::BonkelFile file)
{
    std::fill(file.excitation.begin(), file.excitation.end(), 0.0f);
    file.modes.erase(std::remove_if(file.modes.begin(), file.modes.end(),
                                    [](const bonkel::Mode& m) {
                                        return m.baseFrequency > 70.0f && m.baseFrequency < 105.0f;
                                    }),
                     file.modes.end());
    return file;
}

struct GlideCase
{
    const char* name;
    double excitationMs;
    bool replay;  // no size budget
};

class GlidingPartial : public ::testing::TestWithParam<GlideCase>
{
};

// The level in the band that follows the partial stays within 3 dB of the
// recording's at every time, where the same file without the partial (no
// excitation, no mode near it) and silence fall far under.
TEST_P(GlidingPartial, ResynthesisKeepsTheGlideEnergyAlongTheGlide)
{
    const bonkel::Recording recording = GlidingTom();
    bonkel::AnalyzerOptions options;
    options.excitationMs = GetParam().excitationMs;
    options.replay = GetParam().replay;
    bonkel::AnalysisResult result;
    std::string error;
    ASSERT_TRUE(bonkel::Analyzer::Analyze(recording, options, result, error)) << error;
    EXPECT_NEAR(double(result.hit.onset), double(kOnset), 48.0);
    size_t onGlide = 0;
    for (const bonkel::Mode& m : result.file.modes)
        if (m.baseFrequency > kEndHz - 2.0 && m.baseFrequency < kStartHz + 2.0)
            ++onGlide;
    std::printf("%s: excitation %.0f ms after the onset, %zu modes, %zu on the glide\n", GetParam().name,
                1000.0 * double(result.file.excitation.size() - kOnset) / kRate, result.file.modes.size(), onGlide);
    // A few modes along the glide, not one smeared over it nor one per frame.
    EXPECT_GE(onGlide, 2u);
    EXPECT_LE(onGlide, 4u);

    const std::vector<float> audio = ResynthesizeThroughPlugin(result.file);
    const std::vector<float> lost = ResynthesizeThroughPlugin(WithoutThePartial(result.file));
    ASSERT_FALSE(audio.empty());
    ASSERT_FALSE(lost.empty());
    const std::vector<float> silence(recording.samples.size(), 0.0f);

    // The modes alone start no louder than the partial: the first mode on
    // the glide begins at the partial's level at the onset. Tracing its
    // handover back as if it were the decay started it up to four times
    // louder, and only the excitation cancelled that in the file's own sound
    // (not under another file's exciter).
    bonkel::BonkelFile modesOnly = result.file;
    std::fill(modesOnly.excitation.begin(), modesOnly.excitation.end(), 0.0f);
    const std::vector<float> modesAudio = ResynthesizeThroughPlugin(modesOnly);
    double recordingPeak = 0.0, modesPeak = 0.0;
    for (float v : recording.samples)
        recordingPeak = std::max(recordingPeak, double(std::fabs(v)));
    for (float v : modesAudio)
        modesPeak = std::max(modesPeak, double(std::fabs(v)));
    std::printf("  peak: recording %.3f, modes alone %.3f\n", recordingPeak, modesPeak);
    EXPECT_LE(modesPeak, 1.2 * recordingPeak);

    const GlideLevels got = MeasureAlongGlide(recording.samples, audio);
    const GlideLevels baseline = MeasureAlongGlide(recording.samples, lost);
    const GlideLevels quiet = MeasureAlongGlide(recording.samples, silence);
    for (size_t i = 0; i < kTimeCount; ++i)
    {
        const double t = TimeAt(i);
        std::printf("  t=%.2f s at %.1f Hz: resynthesis %+.2f dB, without the partial %+.2f dB, silence %+.1f dB\n", t,
                    InstantaneousHz(t), got.db[i], baseline.db[i], quiet.db[i]);
        // At least half the recording's energy in the band, and not a blow-up.
        EXPECT_GE(got.db[i], -3.0) << "t = " << t;
        EXPECT_LE(got.db[i], 3.0) << "t = " << t;
        // The measure tells a lost partial: far under the bound.
        EXPECT_LT(baseline.db[i], -20.0) << "t = " << t;
        EXPECT_LT(quiet.db[i], -20.0) << "t = " << t;
    }
}

// The same partial holding its pitch, and one gliding less than a steady
// partial may wander: one mode each, none of them handed along a glide.
TEST(GlidingPartialSteady, AHeldPitchGetsOneModeAndNoGlide)
{
    for (const double endHz : {87.0, 86.5})
    {
        const bonkel::Recording recording = GlidingTom(87.0, endHz);
        bonkel::AnalysisResult result;
        std::string error;
        ASSERT_TRUE(bonkel::Analyzer::Analyze(recording, bonkel::AnalyzerOptions{}, result, error)) << error;
        size_t near = 0;
        for (const bonkel::Mode& m : result.file.modes)
            near += m.baseFrequency > 80.0f && m.baseFrequency < 95.0f ? 1 : 0;
        EXPECT_EQ(near, 1u) << "87 -> " << endHz << " Hz";
        for (const bonkel::ModeTrack& t : result.tracks)
            EXPECT_FALSE(t.onGlide) << t.frequency << " Hz, 87 -> " << endHz << " Hz";
    }
}

INSTANTIATE_TEST_SUITE_P(Excitations, GlidingPartial,
                         ::testing::Values(GlideCase{"Replay", 4000.0, true}, GlideCase{"ShortExcitation", 30.0, true},
                                           GlideCase{"DefaultModel", 4000.0, false}),
                         [](const ::testing::TestParamInfo<GlideCase>& c) { return std::string(c.param.name); });
}  // namespace
