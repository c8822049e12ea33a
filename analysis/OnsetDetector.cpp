// Onset by a threshold on the 1 ms RMS well above the pre-roll noise, traced back to where
// the rise leaves the noise; end where the 10 ms RMS last stands above the noise floor.
#include "OnsetDetector.h"

#include <algorithm>
#include <cmath>

#include "Statistics.h"

namespace bonkel
{

std::vector<double> OnsetDetector::RmsFrames(const std::vector<float>& samples, size_t begin, size_t end,
                                             size_t window, size_t hop)
{
    std::vector<double> frames;
    end = std::min(end, samples.size());
    window = std::max<size_t>(window, 1);
    hop = std::max<size_t>(hop, 1);
    for (size_t at = begin; at < end; at += hop)
    {
        const size_t stop = std::min(end, at + window);
        double sum = 0.0;
        for (size_t i = at; i < stop; ++i)
            sum += double(samples[i]) * double(samples[i]);
        frames.push_back(std::sqrt(sum / double(window)));
    }
    return frames;
}

bool OnsetDetector::Locate(const std::vector<float>& samples, double sampleRate, HitLocation& hit,
                           std::string& error)
{
    const size_t n = samples.size();
    const size_t shortWindow = std::max<size_t>(8, size_t(sampleRate * 0.001));
    const size_t shortHop = std::max<size_t>(4, shortWindow / 2);
    const std::vector<double> env = RmsFrames(samples, 0, n, shortWindow, shortHop);
    if (env.empty())
    {
        error = "the recording is empty";
        return false;
    }
    const size_t peakFrame = size_t(std::max_element(env.begin(), env.end()) - env.begin());
    const double peak = env[peakFrame];

    // Noise after the hit: the quietest 10 ms stretches from the peak on. A
    // recording cut while it still rings gives its last level here, which is
    // where the sound ends for us anyway.
    const size_t longWindow = std::max<size_t>(16, size_t(sampleRate * 0.010));
    const size_t peakSample = peakFrame * shortHop;
    const std::vector<double> tail = RmsFrames(samples, peakSample, n, longWindow, longWindow / 2);
    const double tailNoise = Percentile(tail, 0.02);

    // Noise before the hit: the frames before the rise, when there are at
    // least 5 ms of them (sample libraries often trim the pre-roll to a few
    // samples or none, and a short stretch would be the hit's own start).
    size_t rise = 0;
    while (rise < peakFrame && env[rise] < 0.1 * peak)
        ++rise;
    const size_t preFrames = rise > 2 ? rise - 2 : 0;
    const bool hasPreRoll = double(preFrames * shortHop) >= 0.005 * sampleRate;
    const double preNoise = hasPreRoll ? Percentile(std::vector<double>(env.begin(), env.begin() + long(preFrames)), 0.5) : 0.0;
    const double noise = hasPreRoll ? std::min(preNoise, tailNoise) : tailNoise;
    if (!(peak > 1e-5) || peak < 10.0 * noise)
    {
        error = "the recording holds no hit (silence or noise only)";
        return false;
    }

    // Crossing well above the noise and within 26 dB of the peak, then back
    // to where the rise leaves the noise (at most 5 ms further back).
    const double threshold = std::max(0.05 * peak, 4.0 * preNoise);
    size_t frame = 0;
    while (frame < peakFrame && env[frame] < threshold)
        ++frame;
    const double quiet = std::max(2.0 * preNoise, peak * 0.003);
    const size_t maxBack = size_t(0.005 * sampleRate / double(shortHop)) + 1;
    size_t back = 0;
    while (frame > 0 && back < maxBack && env[frame - 1] > quiet)
    {
        --frame;
        ++back;
    }
    // To the sample: the first one of the rise that stands clear of the
    // noise, within the frames found; a hit that starts at the first sample
    // has its onset there.
    size_t onset = frame * shortHop;
    double peakAbs = 0.0;
    for (float v : samples)
        peakAbs = std::max(peakAbs, double(std::fabs(v)));
    const double clear = std::max(6.0 * preNoise, 0.02 * peakAbs);
    const size_t searchEnd = std::min(n, (peakFrame + 1) * shortHop + shortWindow);
    for (size_t i = onset; i < searchEnd; ++i)
        if (std::fabs(samples[i]) > clear)
        {
            onset = i > 0 ? i - 1 : 0;
            break;
        }

    // End: where the 10 ms RMS last stands above the noise, or 60 dB under
    // its loudest, whichever comes first.
    const std::vector<double> after = RmsFrames(samples, onset, n, longWindow, longWindow / 2);
    const double loudest = after.empty() ? 0.0 : *std::max_element(after.begin(), after.end());
    const double floorLevel = std::max({2.0 * noise, 1e-3 * loudest, 1e-9});
    size_t lastLoud = 0;
    bool any = false;
    for (size_t i = 0; i < after.size(); ++i)
        if (after[i] > floorLevel)
        {
            lastLoud = i;
            any = true;
        }
    size_t end = n;
    if (any)
        end = std::min(n, onset + (lastLoud + 1) * (longWindow / 2) + longWindow);
    // Length of the sound: up to the middle of its last frame above the noise.
    const double sounding = any ? double(lastLoud * (longWindow / 2) + longWindow / 2) : 0.0;
    if (sounding < kMinimumSeconds * sampleRate)
    {
        error = "the recording is too short to analyse (less than 20 ms of sound after the onset)";
        return false;
    }
    hit.onset = onset;
    hit.end = end;
    hit.peakRms = peak;
    hit.noiseRms = std::max({noise, peak * 1e-5, 1e-9});
    return true;
}
}  // namespace bonkel
