// Excitation at three quarters of the hit's peak in dB, corrected by a quarter of the mismatch of its level
// and the body's gain; the filter scaled to match.
#include "LevelConvention.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "ReferenceRenderer.h"

namespace bonkel
{
namespace
{
// One biquad of a Butterworth cascade (bilinear transform, prewarped).
struct Biquad
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;

    Biquad(double cornerHz, double q, double rate, bool highPass)
    {
        const double w = 2.0 * M_PI * cornerHz / rate;
        const double alpha = std::sin(w) / (2.0 * q), c = std::cos(w), a0 = 1.0 + alpha;
        b1 = (highPass ? -(1.0 + c) : 1.0 - c) / a0;
        b0 = b2 = (highPass ? 1.0 + c : 1.0 - c) / (2.0 * a0);
        a1 = -2.0 * c / a0;
        a2 = (1.0 - alpha) / a0;
    }

    double Step(double x)
    {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};
}  // namespace

double LevelConvention::BandLevel(const BonkelFile& file, double centreHz)
{
    if (file.excitation.empty() || !(file.sampleRate > 0.0f))
        return 0.0;
    const double rate = file.sampleRate;
    const size_t begin = std::min(file.excitation.size(), size_t(std::max(0.0f, file.onsetTime) * file.sampleRate));
    const size_t end = std::min(file.excitation.size(), begin + std::max<size_t>(1, size_t(kSpanSeconds * rate)));
    const size_t window = std::max<size_t>(1, size_t(kWindowSeconds * rate));
    // Two sections per 4th-order Butterworth edge; an upper edge at or above
    // Nyquist is left open.
    std::vector<Biquad> cascade;
    for (double q : {0.54119610, 1.30656296})
    {
        cascade.emplace_back(centreHz / std::sqrt(2.0), q, rate, true);
        if (centreHz * std::sqrt(2.0) < 0.49 * rate)
            cascade.emplace_back(centreHz * std::sqrt(2.0), q, rate, false);
    }
    std::vector<double> squares;
    squares.reserve(end - begin);
    for (size_t i = 0; i < end; ++i)
    {
        double y = file.excitation[i];
        for (Biquad& b : cascade)
            y = b.Step(y);
        if (i >= begin)
            squares.push_back(y * y);
    }
    // The loudest window: a click counts at its own level, not spread over
    // the span, as a short-ringing body hears it.
    double sum = 0.0, loudest = 0.0;
    for (size_t i = 0; i < squares.size(); ++i)
    {
        sum += squares[i];
        if (i >= window)
            sum -= squares[i - window];
        if (i + 1 >= window || i + 1 == squares.size())
            loudest = std::max(loudest, sum);
    }
    return std::sqrt(std::max(0.0, loudest) / double(window));
}

double LevelConvention::ExcitationLevel(const BonkelFile& file)
{
    double bands[kBandCount];
    size_t count = 0;
    double loudest = 0.0;
    for (size_t b = 0; b < kBandCount; ++b)
    {
        // A band that starts at or above Nyquist does not exist at this rate.
        const double centre = kLowestCentreHz * std::ldexp(1.0, int(b));
        if (!(centre / std::sqrt(2.0) < 0.49 * double(file.sampleRate)))
            break;
        bands[count] = BandLevel(file, centre);
        loudest = std::max(loudest, bands[count++]);
    }
    if (!(loudest > 0.0) || !std::isfinite(loudest))
        return 0.0;
    // Every octave counts alike: a level dominated by the loud top octaves of
    // a click would leave a body that rings low far louder under a white
    // exciter than under its own.
    const double floor = loudest * std::pow(10.0, kBandFloorDb / 20.0);
    double logSum = 0.0;
    for (size_t b = 0; b < count; ++b)
        logSum += std::log(std::max(bands[b], floor));
    return std::exp(logSum / double(count));
}

double LevelConvention::BodyGain(const BonkelFile& file)
{
    const size_t count = std::min(file.poles.size() / 2 * 2, file.residues.size() / 2 * 2);
    std::vector<std::complex<double>> p(count), r(count);
    std::complex<double> residueSum = 0.0;
    for (size_t i = 0; i < count; ++i)
    {
        p[i] = std::complex<double>(file.poles[i]);
        r[i] = std::complex<double>(file.residues[i]);
        if (!(std::abs(p[i]) < 1.0))
            return 0.0;
        residueSum += r[i];
    }
    // h[n] = directGain [n = 0] + sum r p^n: its energy in closed form, the
    // geometric series of every pair of terms.
    const double d = file.directGain;
    double energy = d * d + 2.0 * d * residueSum.real();
    for (size_t i = 0; i < count; ++i)
        for (size_t j = 0; j < count; ++j)
            energy += (r[i] * std::conj(r[j]) / (1.0 - p[i] * std::conj(p[j]))).real();
    return energy > 0.0 && std::isfinite(energy) ? std::sqrt(energy) : 0.0;
}

double LevelConvention::OwnPeak(const BonkelFile& file)
{
    if (!(file.sampleRate > 0.0f))
        return 0.0;
    // The excitation, every envelope and 0.1 s of ring, but no further than
    // kPeakSeconds after the onset: a hit peaks at its attack, and the rest
    // of a long ring would cost the most of the convention's time.
    const double toOutput = ReferenceRenderer::kOutputRate / double(file.sampleRate);
    const size_t whole = size_t(std::max(double(file.excitation.size()), double(file.endTime)) * toOutput) +
                         size_t(0.1 * ReferenceRenderer::kOutputRate);
    const size_t frames =
        std::min(whole, size_t((std::max(0.0f, file.onsetTime) + kPeakSeconds) * ReferenceRenderer::kOutputRate));
    double peak = 0.0;
    for (double v : ReferenceRenderer::Render(file, frames))
        peak = std::max(peak, std::fabs(v));
    return std::isfinite(peak) ? peak : 0.0;
}

double LevelConvention::TargetLevel(const BonkelFile& file)
{
    return TargetLevel(file, ExcitationLevel(file));
}

double LevelConvention::TargetLevel(const BonkelFile& file, double measured)
{
    const double peak = OwnPeak(file);
    if (!(peak > 1e-20))
        return 1.0;
    // A loud hit's excitation drives any body harder than a soft one's: a
    // cross of two hits then plays between their levels, nearer the
    // exciter's, rather than at the resonator's alone.
    const double share = std::pow(peak, kPeakShare);
    // Level x gain misses the own peak where the two measures misjudge how
    // this excitation or this body acts (a click whose energy sits where its
    // body is weak, a sound whose modes carry it): the excitation takes a
    // quarter of the miss and the body the rest, which crossed with other
    // files leaves both nearer to what they do there.
    const double gain = BodyGain(file);
    const double mismatch = measured * gain / peak;
    if (!(mismatch > 1e-20) || !std::isfinite(mismatch))
        return share;
    return share * std::pow(mismatch, kMismatchShare);
}

double LevelConvention::Apply(BonkelFile& file)
{
    const double measured = ExcitationLevel(file);
    if (!(measured > 1e-20) || !std::isfinite(measured))
        return 1.0;
    const double level = measured / TargetLevel(file, measured);
    if (!(level > 1e-20) || !std::isfinite(level))
        return 1.0;
    const float down = float(1.0 / level);
    const float up = float(level);
    for (float& v : file.excitation)
        v *= down;
    for (std::complex<float>& r : file.residues)
        r *= up;
    file.directGain *= up;
    return level;
}
}  // namespace bonkel
