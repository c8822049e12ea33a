// The file-rate excitation that the plug-in's linear interpolation takes back to 48 kHz:
// how closely it reproduces the wanted excitation, band by band.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>
#include <tuple>

#include "BodyFilterFit.h"
#include "ExcitationFit.h"
#include "RealFft.h"
#include "ReferenceRenderer.h"
#include "Resampler.h"

namespace
{
// Energy of `signal` in [lowHz, highHz) over the first `length` samples
// at 48 kHz (one rectangular frame, zero-padded to a power of two).
double BandEnergy(const std::vector<double>& signal, size_t length, double lowHz, double highHz)
{
    size_t size = 1;
    while (size < length)
        size *= 2;
    std::vector<float> frame(size, 0.0f);
    for (size_t i = 0; i < length && i < signal.size(); ++i)
        frame[i] = float(signal[i]);
    const std::vector<std::complex<float>> x = bonkel::RealFft(size).Forward(frame);
    double sum = 0.0;
    for (size_t k = 0; k < x.size(); ++k)
    {
        const double hz = double(k) * 48000.0 / double(size);
        if (hz >= lowHz && hz < highHz)
            sum += std::norm(x[k]);
    }
    return sum;
}

struct Fixture
{
    std::vector<double> target;  // at 48 kHz
    bonkel::BonkelFile file;     // the fitted excitation at the file's rate
    std::vector<double> played;  // what the interpolation makes of it
};

// White noise at the file's rate, taken to 48 kHz band-limited, starting
// in full voice at the first sample (as a hit at the very start of a
// recording does), fitted back.
Fixture Fit(float rate, double seconds, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0.0, 0.1);
    std::vector<double> atRate(size_t(seconds * rate));
    for (double& v : atRate)
        v = normal(random);
    Fixture f;
    f.target = bonkel::Resampler(rate, 48000.0).Process(atRate);
    f.file.sampleRate = rate;
    f.file.excitation = bonkel::ExcitationFit::ToFileRate(f.target, atRate.size(), rate);
    f.played = bonkel::ReferenceRenderer::ResampleExcitation(f.file);
    return f;
}

// Below the file's Nyquist frequency the interpolated fit reproduces the
// target closely in every band, the top octave included: an error there
// passes the body filter at full gain and lifts the attack's peak.
TEST(ExcitationFit, ReproducesEveryBandBelowTheFilesNyquist)
{
    const struct
    {
        float rate;
        double seconds;
        double topHz;  // highest band checked
    } cases[] = {{44100.0f, 0.3, 20000.0}, {32000.0f, 0.2, 14000.0}, {22050.0f, 0.5, 10000.0}, {44100.0f, 1.0, 20000.0}};
    for (const auto& c : cases)
    {
        const Fixture f = Fit(c.rate, c.seconds, 7);
        const size_t length = std::min(f.target.size(), f.played.size());
        ASSERT_GT(length, size_t(0.9 * c.seconds * 48000.0));
        std::vector<double> error(length);
        for (size_t i = 0; i < length; ++i)
            error[i] = f.played[i] - f.target[i];
        for (double low = 0.0; low < c.topHz; low += 2000.0)
        {
            const double high = std::min(low + 2000.0, c.topHz);
            const double wanted = BandEnergy(f.target, length, low, high);
            ASSERT_GT(wanted, 0.0);
            const double db = 10.0 * std::log10(BandEnergy(error, length, low, high) / wanted + 1e-30);
            EXPECT_LT(db, -30.0) << c.rate << " Hz file, " << low << ".." << high << " Hz";
        }
    }
}

