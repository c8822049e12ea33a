// Mode search, the whole: spectra of the decay, then peaks, band estimates and tracking
// rounds (the stages live in ModeEstimatorPeaks, ModeEstimatorBands, ModeEstimatorTracking and
// ModeEstimatorEnvelopes).
#include "ModeEstimator.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "ModeSearchMath.h"
#include "RealFft.h"

namespace bonkel
{
using namespace modesearch;

ModeEstimator::ModeEstimator(const std::vector<double>& samples, double sampleRate, const HitLocation& hit)
    : x_(samples), rate_(sampleRate), hit_(hit)
{
    const size_t length = hit_.end - hit_.onset;
    peakWindow_ = std::max<size_t>(256, PowerOfTwoAtMost(std::min(length, size_t(0.1 * rate_))));
}

const ModeEstimator::DecaySpectrum* ModeEstimator::DecaySpectrumAt(size_t index) const
{
    // Spectra of the decay at a few window lengths, zero-padded 16 times
    // (to the next size of factors 2, 3 and 5, a third shorter than the next
    // power of two on average), made when first asked for, shortest first:
    // most modes are peaks at a short window already, and the long windows'
    // transforms are the big ones.
    static constexpr double kSeconds[] = {0.05, 0.2, 0.5, 2.0};
    const size_t length = hit_.end - hit_.onset;
    while (decaySpectra_.size() <= index && decaySpectraTried_ < std::size(kSeconds))
    {
        const double seconds = kSeconds[decaySpectraTried_++];
        // A window is as long as the hit at most; of those that reach the
        // hit's end only the shortest counts.
        const size_t window = std::min(length, size_t(seconds * rate_));
        if (window < 64 || reachedEnd_)
            continue;
        reachedEnd_ = window >= length;
        const size_t fftSize = 16 * RealFft::FastSizeAtLeast(window);
        std::vector<float> frame(window, 0.0f);
        double sum = 0.0;
        double squares = 0.0;
        for (size_t i = 0; i < window && hit_.onset + i < x_.size(); ++i)
        {
            const double w = 0.5 - 0.5 * std::cos(kTwoPi * (double(i) + 0.5) / double(window));
            frame[i] = float(w * x_[hit_.onset + i]);
            sum += w;
            squares += w * w;
        }
        DecaySpectrum s;
        s.bin = rate_ / double(fftSize);
        s.pad = std::max<size_t>(1, fftSize / window);
        s.power = RealFft::PaddedPower(frame.data(), window, fftSize);
        const double scale = 4.0 / (sum * sum);
        for (float& p : s.power)
            p = float(scale * double(p) + 1e-30);
        s.noisePower = 4.0 * hit_.noiseRms * hit_.noiseRms * squares / (sum * sum) + 1e-30;
        decaySpectra_.push_back(std::move(s));
    }
    return index < decaySpectra_.size() ? &decaySpectra_[index] : nullptr;
}

std::vector<ModeTrack> ModeEstimator::Estimate(size_t maxModes) const
{
    maxModes = std::min(maxModes, kMaxModes);
    if (maxModes == 0)
        return {};
    const std::vector<double> peaks = FindPeaks(std::min<size_t>(3 * maxModes, 160));
    const double halfBand = 2.0 * rate_ / double(peakWindow_);
    std::vector<double> candidates;
    for (const std::vector<double>& band : RefineBands(peaks, halfBand))
        for (double g : band)
            candidates.push_back(g);

    // Merge candidates closer than 1 Hz (the same mode seen from two bands).
    std::sort(candidates.begin(), candidates.end());
    std::vector<double> merged;
    for (double f : candidates)
        if (merged.empty() || f - merged.back() > 1.0)
            merged.push_back(f);

    // Track and refine; modes that the refinement pulls closer together than
    // the longest window can tell apart are one mode (or a glide): keep the
    // stronger and track again.
    const double segmentSeconds = double(hit_.end - hit_.onset) / rate_;
    const double resolvable = 1.2 / std::min(kLongestWindowSeconds, segmentSeconds);
    std::vector<ModeTrack> tracks;
    for (int round = 0; round < 4; ++round)
    {
        Track(merged, tracks, true, 0.0, true);
        std::vector<size_t> order(tracks.size());
        std::iota(order.begin(), order.end(), size_t(0));
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return tracks[a].energy > tracks[b].energy; });
        std::vector<double> kept;
        for (size_t i : order)
        {
            bool close = false;
            for (double f : kept)
                close = close || std::fabs(f - tracks[i].frequency) < resolvable;
            if (!close)
                kept.push_back(tracks[i].frequency);
        }
        if (kept.size() == tracks.size())
            break;
        merged = kept;
    }

    // Modes ring: drop those whose energy is gone within 10 ms of their peak
    // amplitude, then keep the strongest.
    std::vector<ModeTrack> ringing;
    for (const ModeTrack& t : tracks)
    {
        double peak = 0.0;
        for (const EnvelopePoint& p : t.envelope)
            peak = std::max(peak, p.gain);
        if (peak > 3.0 * t.noiseAmplitude && t.energy >= peak * peak * 0.01 * rate_)
            ringing.push_back(t);
    }
    std::sort(ringing.begin(), ringing.end(), [](const ModeTrack& a, const ModeTrack& b) { return a.energy > b.energy; });
    if (ringing.size() > maxModes)
        ringing.resize(maxModes);

    // Final fit of the kept modes alone.
    std::vector<double> frequencies;
    for (const ModeTrack& t : ringing)
        frequencies.push_back(t.frequency);
    std::vector<ModeTrack> result;
    Track(frequencies, result, true);
    for (int round = 0; round < 3; ++round)
    {
        std::vector<double> kept;
        for (const ModeTrack& t : result)  // strongest first
        {
            bool close = false;
            for (double f : kept)
                close = close || std::fabs(f - t.frequency) < resolvable;
            if (!close)
                kept.push_back(t.frequency);
        }
        if (kept.size() == result.size())
            break;
        Track(kept, result, true);
    }
    // Modes that are no peak of the recording at any resolution are fit
    // artefacts (between two close modes, or along a pitch glide): drop them
    // and fit the rest again.
    std::vector<ModeTrack> rejected;
    for (int round = 0; round < 3; ++round)
    {
        std::vector<double> kept;
        for (const ModeTrack& t : result)
            if (IsSpectralPeak(t.frequency))
                kept.push_back(t.frequency);
            else
                rejected.push_back(t);
        if (kept.size() == result.size())
            break;
        Track(kept, result, true);
    }

    // Envelopes: each mode through the shortest window that still tells it
    // from its nearest neighbour (one of a few lengths, all modes fitted
    // together in each). The long window that separates the closest pair
    // would smear the attack of every other mode and lose a partial whose
    // pitch glides while it is loud; frequencies and phases stay those of the
    // long fit.
    std::vector<double> fitted;
    for (const ModeTrack& t : result)
        fitted.push_back(t.frequency);
    std::vector<double> wanted(result.size(), kShortestWindowSeconds);
    for (size_t i = 0; i < result.size(); ++i)
    {
        double gap = rate_;
        for (size_t j = 0; j < result.size(); ++j)
            if (j != i)
                gap = std::min(gap, std::fabs(fitted[j] - fitted[i]));
        wanted[i] = std::clamp(2.2 / std::max(gap, 1e-3), kShortestWindowSeconds, kLongestWindowSeconds);
    }
    std::vector<ModeTrack> shorter;
    for (double seconds = kShortestWindowSeconds; !result.empty(); seconds *= 2.0)
    {
        const double level = std::min(seconds, kLongestWindowSeconds);
        const double previous = seconds * 0.5;
        bool any = false;
        for (size_t i = 0; i < result.size(); ++i)
            any = any || (wanted[i] <= level && (seconds == kShortestWindowSeconds || wanted[i] > previous));
        if (any && level < kLongestWindowSeconds)
        {
            Track(fitted, shorter, false, level);
            for (size_t i = 0; i < result.size(); ++i)
                if (wanted[i] <= level && (seconds == kShortestWindowSeconds || wanted[i] > previous))
                {
                    result[i].envelope = shorter[i].envelope;
                    result[i].energy = shorter[i].energy;
                    result[i].noiseAmplitude = shorter[i].noiseAmplitude;
                }
        }
        if (level >= kLongestWindowSeconds)
            break;
    }
    AddGlides(rejected, result);
    std::stable_sort(result.begin(), result.end(), [](const ModeTrack& a, const ModeTrack& b) { return a.energy > b.energy; });
    if (result.size() > maxModes)
        result.resize(maxModes);
    return result;
}

