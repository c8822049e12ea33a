// Finds excitation samples at a file's rate that the plug-in's linear interpolation turns
// into a wanted 48 kHz excitation.
#pragma once

#include <cstddef>
#include <vector>

namespace bonkel
{
class ExcitationFit
{
public:
    // `target` at 48000 Hz; the result has `sampleCount` samples at
    // `sampleRate`, chosen by least squares so that interpolating them at the
    // loader's read positions gives `target` as closely as possible. At
    // 48000 Hz the target is copied.
    static std::vector<float> ToFileRate(const std::vector<double>& target, size_t sampleCount, float sampleRate);
};
}  // namespace bonkel
