// Mode search, peak picking: prominent STFT peaks after the onset, and whether a frequency is
// a peak of the decay's spectrum at some resolution.
#include "ModeEstimator.h"

#include <algorithm>
#include <cmath>

#include "ModeSearchMath.h"
#include "RealFft.h"

namespace bonkel
{
using namespace modesearch;

bool ModeEstimator::IsSpectralPeak(double frequency) const
{
    const double tolerance = std::max(1.0, 0.005 * frequency);
    // Levels compare as powers; only the interpolation needs them in dB.
    const double sixDb = std::pow(10.0, 0.6);
    std::vector<float> scratch;
    for (size_t index = 0; const DecaySpectrum* s = DecaySpectrumAt(index); ++index)
    {
        const std::vector<float>& power = s->power;
        const long first = std::max(1L, long(std::floor((frequency - tolerance) / s->bin)) - 1);
        const long last = std::min(long(power.size()) - 2, long(std::ceil((frequency + tolerance) / s->bin)) + 1);
        for (long k = first; k <= last; ++k)
        {
            const float c = power[size_t(k)];
            if (!(c >= power[size_t(k - 1)] && c > power[size_t(k + 1)]) || double(c) < s->noisePower * sixDb)
                continue;
            const double l = 10.0 * std::log10(double(power[size_t(k - 1)]));
            const double m = 10.0 * std::log10(double(c));
            const double h = 10.0 * std::log10(double(power[size_t(k + 1)]));
            const double denom = l - 2.0 * m + h;
            const double peak = (double(k) + (denom < 0.0 ? 0.5 * (l - h) / denom : 0.0)) * s->bin;
            if (std::fabs(peak - frequency) > tolerance)
                continue;
            // Stands 6 dB above the median level within +-20 window bins.
            scratch.clear();
            const long step = std::max(1L, long(s->pad) / 2);
            for (long j = k - 20 * long(s->pad); j <= k + 20 * long(s->pad); j += step)
                if (j >= 0 && j < long(power.size()))
                    scratch.push_back(power[size_t(j)]);
            std::nth_element(scratch.begin(), scratch.begin() + long(scratch.size() / 2), scratch.end());
            if (double(c) >= double(scratch[scratch.size() / 2]) * sixDb)
                return true;
        }
    }
    return false;
}

std::vector<double> ModeEstimator::FindPeaks(size_t maxPeaks) const
{
    const size_t window = peakWindow_;
    const size_t pad = 4;
    RealFft fft(window * pad);
    const size_t bins = window * pad / 2 + 1;

    // Mean power over the first second after the onset.
    std::vector<float> signal(x_.begin(), x_.end());
    const size_t stop = std::min(hit_.end, hit_.onset + size_t(rate_));
    std::vector<double> power(bins, 0.0);
    size_t frames = 0;
    for (size_t start = hit_.onset; frames == 0 || start + window <= stop; start += window / 2)
    {
        const std::vector<float> p = fft.HannPower(signal.data(), signal.size(), long(start), window);
        for (size_t i = 0; i < bins; ++i)
            power[i] += p[i];
        ++frames;
    }
    std::vector<double> db(bins);
    for (size_t i = 0; i < bins; ++i)
        db[i] = 10.0 * std::log10(power[i] / double(frames) + 1e-30);
    const double top = *std::max_element(db.begin(), db.end());

    // Local floor: median level over +-12 analysis bins. The levels of the
    // window are kept sorted as it slides, one level out and one in per bin:
    // a selection per bin over the whole window cost more than the
    // transforms on short recordings.
    const long half = long(12 * pad);
    std::vector<double> floor(bins);
    std::vector<double> sorted;
    sorted.reserve(size_t(2 * half + 1));
    long from = 0;  // the sorted levels are those of bins [from, to)
    long to = 0;
    for (long i = 0; i < long(bins); ++i)
    {
        const long a = std::max(0L, i - half);
        const long b = std::min(long(bins) - 1, i + half);
        for (; from < a; ++from)
            sorted.erase(std::lower_bound(sorted.begin(), sorted.end(), db[size_t(from)]));
        for (; to <= b; ++to)
            sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), db[size_t(to)]), db[size_t(to)]);
        floor[size_t(i)] = sorted[sorted.size() / 2];
    }

    struct Peak
    {
        double frequency;
        double level;
    };
    std::vector<Peak> peaks;
    const double binHz = rate_ / double(window * pad);
    const double highest = std::min(0.45 * rate_, 22000.0);
    for (size_t i = 2; i + 2 < bins; ++i)
    {
        const double f = double(i) * binHz;
        if (f < 20.0 || f > highest)
            continue;
        if (!(db[i] > db[i - 1] && db[i] >= db[i + 1] && db[i] > db[i - 2] && db[i] >= db[i + 2]))
            continue;
        if (db[i] - floor[i] < 8.0 || db[i] < top - 70.0)
            continue;
        // Parabolic interpolation of the log spectrum.
        const double a = db[i - 1];
        const double b = db[i];
        const double c = db[i + 1];
        const double denom = a - 2.0 * b + c;
        const double offset = denom < 0.0 ? 0.5 * (a - c) / denom : 0.0;
        peaks.push_back({(double(i) + offset) * binHz, b - 0.25 * (a - c) * offset});
    }
    std::sort(peaks.begin(), peaks.end(), [](const Peak& l, const Peak& r) { return l.level > r.level; });

    // Drop the side lobes of stronger peaks: within six analysis bins a peak
    // must come within 28 dB of the stronger one.
    std::vector<Peak> kept;
    const double analysisBin = rate_ / double(window);
    for (const Peak& p : peaks)
    {
        bool lobe = false;
        for (const Peak& k : kept)
            if (std::fabs(k.frequency - p.frequency) < 6.0 * analysisBin && p.level < k.level - 28.0)
                lobe = true;
        if (!lobe)
            kept.push_back(p);
        if (kept.size() >= maxPeaks)
            break;
    }
    std::vector<double> out;
    for (const Peak& p : kept)
        out.push_back(p.frequency);
    return out;
}
}  // namespace bonkel