void ModeEstimator::AddGlides(std::vector<ModeTrack> rejected, std::vector<ModeTrack>& modes) const
{
    // The strong tracks that were no spectral peak, strongest first: a
    // partial whose pitch glides spreads over the spectrum and is one of
    // them. Those within 10 dB of the strongest track are followed, at most
    // two glides per recording.
    std::sort(rejected.begin(), rejected.end(), [](const ModeTrack& a, const ModeTrack& b) { return a.energy > b.energy; });
    double strongest = 0.0;
    for (const std::vector<ModeTrack>* set : {&rejected, &modes})
        for (const ModeTrack& t : *set)
            strongest = std::max(strongest, t.energy);
    std::vector<std::pair<double, double>> spans;  // Hz, of the glides followed
    for (const ModeTrack& candidate : rejected)
    {
        if (spans.size() >= 2 || candidate.energy < 0.1 * strongest)
            break;
        bool followed = false;
        for (const auto& [low, high] : spans)
            followed = followed || (candidate.frequency >= low && candidate.frequency <= high);
        if (followed)
            continue;
        std::vector<ModeTrack> glide = FollowGlide(candidate.frequency);
        if (glide.empty())
            continue;
        double low = glide.front().frequency;
        double high = low;
        double energy = 0.0;
        for (const ModeTrack& t : glide)
        {
            low = std::min(low, t.frequency);
            high = std::max(high, t.frequency);
            energy += t.energy;
        }
        // Weaker modes on the glide's path are pieces of it.
        const double margin = std::max(1.0, 0.01 * low);
        modes.erase(std::remove_if(modes.begin(), modes.end(),
                                   [&](const ModeTrack& t) {
                                       return t.frequency > low - margin && t.frequency < high + margin &&
                                              t.energy < energy;
                                   }),
                    modes.end());
        spans.push_back({low - margin, high + margin});
        for (ModeTrack& t : glide)
            modes.push_back(std::move(t));
    }
}
}  // namespace bonkel
