// Log-spectral distance over the loud bins, octave-band T30, dB-envelope correlation and peak
// ratio, for the resynthesis and for a shaped-noise baseline.
#include "QualityReport.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>

#include "Statistics.h"
#include "RealFft.h"
#include "Resampler.h"

namespace bonkel
{
namespace
{
// Mean squares over `window` samples every `hop` from `begin`.
std::vector<double> MeanSquares(const std::vector<float>& x, size_t begin, size_t window, size_t hop)
{
    std::vector<double> out;
    for (size_t at = begin; at < x.size(); at += hop)
    {
        const size_t stop = std::min(x.size(), at + window);
        double sum = 0.0;
        for (size_t i = at; i < stop; ++i)
            sum += double(x[i]) * double(x[i]);
        // Divides by the full window even when the last frame is cut short, as if zeros followed
        // the signal.
        out.push_back(sum / double(window));
    }
    return out;
}

double ToDb(double power)
{
    // The floor of 1e-30 keeps the logarithm of silence finite, at -300 dB.
    return 10.0 * std::log10(std::max(power, 1e-30));
}

// Second-order filter section. The coefficients are already divided by a0, so Apply needs no
// further scaling.
struct Biquad
{
    double b0, b1, b2, a1, a2;

    // `f` is the corner in Hz at the fixed 48 kHz rate. For a low-pass at 12000 Hz with q 0.5, c
    // is 0, alpha 1 and a0 2, giving b = 0.25, 0.5, 0.25 and a1 = a2 = 0: gain 1 at 0 Hz. The
    // high-pass turns b1 to -0.5, so the b values sum to 0 there.
    static Biquad Make(double f, double q, bool highPass)
    {
        const double w = 2.0 * M_PI * f / QualityReport::kRate;
        const double c = std::cos(w);
        const double alpha = std::sin(w) / (2.0 * q);
        const double a0 = 1.0 + alpha;
        const double g = highPass ? (1.0 + c) / 2.0 : (1.0 - c) / 2.0;
        return {g / a0, (highPass ? -2.0 : 2.0) * g / a0, g / a0, -2.0 * c / a0, (1.0 - alpha) / a0};
    }

