// Compares a resynthesis with the recording it was analysed from.
#pragma once

#include <cstddef>
#include <vector>

namespace bonkel
{
struct QualityFigures
{
    double logSpectralDistanceDb = 0.0;  // median over STFT frames
    double meanLogSpectralDistanceDb = 0.0;
    double envelopeCorrelation = 0.0;    // of the 10 ms RMS envelopes
    double differenceEnergyDb = 0.0;     // energy of (resynthesis - recording) over the recording's
    size_t frames = 0;                   // STFT frames compared
};

class QualityReport
{
public:
    // The log-spectral distance of a frame looks at the levels within this
    // range under the recording's loudest bin of that frame: lower levels of
    // either signal count as that floor.
    static constexpr double kDynamicRangeDb = 60.0;

    // `recording` at `sampleRate`, `resynthesis` at 48000 Hz starting at the
    // recording's first sample; both compared over [begin, end) of the
    // recording (the resynthesis is first converted to the recording's rate).
    // Levels under the recording's noise (white noise of RMS `noiseRms`)
    // count as the noise level: neither signal is measurable there.
    static QualityFigures Compare(const std::vector<float>& recording, double sampleRate,
                                  const std::vector<float>& resynthesis, size_t begin, size_t end,
                                  double noiseRms = 0.0);

    // The same with both signals already at the recording's rate.
    static QualityFigures CompareAligned(const std::vector<float>& recording, const std::vector<float>& resynthesis,
                                         double sampleRate, size_t begin, size_t end, double noiseRms = 0.0);
};
}  // namespace bonkel
