// Analyzer core: synthetic round trip (known modes and body filter), body-filter algebra,
// envelope simplification, onset, and the recordings it refuses.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <random>

#include "Analyzer.h"
#include "BodyFilterFit.h"
#include "EnvelopeSimplifier.h"
#include "OnsetDetector.h"
#include "ReferenceRenderer.h"
#include "SonogramPlot.h"

#include <fstream>
#include <iterator>

namespace
{
using bonkel::Analyzer;
using bonkel::AnalyzerOptions;
using bonkel::AnalysisResult;
using bonkel::BodyFilter;
using bonkel::BodyFilterFit;
using bonkel::BonkelFile;
using bonkel::Recording;
using bonkel::ReferenceRenderer;

// One partial of the test signal, rendered as amplitude * exp(-t / decaySeconds) * cos(phase + 2
// pi f n / rate) from the onset on. t counts from the onset but n counts from sample 0, so the two
// parts have different origins.
struct KnownMode
{
    double frequency;
    double amplitude;
    double decaySeconds;  // time constant of the exponential decay
    // Radians at sample 0 of the recording, not at the onset: the 440 Hz mode turns 4.4 cycles in
    // the 480 samples before it sounds. The analysed initialPhase is compared on the same footing.
    double phase;
};

// A hit at 48 kHz made with known modes and a known two-section body filter
// fed by a short noise burst; a little noise before the onset.
struct SyntheticHit
{
    static constexpr double kRate = 48000.0;
    static constexpr size_t kOnset = 480;  // 10 ms pre-roll
    std::vector<KnownMode> modes{{440.0, 0.30, 0.15, 0.5},
                                 {1130.0, 0.20, 0.10, 2.0},
                                 {2710.0, 0.12, 0.07, 4.0},
                                 {5260.0, 0.08, 0.05, 1.0}};
    // One pole of each conjugate pair; the real coefficients of a section imply the other, so
    // these two stand for the four poles the analysis must return.
    std::vector<std::complex<double>> poles;  // upper half plane
    // Holds the noise burst first and is then filtered in place. It has neither the noise floor
    // nor the modes, so the linear prediction test can use it as a pure all-pole output.
    std::vector<double> body;                 // the body filter's part alone
    Recording recording;

