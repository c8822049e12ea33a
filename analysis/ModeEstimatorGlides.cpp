// Mode search, gliding partials: a partial whose pitch moves is followed through short spectra
// and handed from mode to mode along its path, each mode fading in as the one before fades out.
#include "ModeEstimator.h"

#include <algorithm>
#include <cmath>

#include "GlideFrame.h"
#include "ModeSearchMath.h"
#include "RealFft.h"

namespace bonkel
{
using namespace modesearch;

std::vector<ModeTrack> ModeEstimator::FollowGlide(double frequency) const
{
    // Frames of about eight periods (at most 100 ms, at least 30 ms) every
    // 10 ms from the onset, zero-padded 4 times (to a fast transform size;
    // the next power of two would be up to twice as long): the partial moves
    // little within a frame and stands apart from its neighbours. A frame's
    // spectrum is made only near the partial, where the path looks.
    const size_t window =
        std::min(hit_.end - hit_.onset, size_t(std::clamp(8.0 / frequency, 0.03, 0.1) * rate_)) & ~size_t(1);
    if (window < 64)
        return {};
    const size_t hop = std::max<size_t>(1, size_t(0.010 * rate_));
    const RealFft fft(4 * RealFft::FastSizeAtLeast(window));
    const double binHz = rate_ / double(fft.Size());
    std::vector<float> signal(x_.begin() + long(hit_.onset), x_.begin() + long(hit_.end));
    double windowSum = 0.0;
    double windowSquares = 0.0;
    for (size_t i = 0; i < window; ++i)
    {
        const double w = 0.5 - 0.5 * std::cos(kTwoPi * (double(i) + 0.5) / double(window));
        windowSum += w;
        windowSquares += w * w;
    }
    const double noise = hit_.noiseRms * 2.0 * std::sqrt(windowSquares) / windowSum;

    // The path: in the loudest frame (of the first 300 ms) the strongest
    // peak within 15 % of the rejected frequency, then frame by frame the
    // strongest peak near the last one, forwards and backwards.
    struct Point
    {
        double time;       // file samples, frame centre
        double frequency;  // Hz
        double amplitude;
    };
    const size_t frames = signal.size() >= window ? (signal.size() - window) / hop + 1 : 0;
    if (frames < 4)
        return {};
    const long bins = long(fft.Size() / 2 + 1);
    auto peakNear = [&](GlideFrame& frame, double centre, double reach, Point& p) {
        const long lo = std::max(2L, long(std::floor((centre - reach) / binHz)));
        const long hi = std::min(bins - 3, long(std::ceil((centre + reach) / binHz)));
        if (lo > hi)
            return false;
        const std::vector<float>& power = frame.Power(lo - 1, hi + 1);
        long best = -1;
        for (long k = lo; k <= hi; ++k)
            if (power[size_t(k)] >= power[size_t(k - 1)] && power[size_t(k)] > power[size_t(k + 1)] &&
                (best < 0 || power[size_t(k)] > power[size_t(best)]))
                best = k;
        if (best < 0)
            return false;
        const double a = 10.0 * std::log10(double(power[size_t(best - 1)]) + 1e-30);
        const double b = 10.0 * std::log10(double(power[size_t(best)]) + 1e-30);
        const double c = 10.0 * std::log10(double(power[size_t(best + 1)]) + 1e-30);
        const double denom = a - 2.0 * b + c;
        const double offset = denom < 0.0 ? 0.5 * (a - c) / denom : 0.0;
        p.frequency = (double(best) + offset) * binHz;
        p.amplitude = std::sqrt(std::pow(10.0, 0.1 * (b - 0.25 * (a - c) * offset)));
        return true;
    };
    std::vector<GlideFrame> spectra;
    size_t loudest = 0;
    double loudestAmplitude = 0.0;
    for (size_t m = 0; m < frames; ++m)
    {
        spectra.emplace_back(fft, signal, long(m * hop), window);
        Point p{};
        if (peakNear(spectra[m], frequency, 0.15 * frequency, p) && p.amplitude > loudestAmplitude)
        {
            loudestAmplitude = p.amplitude;
            loudest = m;
        }
        // The loudest frame comes early in a hit: within its first 300 ms.
        if (m * hop > size_t(0.3 * rate_) && loudestAmplitude > 0.0)
            break;
    }
    if (!(loudestAmplitude > 3.0 * noise))
        return {};
    // Each step may move 3 % of the frequency or two bins.
    const double reach = std::max(0.03 * frequency, 2.0 * binHz);
    std::vector<Point> path;
    Point start{};
    peakNear(spectra[loudest], frequency, 0.15 * frequency, start);
    start.time = double(hit_.onset + loudest * hop) + 0.5 * double(window);
    for (long m = long(loudest) - 1; m >= 0; --m)
    {
        const double from = path.empty() ? start.frequency : path.back().frequency;
        Point p{};
        if (!peakNear(spectra[size_t(m)], from, reach, p))
            break;
        p.time = double(hit_.onset + size_t(m) * hop) + 0.5 * double(window);
        path.push_back(p);
    }
    std::reverse(path.begin(), path.end());
    path.push_back(start);
    const double floor = std::max(3.0 * noise, loudestAmplitude * 0.01);
    for (size_t m = loudest + 1;; ++m)
    {
        if (m >= spectra.size())
        {
            if (m >= frames)
                break;
            spectra.emplace_back(fft, signal, long(m * hop), window);
        }
        Point p{};
        if (!peakNear(spectra[m], path.back().frequency, reach, p) || p.amplitude < floor)
            break;
        p.time = double(hit_.onset + m * hop) + 0.5 * double(window);
        path.push_back(p);
        spectra[m].Release();
    }
    if (path.size() < 4)
        return {};

    // Smooth the frequencies (median of five) and measure the glide over the
    // part within 20 dB of the loudest frame.
    std::vector<double> smooth(path.size());
    for (size_t m = 0; m < path.size(); ++m)
    {
        std::vector<double> around;
        for (size_t j = m >= 2 ? m - 2 : 0; j < std::min(path.size(), m + 3); ++j)
            around.push_back(path[j].frequency);
        std::nth_element(around.begin(), around.begin() + long(around.size() / 2), around.end());
        smooth[m] = around[around.size() / 2];
    }
    size_t first = path.size();
    size_t last = 0;
    for (size_t m = 0; m < path.size(); ++m)
        if (path[m].amplitude >= loudestAmplitude * 0.1)
        {
            first = std::min(first, m);
            last = m;
        }
    if (first >= path.size() || last <= first)
        return {};
    const double from = smooth[first];
    const double to = smooth[last];
    const double drift = std::fabs(to - from);
    // A steady partial wanders by a fraction of a hertz; a glide moves on.
    if (drift < std::max(2.5, 0.02 * frequency))
        return {};

    // Modes at evenly spaced frequencies from the start of the glide to its
    // end, each centred where the path passes its frequency; between two
    // centres the amplitude is handed over linearly, in phase at the centres.
    const size_t count = std::clamp<size_t>(size_t(std::ceil(drift / 3.0)) + 1, 2, 4);
    std::vector<size_t> centres;
    for (size_t i = 0; i < count; ++i)
    {
        const double target = from + (to - from) * double(i) / double(count - 1);
        size_t at = centres.empty() ? first : centres.back();
        while (at < last && (to - from) * (target - smooth[at]) > 0.0)
            ++at;
        if (!centres.empty() && at <= centres.back())
            continue;
        centres.push_back(at);
    }
    if (centres.size() < 2)
        return {};
    std::vector<ModeTrack> tracks;
    for (size_t i = 0; i < centres.size(); ++i)
    {
        ModeTrack t;
        t.onGlide = true;
        t.frequency = smooth[centres[i]];
        t.noiseAmplitude = noise;
        // Phase at the centre: the recording's complex amplitude at the
        // mode's frequency in the frame there, moved back to file sample 0.
        const double omega = kTwoPi * t.frequency / rate_;
        const double centre = path[centres[i]].time;
        const long begin = long(std::lround(centre - 0.5 * double(window)));
        double re = 0.0;
        double im = 0.0;
        for (size_t n = 0; n < window; ++n)
        {
            const long at = begin + long(n);
            if (at < 0 || size_t(at) >= x_.size())
                continue;
            const double w = 0.5 - 0.5 * std::cos(kTwoPi * (double(n) + 0.5) / double(window));
            const double phase = omega * (double(at) - centre);
            re += w * x_[size_t(at)] * std::cos(phase);
            im -= w * x_[size_t(at)] * std::sin(phase);
        }
        t.initialPhase = WrapPhase(std::atan2(im, re) - std::fmod(omega * centre, kTwoPi));
        // The first mode starts at the partial's level traced back to the
        // onset from the path's own first frames. Its envelope there is
        // already fading into the next mode, and that fade traced back as if
        // it were the decay would start the mode several times louder than
        // the partial ever is.
        if (i == 0 && path[0].amplitude > 0.0 && path[1].amplitude > 0.0)
        {
            double level = path[0].amplitude;
            if (path[1].amplitude < path[0].amplitude)
            {
                const double decay = std::log(path[0].amplitude / path[1].amplitude) / (path[1].time - path[0].time);
                level *= std::exp(std::min(decay * (path[0].time - double(hit_.onset)), std::log(4.0)));
            }
            t.envelope.push_back({double(hit_.onset), level});
        }
        for (size_t m = 0; m < path.size(); ++m)
        {
            double weight = 1.0;
            if (i > 0 && m < centres[i])
                weight = m <= centres[i - 1] ? 0.0
                                             : double(m - centres[i - 1]) / double(centres[i] - centres[i - 1]);
            if (i + 1 < centres.size() && m > centres[i])
                weight = m >= centres[i + 1] ? 0.0 : double(centres[i + 1] - m) / double(centres[i + 1] - centres[i]);
            const double a = path[m].amplitude * weight;
            t.envelope.push_back({path[m].time, a});
            t.energy += a * a * double(hop);
        }
        tracks.push_back(std::move(t));
    }
    return tracks;
}
}  // namespace bonkel