// A body that rings low: its whitening filter lifts the top of the
// spectrum by tens of dB, so the whitened excitation of a recording at
// 44.1 kHz is ruled, from its first sample, by what the resampler left
// between 22 and 24 kHz, which the file cannot play and the body does not
// pass. Fitted against the error after the body, the excitation plays the
// recording's residual back, attack included; fitted against the plain
// excitation error (the baseline beside it), the start of that component
// leaves an error the body rings with.
TEST(ExcitationFit, AgainstTheBodyTheOutputMatchesWhereTheBodyRings)
{
    const float rate = 44100.0f;
    // A drum ringing at 100 and 190 Hz over a faint click, in full voice
    // from the first sample; its body is fitted as the analyzer fits one.
    std::mt19937 random(5);
    std::normal_distribution<double> normal(0.0, 0.03);
    std::vector<double> atRate(size_t(0.3 * rate));
    for (size_t i = 0; i < atRate.size(); ++i)
    {
        const double t = double(i) / rate;
        atRate[i] = std::exp(-t / 0.15) * (0.5 * std::sin(2.0 * M_PI * 100.0 * t + 1.0) +
                                           0.3 * std::sin(2.0 * M_PI * 190.0 * t + 2.0)) +
                    normal(random) * std::exp(-t / 0.01);
    }
    const std::vector<double> residual = bonkel::Resampler(rate, 48000.0).Process(atRate);
    const bonkel::BodyFilter body = bonkel::BodyFilterFit::FromDenominator(
        bonkel::BodyFilterFit::Lpc(residual, 48, residual.size() / 2, 32, 48000.0));
    const std::vector<double> target = bonkel::BodyFilterFit::Whiten(body.denominator, residual);

    bonkel::BonkelFile file;
    file.sampleRate = rate;
    const size_t attack = size_t(0.01 * 48000.0);
    auto errorDb = [&](const std::vector<float>& excitation) {
        file.excitation = excitation;
        // The body as 1 / A(z), run directly in double precision.
        std::vector<double> out = bonkel::ReferenceRenderer::ResampleExcitation(file);
        for (size_t n = 0; n < out.size(); ++n)
            for (size_t k = 1; k < body.denominator.size() && k <= n; ++k)
                out[n] -= body.denominator[k] * out[n - k];
        double e = 0.0, w = 0.0;
        for (size_t i = 0; i < std::min(out.size(), attack); ++i)
        {
            e += (out[i] - residual[i]) * (out[i] - residual[i]);
            w += residual[i] * residual[i];
        }
        return 10.0 * std::log10(e / w);
    };
    const double plain = errorDb(bonkel::ExcitationFit::ToFileRate(target, atRate.size(), rate));
    const double refined = errorDb(bonkel::ExcitationFit::ToFileRate(target, atRate.size(), rate, body));
    std::printf("error over the first 10 ms: %.1f dB fitted against the body, %.1f dB against the plain "
                "excitation\n",
                refined, plain);
    EXPECT_LT(refined, -10.0);
    EXPECT_LT(refined, plain - 10.0);
}

// At the output rate the target is copied; above it every frequency counts.
TEST(ExcitationFit, CopiesAtTheOutputRateAndFitsAboveIt)
{
    const std::vector<double> target = {0.5, -0.25, 0.125, 1.0};
    const std::vector<float> same = bonkel::ExcitationFit::ToFileRate(target, 4, 48000.0f);
    EXPECT_EQ(same, (std::vector<float>{0.5f, -0.25f, 0.125f, 1.0f}));

    std::mt19937 random(3);
    std::normal_distribution<double> normal(0.0, 0.1);
    std::vector<double> wanted(4800);
    for (double& v : wanted)
        v = normal(random);
    bonkel::BonkelFile file;
    file.sampleRate = 96000.0f;
    file.excitation = bonkel::ExcitationFit::ToFileRate(wanted, 9600, 96000.0f);
    const std::vector<double> played = bonkel::ReferenceRenderer::ResampleExcitation(file);
    double worst = 0.0;
    for (size_t i = 0; i < wanted.size(); ++i)
        worst = std::max(worst, std::fabs(played[i] - wanted[i]));
    EXPECT_LT(worst, 1e-4);
}
}  // namespace

namespace
{
// The error `played - target` below 90 % of the file's Nyquist frequency
// (a Hann-windowed sinc of 61 taps), relative to the target, over the
// output samples [begin, end), in dB.
double LowBandErrorDb(const std::vector<double>& played, const std::vector<double>& target, float rate,
                      size_t begin, size_t end)
{
    const double cutoff = 0.45 * double(rate) / 48000.0;
    constexpr long kHalf = 30;
    std::vector<double> taps(2 * kHalf + 1);
    for (long k = -kHalf; k <= kHalf; ++k)
        taps[size_t(k + kHalf)] = (0.5 + 0.5 * std::cos(M_PI * double(k) / double(kHalf + 1))) *
                                  (k == 0 ? 2.0 * cutoff : std::sin(2.0 * M_PI * cutoff * double(k)) / (M_PI * double(k)));
    const long length = long(std::min(played.size(), target.size()));
    double error = 0.0, wanted = 0.0;
    for (long i = long(begin); i < long(end) && i < length; ++i)
    {
        double e = 0.0;
        for (long k = -kHalf; k <= kHalf; ++k)
            if (i + k >= 0 && i + k < length)
                e += taps[size_t(k + kHalf)] * (played[size_t(i + k)] - target[size_t(i + k)]);
        error += e * e;
        wanted += target[size_t(i)] * target[size_t(i)];
    }
    return 10.0 * std::log10(error / wanted + 1e-30);
}
}  // namespace