    SyntheticHit()
    {
        const double radius[2] = {0.99, 0.98};
        // Radians per sample: 2000 Hz at 48 kHz is 2 pi / 24 = 0.262, and 6000 Hz is pi / 4 =
        // 0.785.
        const double angle[2] = {2.0 * M_PI * 2000.0 / kRate, 2.0 * M_PI * 6000.0 / kRate};
        for (int k = 0; k < 2; ++k)
            poles.push_back(std::polar(radius[k], angle[k]));

        const size_t length = size_t(0.5 * kRate);
        std::vector<double> x(length, 0.0);
        // The fixed seed repeats the same signal on every run. The floor and the burst draw from
        // this one generator in turn, so adding or reordering draws changes the burst as well.
        std::mt19937 random(7);
        std::normal_distribution<double> normal(0.0, 1.0);
        for (size_t n = 0; n < length; ++n)
            x[n] = 1e-5 * normal(random);
        // Body filter: the two resonators in cascade (an all-pole filter of
        // order 4) driven by 20 ms of white noise.
        body.assign(length, 0.0);
        for (size_t n = 0; n < size_t(0.020 * kRate); ++n)
            body[kOnset + n] = 0.005 * normal(random);
        // Each pass reads the previous section's output from body and overwrites it, which puts
        // the sections in cascade. The state starts at zero for each section.
        for (const auto& p : poles)
        {
            double y1 = 0.0, y2 = 0.0;
            // The conjugate pair multiplies out to 1 - 2 Re(p) z^-1 + |p|^2 z^-2. std::norm is the
            // squared magnitude, so radius 0.99 gives a2 = 0.9801.
            const double a1 = -2.0 * p.real();
            const double a2 = std::norm(p);
            for (size_t n = 0; n < length; ++n)
            {
                const double y = body[n] - a1 * y1 - a2 * y2;
                body[n] = y;
                y2 = y1;
                y1 = y;
            }
        }
        for (size_t n = 0; n < length; ++n)
            x[n] += body[n];
        for (const KnownMode& m : modes)
            for (size_t n = kOnset; n < length; ++n)
            {
                const double t = double(n - kOnset) / kRate;
                x[n] += m.amplitude * std::exp(-t / m.decaySeconds) *
                        std::cos(m.phase + 2.0 * M_PI * m.frequency * double(n) / kRate);
            }
        recording.sampleRate = kRate;
        recording.channels = 1;
        // The samples are narrowed to float here, while body stays in double.
        recording.samples.assign(x.begin(), x.end());
    }
};

// Built on first use and shared by the tests; it is const, so no test can change the signal
// another one sees.
const SyntheticHit& Hit()
{
    static const SyntheticHit hit;
    return hit;
}

// Runs the analysis once for all the round-trip tests. The check inside is an EXPECT because an
// ASSERT can't be used in a lambda that returns a value, so after a failure the callers still get
// the result as it was left.
const AnalysisResult& Analysed()
{
    static const AnalysisResult result = [] {
        AnalyzerOptions options;
        // Four modes and two sections are what the synthetic hit is made of; two sections mean
        // four poles.
        options.modes = 4;
        options.sections = 2;
        AnalysisResult r;
        std::string error;
        EXPECT_TRUE(Analyzer::Analyze(Hit().recording, options, r, error)) << error;
        return r;
    }();
    return result;
}

TEST(AnalyzerRoundTrip, RecoversOnsetModesAndEnvelopes)
{
    const AnalysisResult& r = Analysed();
    const BonkelFile& file = r.file;
    EXPECT_EQ(file.sampleRate, 48000.0f);
    // onsetTime is in seconds, so it is scaled to samples: anything from 478 to 482 passes.
    EXPECT_NEAR(file.onsetTime * SyntheticHit::kRate, double(SyntheticHit::kOnset), 2.0);
    ASSERT_EQ(file.modes.size(), Hit().modes.size());

    for (const KnownMode& known : Hit().modes)
    {
        // Matched by nearest frequency, so the order of modes in the file doesn't matter. The 0.1
        // % tolerance below, 0.44 Hz at 440 Hz, keeps two known modes from passing on the same
        // match.
        const bonkel::Mode* best = nullptr;
        for (const bonkel::Mode& m : file.modes)
            if (best == nullptr || std::fabs(m.baseFrequency - known.frequency) < std::fabs(best->baseFrequency - known.frequency))
                best = &m;
        ASSERT_NE(best, nullptr);
        EXPECT_NEAR(best->baseFrequency, known.frequency, known.frequency * 0.001) << known.frequency;
        ASSERT_FALSE(best->breakpoints.empty());
        ASSERT_LE(best->breakpoints.size(), 100u);
        for (size_t i = 1; i < best->breakpoints.size(); ++i)
            EXPECT_LT(best->breakpoints[i - 1].time, best->breakpoints[i].time);
        EXPECT_LT(best->breakpoints.back().time, file.endTime);

        // Envelope within 1 dB over its first 40 dB of decay, silent before
        // the onset.
        const double decay40 = std::min(known.decaySeconds * std::log(100.0), 0.45) * SyntheticHit::kRate;
        // Steps of 2 ms, starting 2 ms after the onset. 40 dB of decay takes ln(100) = 4.6 time
        // constants: 0.32 s for the 2710 Hz mode, but 0.69 s for the 440 Hz one, which the 0.45 s
        // cap shortens because the recording ends 0.49 s after the onset.
        for (double t = 0.002 * SyntheticHit::kRate; t < decay40; t += 0.002 * SyntheticHit::kRate)
        {
            const double position = double(SyntheticHit::kOnset) + t;
            const double want = known.amplitude * std::exp(-t / SyntheticHit::kRate / known.decaySeconds);
            const double got = ReferenceRenderer::EnvelopeAt(*best, file.endTime, position);
            // Must stop the test on zero, since the next check takes the logarithm of got.
            ASSERT_GT(got, 0.0) << known.frequency << " at " << t;
            EXPECT_NEAR(20.0 * std::log10(got / want), 0.0, 1.0) << known.frequency << " Hz at " << t / 48.0 << " ms";
        }
        EXPECT_EQ(ReferenceRenderer::EnvelopeAt(*best, file.endTime, SyntheticHit::kOnset / 2.0), 0.0);

        // The start phase: the mode's sinusoid lines up with the known one.
        const double phaseError = std::remainder(double(best->initialPhase) - known.phase, 2.0 * M_PI);
        EXPECT_NEAR(phaseError, 0.0, 0.1) << known.frequency;
    }
}

TEST(AnalyzerRoundTrip, StoresAStableBodyFilterInPairs)
{
    const BonkelFile& file = Analysed().file;
    ASSERT_EQ(file.poles.size(), 4u);
    ASSERT_EQ(file.residues.size(), 4u);
    // Walks the poles two at a time, since a section is made of neighbours 2k and 2k+1. The
    // comparison with the conjugate is exact: the two halves must be the same floats, not merely
    // close.
    for (size_t k = 0; k < file.poles.size(); k += 2)
    {
        EXPECT_LT(std::abs(file.poles[k]), 1.0f);
        EXPECT_LT(std::abs(file.poles[k + 1]), 1.0f);
        if (file.poles[k].imag() != 0.0f)
        {
            EXPECT_EQ(file.poles[k + 1], std::conj(file.poles[k]));  // conjugate pairs, 2k and 2k+1
            EXPECT_EQ(file.residues[k + 1], std::conj(file.residues[k]));
        }
        else
            EXPECT_EQ(file.poles[k + 1].imag(), 0.0f);  // real poles paired with real poles
    }
}

TEST(AnalyzerRoundTrip, RecoversTheBodyResonances)
{
    // The body filter fitted to the residual (recording minus modes) at
    // 48 kHz has poles at the known resonances' angles within 2 %.
    const AnalysisResult& r = Analysed();
    ASSERT_EQ(r.bodyFilter.poles.size(), 4u);
    for (const auto& p : Hit().poles)
    {
        // Starts above any possible angle difference. The known poles have positive angles, so the
        // conjugates at negative angles never come nearest. The 2 % allowed is 40 Hz at 2000 Hz
        // and 120 Hz at 6000 Hz.
        double nearest = 1e9;
        for (const auto& q : r.bodyFilter.poles)
            nearest = std::min(nearest, std::fabs(std::arg(q) - std::arg(p)));
        EXPECT_LT(nearest, 0.02 * std::arg(p)) << "pole at " << std::arg(p) * 48000.0 / (2.0 * M_PI) << " Hz";
    }
}

TEST(BodyFilterFit, RecoversPoleAnglesOfAKnownBody)
{
    // Linear prediction of order 4 on the body filter's output recovers its
    // resonances.
    const SyntheticHit& hit = Hit();
    // The fit starts at the onset, where the burst begins, because body is all zeros before it.
    // Order 4 gives one conjugate pair to each of the two resonances.
    const std::vector<double> a = BodyFilterFit::Lpc(hit.body, SyntheticHit::kOnset, hit.body.size(), 4, 48000.0);
    const BodyFilter filter = BodyFilterFit::FromDenominator(a);
    ASSERT_EQ(filter.poles.size(), 4u);
    for (const auto& p : hit.poles)
    {
        double nearest = 1e9;
        for (const auto& q : filter.poles)
            nearest = std::min(nearest, std::fabs(std::arg(q) - std::arg(p)));
        EXPECT_LT(nearest, 0.02 * std::arg(p)) << "pole at angle " << std::arg(p);
    }
}

TEST(AnalyzerRoundTrip, ResynthesisGivesBackTheRecording)
{
    // The model render (modes plus excitation through the body filter)
    // matches the recording closely where the excitation lasts.
    const AnalysisResult& r = Analysed();
    const std::vector<float>& x = Hit().recording.samples;
    const std::vector<double> y = ReferenceRenderer::Render(r.file, x.size());
    double error = 0.0, energy = 0.0;
    // Measured from the onset the analysis found, leaving out the last 2000 samples of the
    // excitation.
    for (size_t n = r.hit.onset; n < r.file.excitation.size() - 2000; ++n)
    {
        error += (y[n] - x[n]) * (y[n] - x[n]);
        energy += double(x[n]) * x[n];
    }
    // -40 dB means the error holds less than 1/10000 of the recording's energy, about 1 % in
    // amplitude.
    EXPECT_LT(10.0 * std::log10(error / energy), -40.0);
    for (double v : y)
        ASSERT_TRUE(std::isfinite(v));
}

TEST(BodyFilterFit, PartialFractionsMatchTheAllPoleFilter)
{
    // A(z) of order 6 with a real pole pair: impulse responses agree, the
    // rebuilt denominator equals the original, sections come in pairs.
    const std::vector<std::complex<double>> roots{std::polar(0.9, 0.3), std::polar(0.9, -0.3), std::polar(0.7, 1.9),
                                                  std::polar(0.7, -1.9), {0.5, 0.0}, {-0.3, 0.0}};
    // Coefficients of the product of (1 - p z^-1), with poly[i] belonging to z^-i and poly[0]
    // staying 1.
    std::vector<std::complex<double>> poly{1.0};
    for (const auto& p : roots)
    {
        poly.push_back(0.0);
        // Runs from the top down so that poly[i - 1] is still the value before this root. Roots
        // 0.5 and -0.3 take {1} to {1, -0.5} and then to {1, -0.2, -0.15}.
        for (size_t i = poly.size() - 1; i > 0; --i)
            poly[i] -= p * poly[i - 1];
    }
    std::vector<double> a;
    // The roots are real or in conjugate pairs, so the imaginary parts cancel up to rounding and
    // can be dropped.
    for (const auto& c : poly)
        a.push_back(c.real());
    const BodyFilter filter = BodyFilterFit::FromDenominator(a);
    ASSERT_EQ(filter.poles.size(), 6u);
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_NEAR(filter.denominator[i], a[i], 1e-9);
    // 1 / A(z) has a numerator of lower degree than its denominator, so its partial fractions
    // leave no constant term.
    EXPECT_EQ(filter.directGain, 0.0);

    std::vector<double> impulse(64, 0.0);
    impulse[0] = 1.0;
    BonkelFile file;
    for (size_t i = 0; i < filter.poles.size(); ++i)
    {
        // The file keeps poles and residues in single precision, which is why the impulse
        // responses are compared to 1e-5 while the all-double checks use 1e-9.
        file.poles.emplace_back(filter.poles[i]);
        file.residues.emplace_back(filter.residues[i]);
    }
    const std::vector<double> h = ReferenceRenderer::ApplyBodyFilter(file, impulse);
    // The reference is the plain recursion: the impulse minus a[i] times earlier outputs. The test
    // i <= n keeps it from reading before the first sample.
    std::vector<double> want(64, 0.0);
    for (size_t n = 0; n < 64; ++n)
    {
        double v = n == 0 ? 1.0 : 0.0;
        for (size_t i = 1; i < a.size() && i <= n; ++i)
            v -= a[i] * want[n - i];
        want[n] = v;
    }
    for (size_t n = 0; n < 64; ++n)
        EXPECT_NEAR(h[n], want[n], 1e-5) << n;
    // Whitening undoes the filter.
    const std::vector<double> back = BodyFilterFit::Whiten(filter.denominator, want);
    for (size_t n = 0; n < 64; ++n)
        EXPECT_NEAR(back[n], impulse[n], 1e-9);
}

TEST(BodyFilterFit, PolesOutsideTheCircleAreMovedInside)
{
    // (1 - 1.2 z^-1)(1 - 0.5 z^-1): the pole at 1.2 is pulled inside.
    const BodyFilter filter = BodyFilterFit::FromDenominator({1.0, -1.7, 0.6});
    ASSERT_EQ(filter.poles.size(), 2u);
    // Only the radius is bounded here, not where the moved pole lands; the 1e-12 leaves room for
    // rounding.
    for (const auto& p : filter.poles)
        EXPECT_LE(std::abs(p), BodyFilterFit::kMaxPoleRadius + 1e-12);
}

TEST(EnvelopeSimplifier, KeepsAnExponentialWithinToleranceInFewCorners)
{
    // 2001 points 10 apart, up to time 20000, falling to exp(-10) = 4.5e-5 at the end.
    std::vector<bonkel::EnvelopePoint> points;
    for (int i = 0; i <= 2000; ++i)
        points.push_back({double(i) * 10.0, std::exp(-double(i) / 200.0)});
    const auto simple = bonkel::EnvelopeSimplifier::Simplify(points, 0.25, 1e-4, 100);
    EXPECT_LE(simple.size(), 100u);
    // A curve that bends throughout can't be followed by a handful of straight lines, so very few
    // corners would mean the tolerance was ignored.
    EXPECT_GT(simple.size(), 5u);
    EXPECT_EQ(simple.front().time, 0.0);
    EXPECT_EQ(simple.back().time, points.back().time);
    // With a tolerance 250 times finer, the limit of 12 decides the count, and the result must use
    // all of it.
    const auto tight = bonkel::EnvelopeSimplifier::Simplify(points, 0.001, 1e-4, 12);
    EXPECT_EQ(tight.size(), 12u);  // capped
}

// A recording that must be refused; message is a fragment looked for in the error text, so the
// rest of the wording may change.
struct RefusedCase
{
    const char* name;
    std::vector<float> samples;
    const char* message;
};

TEST(Analyzer, RefusesRecordingsWithoutAnAnalysableHit)
{
    std::mt19937 random(3);
    std::normal_distribution<float> normal(0.0f, 0.01f);
    std::vector<float> noise(48000);
    for (float& v : noise)
        v = normal(random);
    std::vector<float> tooShort(48000, 0.0f);
    // 300 samples of a sine, 6.25 ms at 48 kHz, between stretches of digital silence: a clear
    // onset with too little after it to analyse.
    for (size_t n = 1000; n < 1300; ++n)
        tooShort[n] = 0.5f * std::sin(0.1f * float(n));
    const RefusedCase cases[] = {
        {"silence", std::vector<float>(48000, 0.0f), "no hit"},
        {"noise", noise, "no hit"},
        {"blip", tooShort, "too short"},
        {"empty", {}, "empty"},
    };
    for (const RefusedCase& c : cases)
    {
        Recording recording;
        recording.sampleRate = 48000.0;
        recording.channels = 1;
        recording.samples = c.samples;
        // Result and error are new for each case, so a message left by an earlier case can't
        // satisfy this one.
        AnalysisResult result;
        std::string error;
        EXPECT_FALSE(Analyzer::Analyze(recording, AnalyzerOptions{}, result, error)) << c.name;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    }
    // This recording is known to be analysable with four modes, so the refusal comes from the
    // options.
    Recording recording = Hit().recording;
    AnalyzerOptions options;
    options.modes = 128;
    AnalysisResult result;
    std::string error;
    EXPECT_FALSE(Analyzer::Analyze(recording, options, result, error));
}

TEST(Analyzer, WarnsAboutClippingAndReadsAnyRateAndChannelCount)
{
    // A clipped stereo recording at 44.1 kHz: mixed to mono, analysed with a
    // warning, the file keeps the recording's rate.
    const std::string path = ::testing::TempDir() + "analyzer_clipped.wav";
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(out, nullptr);
    std::vector<float> frames(2 * 22050, 0.0f);
    // The tone starts 10 ms in and would peak near 1.5. Its envelope stays above 1 for 4000 *
    // ln(1.5), about 1600 samples, so many peaks are clipped.
    for (size_t n = 441; n < 22050; ++n)
    {
        const float v = 1.5f * std::exp(-float(n - 441) / 4000.0f) * std::sin(2.0f * float(M_PI) * 660.0f * float(n) / 44100.0f);
        // Both channels carry the same samples, so mixing to mono leaves the tone unchanged.
        frames[2 * n] = std::clamp(v, -1.0f, 1.0f);
        frames[2 * n + 1] = std::clamp(v, -1.0f, 1.0f);
    }
    sf_writef_float(out, frames.data(), 22050);
    // Has to be closed before the file is read back, so that the data and the header are complete
    // on disk.
    sf_close(out);

    Recording recording;
    std::string error;
    ASSERT_TRUE(bonkel::RecordingIo::Read(path, recording, error)) << error;
    EXPECT_EQ(recording.channels, 2);
    // One value per frame after the mix to mono, while channels still tells what the file had.
    EXPECT_EQ(recording.samples.size(), 22050u);
    EXPECT_GT(recording.clippedSamples, 0u);
    AnalyzerOptions options;
    // One mode more than the signal has; the 660 Hz tone must still come first in the file, within
    // 0.5 %.
    options.modes = 2;
    options.sections = 4;
    AnalysisResult result;
    ASSERT_TRUE(Analyzer::Analyze(recording, options, result, error)) << error;
    ASSERT_EQ(result.warnings.size(), 1u);
    EXPECT_NE(result.warnings[0].find("clipped"), std::string::npos);
    EXPECT_EQ(result.file.sampleRate, 44100.0f);
    ASSERT_FALSE(result.file.modes.empty());
    EXPECT_NEAR(result.file.modes[0].baseFrequency, 660.0f, 3.3f);
    std::remove(path.c_str());

    // Unreadable and empty files.
    EXPECT_FALSE(bonkel::RecordingIo::Read(::testing::TempDir() + "no_such_recording.wav", recording, error));
    EXPECT_NE(error.find("cannot read"), std::string::npos);
    const std::string emptyPath = ::testing::TempDir() + "analyzer_empty.wav";
    // Opened and closed with no frames written, which leaves a valid header without audio: a
    // different refusal from the file that can't be opened.
    out = sf_open(emptyPath.c_str(), SFM_WRITE, &info);
    ASSERT_NE(out, nullptr);
    sf_close(out);
    EXPECT_FALSE(bonkel::RecordingIo::Read(emptyPath, recording, error));
    EXPECT_NE(error.find("empty"), std::string::npos) << error;
    std::remove(emptyPath.c_str());
}
TEST(SonogramPlot, WritesThePanelsOrFailsWithoutAPartialFile)
{
    if (!bonkel::SonogramPlot::Available())
        GTEST_SKIP() << "built without cairo";
    std::vector<float> tone(24000);
    for (size_t n = 0; n < tone.size(); ++n)
        tone[n] = 0.5f * std::exp(-float(n) / 6000.0f) * std::sin(2.0f * float(M_PI) * 1000.0f * float(n) / 48000.0f);
    const std::string path = ::testing::TempDir() + "analyzer_plot.png";
    std::string error;
    ASSERT_TRUE(bonkel::SonogramPlot::Write(path, tone, tone, tone, 48000.0, 0, tone.size(), {1000.0}, error)) << error;
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 33 bytes are the 8-byte PNG signature and the whole IHDR chunk, so the fixed offsets read
    // below are in range.
    ASSERT_GT(bytes.size(), 33u);
    EXPECT_EQ(std::string(bytes.begin() + 1, bytes.begin() + 4), "PNG");
    EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16), "IHDR");
    // PNG stores numbers with the high byte first; in IHDR the width is at byte 16 and the height
    // at byte 20. The casts come before the shifts so that a high byte can't overflow a signed
    // int.
    const auto be32 = [&](size_t at) {
        return (uint32_t(bytes[at]) << 24) | (uint32_t(bytes[at + 1]) << 16) | (uint32_t(bytes[at + 2]) << 8) | bytes[at + 3];
    };
    EXPECT_GT(be32(16), 3 * be32(20));  // three panels side by side: recording, resynthesis, modes alone
    std::remove(path.c_str());

    // The folder doesn't exist, so the write has to fail and must leave neither the plot nor its
    // .part file behind.
    const std::string missing = ::testing::TempDir() + "no_such_folder/plot.png";
    EXPECT_FALSE(bonkel::SonogramPlot::Write(missing, tone, tone, tone, 48000.0, 0, tone.size(), {}, error));
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
    EXPECT_FALSE(std::ifstream(missing + ".part").good());
}
}  // namespace
