// Finds the hit in a recording: its onset, the noise floor, and where the sound has decayed into it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bonkel
{
struct HitLocation
{
    size_t onset = 0;       // first sample of the hit
    size_t end = 0;         // one past the last sample above the noise floor
    double peakRms = 0.0;   // loudest 1 ms RMS of the hit
    double noiseRms = 0.0;  // RMS of the noise floor
};

class OnsetDetector
{
public:
    // Shortest analysable sound after the onset, in seconds.
    static constexpr double kMinimumSeconds = 0.02;

    // False with `error` when the recording holds no hit (silence or noise
    // only) or too little sound after its onset.
    static bool Locate(const std::vector<float>& samples, double sampleRate, HitLocation& hit,
                       std::string& error);

    // RMS over consecutive windows of `window` samples starting every `hop`.
    static std::vector<double> RmsFrames(const std::vector<float>& samples, size_t begin, size_t end,
                                         size_t window, size_t hop);
};
}  // namespace bonkel