// The first samples of the file have fewer neighbours in the solve than the
// rest; the fit must not give up accuracy there: the first millisecond (a
// hit analysed from the recording's first sample starts here in full voice)
// is reproduced as closely as the band test asks of the whole.
TEST(ExcitationFit, ReproducesTheFirstMillisecond)
{
    for (const float rate : {44100.0f, 32000.0f, 22050.0f, 16000.0f})
    {
        std::mt19937 random(7);
        std::normal_distribution<double> normal(0.0, 0.1);
        std::vector<double> atRate(size_t(0.2 * rate));
        for (double& v : atRate)
            v = normal(random);
        const std::vector<double> target = bonkel::Resampler(rate, 48000.0).Process(atRate);
        bonkel::BonkelFile file;
        file.sampleRate = rate;
        file.excitation = bonkel::ExcitationFit::ToFileRate(target, atRate.size(), rate);
        const std::vector<double> played = bonkel::ReferenceRenderer::ResampleExcitation(file);
        EXPECT_LT(LowBandErrorDb(played, target, rate, 0, 48), -40.0) << rate << " Hz";
        EXPECT_LT(LowBandErrorDb(played, target, rate, 48, played.size()), -40.0) << rate << " Hz";
    }
}

// Above the output rate every frequency counts alike: the fit is the plain
// least-squares solution of the interpolation, whose gradient M' (M e - t)
// vanishes at every sample, those at the ends included, for lengths down to
// a single sample.
TEST(ExcitationFit, AboveTheOutputRateReachesTheLeastSquaresOptimum)
{
    const struct
    {
        float rate;
        size_t samples;
    } cases[] = {{96000.0f, 1}, {96000.0f, 2}, {96000.0f, 3}, {96000.0f, 7}, {96000.0f, 600}, {88200.0f, 500},
                 {192000.0f, 900}, {50000.0f, 333}};
    for (const auto& c : cases)
    {
        std::mt19937 random(11);
        std::normal_distribution<double> normal(0.0, 0.1);
        std::vector<double> target(size_t(double(c.samples) * 48000.0 / double(c.rate)) + 2);
        for (double& v : target)
            v = normal(random);
        bonkel::BonkelFile file;
        file.sampleRate = c.rate;
        file.excitation = bonkel::ExcitationFit::ToFileRate(target, c.samples, c.rate);
        ASSERT_EQ(file.excitation.size(), c.samples);
        const std::vector<double> played = bonkel::ReferenceRenderer::ResampleExcitation(file);
        const std::vector<float> positions = bonkel::ReferenceRenderer::ExciterPositions(c.samples, c.rate);
        ASSERT_EQ(played.size(), positions.size());
        std::vector<double> gradient(c.samples, 0.0), scale(c.samples, 0.0);
        for (size_t i = 0; i < positions.size(); ++i)
        {
            const size_t lo = std::min(size_t(std::floor(positions[i])), c.samples - 1);
            const size_t hi = std::min(size_t(std::ceil(positions[i])), c.samples - 1);
            const double frac = double(positions[i]) - std::trunc(double(positions[i]));
            const double error = played[i] - target[i];
            gradient[lo] += (1.0 - frac) * error;
            gradient[hi] += frac * error;
            scale[lo] += (1.0 - frac) * std::fabs(target[i]);
            scale[hi] += frac * std::fabs(target[i]);
        }
        for (size_t a = 0; a < c.samples; ++a)
            EXPECT_LT(std::fabs(gradient[a]), 1e-4 * (scale[a] + 1e-3))
                << c.rate << " Hz, " << c.samples << " samples, sample " << a;
    }
}