    void Apply(std::vector<double>& x) const
    {
        // The history starts at zero on each call, so filtering one signal leaves nothing behind
        // for the next.
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (double& v : x)
        {
            const double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            // The older values move first, and the input is kept in x1 before `v` is overwritten
            // with the output.
            x2 = x1;
            x1 = v;
            y2 = y1;
            y1 = y;
            v = y;
        }
    }
};

// Energy decay curve (backward integration) of x[begin, end) in dB under
// its start; the two times (samples from begin) where it crosses -5 and
// -35 dB give T30. 0 when the signal holds no energy there.
double T30(const std::vector<float>& x, size_t begin, size_t end)
{
    end = std::min(end, x.size());
    if (begin >= end)
        return 0.0;
    std::vector<double> edc(end - begin);
    double sum = 0.0;
    // The decrement sits in the test so that the unsigned index can reach 0 without wrapping.
    // Summing from the end makes edc[j] the energy still to come at j.
    for (size_t i = end; i-- > begin;)
    {
        sum += double(x[i]) * double(x[i]);
        edc[i - begin] = sum;
    }
    if (!(sum > 1e-30))
        return 0.0;
    // The curve never rises, so the first entry at or under the level is the crossing. If none
    // falls that low, the index stops at the curve's length.
    size_t t5 = 0;
    while (t5 < edc.size() && edc[t5] > sum * std::pow(10.0, -0.5))
        ++t5;
    size_t t35 = t5;
    while (t35 < edc.size() && edc[t35] > sum * std::pow(10.0, -3.5))
        ++t35;
    // A 30 dB fall is doubled to give the time for 60 dB: crossings at 2400 and 26400 are 24000
    // samples or 0.5 s apart, so the result is 1.0 s.
    return 2.0 * double(t35 - t5) / QualityReport::kRate;
}
}  // namespace

std::vector<float> QualityReport::OctaveBand(const std::vector<float>& signal, double centreHz)
{
    std::vector<double> x(signal.begin(), signal.end());
    // The Q values of the two sections that in cascade form a 4th-order Butterworth filter; one
    // section alone, or equal Qs, would give another slope around the corner.
    const double q[2] = {0.54119610, 1.30656296};
    for (double qk : q)
        Biquad::Make(centreHz / std::sqrt(2.0), qk, true).Apply(x);
    // The low-pass is left out when its corner comes too near half the sample rate. The limit is
    // 22560 Hz: the 16 kHz band, with its corner at about 22627 Hz, gets only the high-pass, while
    // the 8 kHz band at about 11314 Hz gets both.
    if (centreHz * std::sqrt(2.0) < 0.47 * kRate)
        for (double qk : q)
            Biquad::Make(centreHz * std::sqrt(2.0), qk, false).Apply(x);
    return std::vector<float>(x.begin(), x.end());
}

// Keeps the magnitudes of the recording's spectrum and draws new phases, which spreads the energy
// over time, then gives the result back the recording's envelope. The same seed repeats the same
// noise.
std::vector<float> QualityReport::ShapedNoise(const std::vector<float>& recording, size_t onset, unsigned seed)
{
    std::vector<float> out(recording.size(), 0.0f);
    if (onset >= recording.size())
        return out;
    const size_t length = recording.size() - onset;
    // The smallest power of two that holds the segment, at least 2; a length of 5 gives 8, and the
    // rest stays zero.
    size_t size = 2;
    while (size < length)
        size *= 2;
    const RealFft fft(size, true);
    std::vector<float> segment(size, 0.0f);
    std::copy(recording.begin() + long(onset), recording.end(), segment.begin());
    std::vector<std::complex<float>> spectrum = fft.Forward(segment);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> phase(0.0, 2.0 * M_PI);
    for (std::complex<float>& bin : spectrum)
        bin = std::polar(std::abs(bin), float(phase(random)));
    const std::vector<float> noise = fft.Inverse(spectrum);

    // Give the noise the recording's 10 ms RMS envelope: a gain per 5 ms
    // step, interpolated between step centres.
    const size_t window = 480, hop = 240;
    std::vector<float> shaped(noise.begin(), noise.begin() + long(length));
    std::vector<float> original(recording.begin() + long(onset), recording.end());
    const std::vector<double> want = MeanSquares(original, 0, window, hop);
    const std::vector<double> have = MeanSquares(shaped, 0, window, hop);
    std::vector<double> gain(want.size());
    // A ratio of the two envelopes, so a constant scale in the inverse transform cancels out.
    // Where the noise is silent the gain is 0, which avoids a division by zero.
    for (size_t j = 0; j < gain.size(); ++j)
        gain[j] = have[j] > 1e-30 ? std::sqrt(want[j] / have[j]) : 0.0;
    for (size_t n = 0; n < length; ++n)
    {
        // Position in units of window centres. Sample 480 gives (480 - 240) / 240 = 1, the gain of
        // the window from 240 to 720; sample 360 gives 0.5, halfway between the first two.
        // Clamping holds the first gain before the first centre and the last one after the last.
        const double at = (double(n) - double(window) / 2.0) / double(hop);
        const double clamped = std::clamp(at, 0.0, double(gain.size() - 1));
        const size_t j = size_t(clamped);
        const double frac = clamped - double(j);
        const double g = j + 1 < gain.size() ? gain[j] * (1.0 - frac) + gain[j + 1] * frac : gain[j];
        out[onset + n] = float(g * double(shaped[n]));
    }
    return out;
}

// Works in four independent parts: spectra, envelopes, octave-band decay and peaks. The recording
// alone sets the levels and spans, so different signals measured against it are judged over the
// same frames and bands.
Distance QualityReport::Measure(const std::vector<float>& recording, const std::vector<float>& signal, size_t onset,
                                size_t excitationEnd)
{
    Distance d;
    const size_t n = recording.size();
    // With nothing after the onset the figures keep their defaults. Past this point there is at
    // least one spectral and one envelope frame.
    if (onset >= n)
        return d;
    // Cut or padded with silence to the recording's length, so that the loops below can index both
    // alike.
    std::vector<float> y(n, 0.0f);
    std::copy_n(signal.begin(), std::min(signal.size(), n), y.begin());

    // Log-spectral distance over the loud bins of the loud frames. The first
    // frame is centred on the onset.
    const RealFft fft(kWindow);
    // Signed, because a frame centred on an early onset starts before the recording: onset 100
    // gives -924.
    std::vector<long> starts;
    for (long s = long(onset) - long(kWindow / 2); s + long(kWindow / 2) < long(n); s += long(kHop))
        starts.push_back(s);
    // The first pass keeps the recording's spectra, since the loudest bin and frame must be known
    // before bins and frames can be chosen.
    std::vector<std::vector<float>> rec(starts.size());
    std::vector<double> energy(starts.size(), 0.0);
    double loudestBin = 0.0, loudestFrame = 0.0;
    for (size_t f = 0; f < starts.size(); ++f)
    {
        rec[f] = fft.HannPower(recording.data(), n, starts[f], kWindow);
        for (float p : rec[f])
        {
            energy[f] += double(p);
            loudestBin = std::max(loudestBin, double(p));
        }
        loudestFrame = std::max(loudestFrame, energy[f]);
    }
    const double range = std::pow(10.0, -kDynamicRangeDb / 10.0);
    const double line = std::max(loudestBin * range, 1e-30);
    std::vector<double> all, span, rest;
    for (size_t f = 0; f < starts.size(); ++f)
    {
        // The second test drops all frames of a silent recording, for which 0 >= 0 would pass the
        // first.
        if (!(energy[f] >= loudestFrame * range) || !(loudestFrame > 0.0))
            continue;
        const std::vector<float> syn = fft.HannPower(y.data(), n, starts[f], kWindow);
        double sum = 0.0;
        size_t count = 0;
        for (size_t k = 0; k < syn.size(); ++k)
        {
            const double r = double(rec[f][k]), s = double(syn[k]);
            // A bin is skipped only if both signals are under the line, so sound that the signal
            // adds or lacks still counts. With the line at 1e-6, a recording bin of 1e-2 against
            // silence scores 40 dB.
            if (r < line && s < line)
                continue;
            const double diff = ToDb(std::max(r, line)) - ToDb(std::max(s, line));
            sum += diff * diff;
            ++count;
        }
        if (count == 0)
            continue;
        const double distance = std::sqrt(sum / double(count));
        all.push_back(distance);
        (starts[f] + long(kWindow / 2) < long(excitationEnd) ? span : rest).push_back(distance);
    }
    d.logSpectralDistanceDb = Median(all);
    d.excitationSpanDb = Median(span);
    d.restDb = Median(rest);
    d.frames = all.size();
    d.excitationFrames = span.size();

    // dB envelopes over the first 60 dB of decay: from the onset until the
    // recording has fallen 60 dB under its peak or into its noise.
    const std::vector<double> a = MeanSquares(recording, onset, 480, 240);
    const std::vector<double> b = MeanSquares(y, onset, 480, 240);
    if (!a.empty())
    {
        const size_t peakAt = size_t(std::max_element(a.begin(), a.end()) - a.begin());
        const double peakDb = ToDb(a[peakAt]);
        const double noiseDb = ToDb(Percentile(std::vector<double>(a.begin() + long(peakAt), a.end()), 0.1));
        const double floorDb = peakDb - kDynamicRangeDb;
        // The higher of the two limits wins. With the peak at -10 dB and the noise at -50 dB they
        // are -70 and -44, so the comparison stops at -44.
        const double stopDb = std::max(floorDb, noiseDb + 6.0);
        size_t last = peakAt;
        // Stops at the first frame under the limit, so a later sound after a gap is not included.
        while (last + 1 < a.size() && ToDb(a[last + 1]) >= stopDb)
            ++last;
        double ma = 0, mb = 0;
        std::vector<double> da, db;
        for (size_t i = 0; i <= last; ++i)
        {
            da.push_back(std::max(ToDb(a[i]), floorDb));
            db.push_back(std::max(ToDb(b[i]), floorDb));
            ma += da.back();
            mb += db.back();
        }
        ma /= double(da.size());
        mb /= double(db.size());
        double sab = 0, saa = 0, sbb = 0;
        for (size_t i = 0; i < da.size(); ++i)
        {
            sab += (da[i] - ma) * (db[i] - mb);
            saa += (da[i] - ma) * (da[i] - ma);
            sbb += (db[i] - mb) * (db[i] - mb);
        }
        // A flat envelope, or a single frame, has no variance and gets 0 instead of a division by
        // zero.
        d.envelopeCorrelation = saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0.0;
    }

    // Octave-band T30 (63 Hz to 16 kHz) over the bands that hold energy and
    // whose 10 ms envelope falls at least 35 dB before it meets the noise;
    // both signals are integrated over the same span.
    std::vector<double> ratios;
    std::vector<std::vector<float>> bandsRec;
    std::vector<double> bandEnergy;
    const double centres[] = {63.0, 125.0, 250.0, 500.0, 1000.0, 2000.0, 4000.0, 8000.0, 16000.0};
    for (double c : centres)
    {
        // Filtered from the first sample, before the onset is applied, so the filter does not
        // start abruptly at the hit.
        bandsRec.push_back(OctaveBand(recording, c));
        double e = 0.0;
        for (size_t i = onset; i < n; ++i)
            e += double(bandsRec.back()[i]) * double(bandsRec.back()[i]);
        bandEnergy.push_back(e);
    }
    const double strongest = *std::max_element(bandEnergy.begin(), bandEnergy.end());
    for (size_t k = 0; k < bandsRec.size(); ++k)
    {
        // Leaves out bands with 40 dB or more less energy than the strongest, and all bands when
        // there is no energy.
        if (!(bandEnergy[k] > 1e-4 * strongest) || !(strongest > 0.0))
            continue;
        const std::vector<double> env = MeanSquares(bandsRec[k], onset, 480, 240);
        const size_t peakAt = size_t(std::max_element(env.begin(), env.end()) - env.begin());
        const double peakDb = ToDb(env[peakAt]);
        const double noiseDb = ToDb(Percentile(std::vector<double>(env.begin() + long(peakAt), env.end()), 0.1));
        // With a peak at -20 dB and noise at -70 the threshold is -65, a fall of 45 dB, and the
        // band is measured. Noise at -50 leaves only 25 dB, and the band is skipped.
        const double thresholdDb = std::max(noiseDb + 5.0, peakDb - 90.0);
        if (peakDb - thresholdDb < 35.0)
            continue;
        size_t last = peakAt;
        // Unlike the envelope span above, this takes the last frame over the threshold, even after
        // quieter ones.
        for (size_t i = peakAt; i < env.size(); ++i)
            if (ToDb(env[i]) > thresholdDb)
                last = i;
        // Frame `last` starts 240 * last samples after the onset and covers 480, so the span ends
        // with that frame.
        const size_t end = std::min(n, onset + last * 240 + 480);
        const double tRec = T30(bandsRec[k], onset, end);
        const double tSyn = T30(OctaveBand(y, centres[k]), onset, end);
        // Guards the division below; a band whose curve passes both levels at the same sample has
        // a time of 0.
        if (!(tRec > 0.0))
            continue;
        d.bands.push_back({centres[k], tRec, tSyn});
        ratios.push_back(tSyn / tRec);
    }
    d.t30Ratio = Median(ratios);

    double peakRec = 0.0, peakSyn = 0.0;
    for (size_t i = onset; i < n; ++i)
    {
        peakRec = std::max(peakRec, double(std::fabs(recording[i])));
        peakSyn = std::max(peakSyn, double(std::fabs(y[i])));
    }
    d.peakRatio = peakRec > 0.0 ? peakSyn / peakRec : 0.0;
    return d;
}

QualityFigures QualityReport::Compare(const std::vector<float>& recording, double sampleRate,
                                      const std::vector<float>& resynthesis, size_t onset, size_t excitationEnd)
{
    QualityFigures figures;
    // Only the recording is converted, since the resynthesis is already at 48 kHz. The positions
    // below move with it: onset 4410 at 44100 Hz becomes 4800.
    const std::vector<float> rec48 = sampleRate == kRate ? recording : Resampler(sampleRate, kRate).Process(recording);
    const size_t onset48 = size_t(std::lround(double(onset) * kRate / sampleRate));
    const size_t excitationEnd48 = size_t(std::lround(double(excitationEnd) * kRate / sampleRate));
    figures.resynthesis = Measure(rec48, resynthesis, onset48, excitationEnd48);
    figures.baseline = Measure(rec48, ShapedNoise(rec48, onset48), onset48, excitationEnd48);
    figures.overshoot = figures.resynthesis.peakRatio > kOvershoot;

    double difference = 0.0, energy = 0.0;
    for (size_t i = onset48; i < rec48.size(); ++i)
    {
        // A resynthesis that ends early counts as silence from there on, and one that runs longer
        // is not looked at past the recording's end.
        const double y = i < resynthesis.size() ? double(resynthesis[i]) : 0.0;
        difference += (y - double(rec48[i])) * (y - double(rec48[i]));
        energy += double(rec48[i]) * double(rec48[i]);
    }
    // 0 dB means the difference is as strong as the recording, which is what silence scores. A
    // copy at half amplitude leaves a quarter of the energy, about -6 dB. The floors keep the
    // result finite.
    figures.differenceEnergyDb = 10.0 * std::log10(std::max(difference, 1e-30) / std::max(energy, 1e-30));
    return figures;
}
double QualityReport::SoundSeconds(const std::vector<float>& recording, double sampleRate, size_t onset,
                                   double noiseRms)
{
    const size_t frame = std::max<size_t>(1, size_t(0.010 * sampleRate));
    std::vector<double> rms;
    // Takes whole frames only, without overlap; a remainder shorter than 10 ms is dropped.
    for (size_t begin = onset; begin + frame <= recording.size(); begin += frame)
    {
        double sum = 0.0;
        for (size_t n = begin; n < begin + frame; ++n)
            sum += double(recording[n]) * recording[n];
        rms.push_back(std::sqrt(sum / double(frame)));
    }
    const double peak = rms.empty() ? 0.0 : *std::max_element(rms.begin(), rms.end());
    size_t last = 0;
    // `last` counts frames up to and including the last loud one, so it stays 0 if none passes. At
    // 48000 Hz, index 99 gives 100 frames of 480 samples, or 1.0 s.
    for (size_t i = 0; i < rms.size(); ++i)
        if (rms[i] >= peak * 1e-3 && rms[i] >= 2.0 * noiseRms)
            last = i + 1;
    return double(last * frame) / sampleRate;
}
}  // namespace bonkel