// Below the output rate the fit minimises the error low-passed at the
// file's Nyquist frequency (the header's Kaiser-windowed sinc of
// 2 x kWeightHalfTaps + 1 taps) plus kImageWeight of the plain error: the
// gradient of that error vanishes at every sample of long files, whose
// read positions step differently in every power-of-two range of the
// position.
TEST(ExcitationFit, BelowTheOutputRateReachesTheWeightedOptimum)
{
    using bonkel::ExcitationFit;
    const struct
    {
        float rate;
        double seconds;
    } cases[] = {{44100.0f, 2.0}, {32000.0f, 0.7}, {22050.0f, 1.0}, {11025.0f, 1.5}};
    auto besselI0 = [](double x) {
        double sum = 1.0, term = 1.0;
        for (int k = 1; k < 60; ++k)
        {
            term *= (x / (2.0 * k)) * (x / (2.0 * k));
            sum += term;
        }
        return sum;
    };
    for (const auto& c : cases)
    {
        const size_t samples = size_t(c.seconds * double(c.rate));
        std::mt19937 random(13);
        std::normal_distribution<double> normal(0.0, 0.1);
        std::vector<double> target(size_t(c.seconds * 48000.0) + 8);
        for (double& v : target)
            v = normal(random);
        bonkel::BonkelFile file;
        file.sampleRate = c.rate;
        file.excitation = ExcitationFit::ToFileRate(target, samples, c.rate);
        const std::vector<double> played = bonkel::ReferenceRenderer::ResampleExcitation(file);
        const std::vector<float> positions = bonkel::ReferenceRenderer::ExciterPositions(samples, c.rate);
        const long rows = long(played.size());

        const long half = long(ExcitationFit::kWeightHalfTaps);
        const double cutoff = 0.5 * double(c.rate) / 48000.0;
        std::vector<double> taps(size_t(2 * half + 1));
        for (long k = -half; k <= half; ++k)
        {
            const double x = double(k) / double(half);
            taps[size_t(k + half)] = besselI0(ExcitationFit::kKaiserBeta * std::sqrt(1.0 - x * x)) /
                                     besselI0(ExcitationFit::kKaiserBeta) *
                                     (k == 0 ? 2.0 * cutoff : std::sin(2.0 * M_PI * cutoff * double(k)) / (M_PI * double(k)));
        }
        // d/d(played) of (1 - w) |h * error|^2 + w |error|^2, halved: h' h error.
        const size_t count = played.size();
        std::vector<double> error(count), low(count + size_t(2 * half), 0.0), dPlayed(count);
        for (long i = 0; i < rows; ++i)
            error[size_t(i)] = played[size_t(i)] - target[size_t(i)];
        for (long i = 0; i < rows + 2 * half; ++i)
            for (long k = 0; k <= 2 * half; ++k)
                if (i - k >= 0 && i - k < rows)
                    low[size_t(i)] += taps[size_t(k)] * error[size_t(i - k)];
        for (long i = 0; i < rows; ++i)
        {
            double back = 0.0;
            for (long k = 0; k <= 2 * half; ++k)
                back += taps[size_t(k)] * low[size_t(i + k)];
            dPlayed[size_t(i)] = (1.0 - ExcitationFit::kImageWeight) * back + ExcitationFit::kImageWeight * error[size_t(i)];
        }
        std::vector<double> gradient(samples, 0.0);
        for (long i = 0; i < rows; ++i)
        {
            const size_t lo = std::min(size_t(std::floor(positions[size_t(i)])), samples - 1);
            const size_t hi = std::min(size_t(std::ceil(positions[size_t(i)])), samples - 1);
            const double frac = double(positions[size_t(i)]) - std::trunc(double(positions[size_t(i)]));
            gradient[lo] += (1.0 - frac) * dPlayed[size_t(i)];
            gradient[hi] += frac * dPlayed[size_t(i)];
        }
        double worst = 0.0;
        size_t worstAt = 0;
        for (size_t a = 0; a < samples; ++a)
            if (std::fabs(gradient[a]) > worst)
            {
                worst = std::fabs(gradient[a]);
                worstAt = a;
            }
        // A target sample is 0.1 (RMS); a fit off the optimum by a thousandth
        // of that somewhere leaves a gradient of about 1e-4 there.
        EXPECT_LT(worst, 1.5e-6) << c.rate << " Hz, worst at sample " << worstAt << " of " << samples;
    }
}

// Files of a few samples: a constant target, which the interpolation plays
// back exactly from constant samples, is fitted as that constant (the
// error weight cannot tell the ends apart from the middle here).
TEST(ExcitationFit, FitsAConstantInFilesOfAFewSamples)
{
    for (const float rate : {44100.0f, 22050.0f, 8000.0f, 96000.0f})
        for (const size_t samples : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(40)})
        {
            const std::vector<double> target(size_t(double(samples) * 48000.0 / double(rate)) + 2, 0.25);
            bonkel::BonkelFile file;
            file.sampleRate = rate;
            file.excitation = bonkel::ExcitationFit::ToFileRate(target, samples, rate);
            ASSERT_EQ(file.excitation.size(), samples);
            for (const double v : bonkel::ReferenceRenderer::ResampleExcitation(file))
                EXPECT_NEAR(v, 0.25, 1e-3) << rate << " Hz, " << samples << " samples";
        }
}

// A thread keeps the fit's large blocks from one fit to the next: what a
// longer fit at another rate left in them must not reach the next fit,
// which comes out as it does on a thread that has fitted nothing before.
TEST(ExcitationFit, AFitDoesNotDependOnTheFitsBeforeIt)
{
    struct Case
    {
        float rate;
        double seconds;
    };
    const Case order[] = {{44100.0f, 1.0}, {22050.0f, 0.05}, {96000.0f, 0.2}, {32000.0f, 0.02}, {44100.0f, 0.1}};
    // A body ringing at 100 and 190 Hz.
    std::vector<double> ring(4800);
    for (size_t n = 0; n < ring.size(); ++n)
    {
        const double t = double(n) / 48000.0;
        ring[n] = std::exp(-t / 0.05) * (std::sin(2.0 * M_PI * 100.0 * t) + 0.5 * std::sin(2.0 * M_PI * 190.0 * t));
    }
    const bonkel::BodyFilter body = bonkel::BodyFilterFit::FromDenominator(
        bonkel::BodyFilterFit::Lpc(ring, 0, ring.size(), 16, 48000.0));
    auto fit = [&](const Case& c, unsigned seed) {
        std::mt19937 random(seed);
        std::normal_distribution<double> normal(0.0, 0.1);
        std::vector<double> atRate(size_t(c.seconds * c.rate));
        for (double& v : atRate)
            v = normal(random);
        const std::vector<double> target = bonkel::Resampler(c.rate, 48000.0).Process(atRate);
        return std::make_pair(bonkel::ExcitationFit::ToFileRate(target, atRate.size(), c.rate),
                              bonkel::ExcitationFit::ToFileRate(target, atRate.size(), c.rate, body));
    };
    std::vector<std::pair<std::vector<float>, std::vector<float>>> inTurn, alone(std::size(order));
    std::thread([&] {
        for (size_t i = 0; i < std::size(order); ++i)
            inTurn.push_back(fit(order[i], unsigned(i + 1)));
    }).join();
    for (size_t i = 0; i < std::size(order); ++i)
        std::thread([&, i] { alone[i] = fit(order[i], unsigned(i + 1)); }).join();
    for (size_t i = 0; i < std::size(order); ++i)
    {
        EXPECT_FALSE(alone[i].first.empty());
        EXPECT_EQ(inTurn[i].first, alone[i].first) << order[i].rate << " Hz, " << order[i].seconds << " s";
        EXPECT_EQ(inTurn[i].second, alone[i].second) << order[i].rate << " Hz, " << order[i].seconds << " s";
    }
}

namespace
{
// Power of `body`'s sections [first, sections) for white noise, weighted by
// frequency and not: its power centroid in Hz, from the sections' summed
// frequency response on a grid.
double CentroidHz(const bonkel::BodyFilter& body, size_t first)
{
    double power = 0.0, weighted = 0.0;
    for (double hz = 20.0; hz < 24000.0; hz += 20.0)
    {
        const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * hz / 48000.0);
        std::complex<double> h = 0.0;
        for (size_t i = 2 * first; i < body.poles.size(); ++i)
            h += body.residues[i] / (1.0 - body.poles[i] * z1);
        power += std::norm(h);
        weighted += hz * std::norm(h);
    }
    return power > 0.0 ? weighted / power : 0.0;
}
}  // namespace

// The band bank's sections do not cancel one another: all together they
// follow the body's envelope at every band centre, its last quarter (what
// a soft hit keeps) is a low-pass, and an excitation refined against it
// gives the residual back through it, at the output rate too.
TEST(ExcitationFit, TheBandBankFollowsTheBodyAndItsLastSectionsAreLow)
{
    for (const float rate : {44100.0f, 48000.0f})
    {
        std::mt19937 random(9);
        std::normal_distribution<double> normal(0.0, 0.1);
        // Noise through a resonance at 3 kHz: a body to fit.
        std::vector<double> residual(size_t(0.05 * 48000.0));
        double y1 = 0.0, y2 = 0.0;
        const double r = 0.98, w = 2.0 * M_PI * 3000.0 / 48000.0;
        for (double& v : residual)
        {
            v = normal(random) + 2.0 * r * std::cos(w) * y1 - r * r * y2;
            y2 = y1;
            y1 = v;
        }
        residual = bonkel::Resampler(48000.0, rate).Process(residual);
        residual = bonkel::Resampler(rate, 48000.0).Process(residual);
        const bonkel::BodyFilter allPole = bonkel::BodyFilterFit::FromDenominator(
            bonkel::BodyFilterFit::Lpc(residual, 0, residual.size(), 16, 48000.0));
        const size_t sections = 16;
        const bonkel::BodyFilter bank = bonkel::BodyFilterFit::BandBank(allPole, sections, 48000.0);
        ASSERT_EQ(bank.poles.size(), 2 * sections);
        EXPECT_FALSE(bank.exactInverse);

        // Section k, highest band first. From the loudest band of the
        // envelope down, the bank is within 2 dB of |1 / A| at every centre;
        // above it the loud band's upper skirt (one zero, at 0 Hz) fills in,
        // never under the envelope (the excitation, refined against the
        // bank, takes that back).
        std::vector<double> bankDb(sections), envelopeDb(sections);
        for (size_t k = 0; k < sections; ++k)
        {
            const double angle = std::arg(bank.poles[2 * k]);
            const std::complex<double> z1 = std::polar(1.0, -angle);
            std::complex<double> h = 0.0, a = 0.0;
            for (size_t i = 0; i < bank.poles.size(); ++i)
                h += bank.residues[i] / (1.0 - bank.poles[i] * z1);
            for (size_t i = 0; i < allPole.denominator.size(); ++i)
                a += allPole.denominator[i] * std::pow(z1, double(i));
            bankDb[k] = 20.0 * std::log10(std::abs(h));
            envelopeDb[k] = -20.0 * std::log10(std::abs(a));
            if (k > 0)
            {
                EXPECT_LT(angle, std::arg(bank.poles[2 * k - 2])) << "highest band first";
            }
        }
        const size_t loudest = size_t(std::max_element(envelopeDb.begin(), envelopeDb.end()) - envelopeDb.begin());
        EXPECT_GT(std::arg(bank.poles[2 * loudest]) * 48000.0 / (2.0 * M_PI), 2000.0);
        for (size_t k = 0; k < sections; ++k)
        {
            EXPECT_GT(bankDb[k], envelopeDb[k] - 2.0) << "section " << k << " at " << rate;
            if (k >= loudest)
            {
                EXPECT_NEAR(bankDb[k], envelopeDb[k], 2.0) << "section " << k << " at " << rate;
            }
        }
        // The last four of sixteen: bands up to about 160 Hz.
        const double whole = CentroidHz(bank, 0), soft = CentroidHz(bank, sections - 4);
        std::printf("%.0f Hz: power centroid of the bank %.0f Hz, of its last quarter %.0f Hz; of the partial "
                    "fractions' last quarter %.0f Hz\n",
                    rate, whole, soft, CentroidHz(allPole, allPole.poles.size() / 2 - 2));
        EXPECT_LT(soft, 400.0);
        EXPECT_GT(whole, 1000.0);

        // Refined against the bank, the excitation gives the residual back.
        std::vector<double> target = bonkel::BodyFilterFit::Whiten(allPole.denominator, residual);
        const size_t count = size_t(double(residual.size()) * rate / 48000.0);
        bonkel::BonkelFile file;
        file.sampleRate = rate;
        file.excitation =
            bonkel::ExcitationFit::ToFileRate(target, count, rate, bank, &residual, double(residual.size()) / 48000.0);
        const std::vector<double> out = bonkel::ReferenceRenderer::ApplyBodyFilter(
            bank.poles, bank.residues, bank.directGain, bonkel::ReferenceRenderer::ResampleExcitation(file));
        double e = 0.0, s = 0.0;
        for (size_t i = 0; i < std::min(out.size(), residual.size()); ++i)
        {
            e += (out[i] - residual[i]) * (out[i] - residual[i]);
            s += residual[i] * residual[i];
        }
        EXPECT_LT(10.0 * std::log10(e / s), -15.0) << rate;
    }
}
