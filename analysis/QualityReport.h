// Compares a resynthesis with the recording it was analysed from, and a shaped-noise baseline with it.
#pragma once

#include <cstddef>
#include <vector>

namespace bonkel
{
// Decay time of one octave band, in seconds (0 where the band was not measured).
struct BandDecay
{
    double centreHz = 0.0;
    double recordingT30 = 0.0;
    double resynthesisT30 = 0.0;
};

// The figures of one signal against the recording.
struct Distance
{
    // Log-spectral distance (dB): STFT 2048/512 Hann at 48 kHz from the
    // onset; per frame the RMS of the dB difference over the bins where
    // either signal is within 60 dB of the recording's loudest bin (both
    // floored at that line); frames within 60 dB of the recording's loudest
    // frame; median over frames. Silence scores up to 60 dB, not 0.
    double logSpectralDistanceDb = 0.0;
    double excitationSpanDb = 0.0;  // the same over frames centred within the excitation
    double restDb = 0.0;            // and over the frames after it
    size_t frames = 0;
    size_t excitationFrames = 0;
    // Correlation of the 10 ms RMS envelopes in dB over the first 60 dB of
    // the recording's decay (both floored 60 dB under its peak).
    double envelopeCorrelation = 0.0;
    // Median over the measured octave bands of T30 (this signal) / T30
    // (recording); 0 when no band could be measured.
    double t30Ratio = 0.0;
    std::vector<BandDecay> bands;
    double peakRatio = 0.0;  // peak magnitude over the recording's, after the onset
};

struct QualityFigures
{
    Distance resynthesis;
    // White noise with the recording's long-term spectrum and 10 ms RMS
    // envelope: what a model that knows nothing about the sound scores.
    Distance baseline;
    double differenceEnergyDb = 0.0;  // energy of (resynthesis - recording) over the recording's
    bool overshoot = false;           // resynthesis peak above 1.1 x the recording's
};

class QualityReport
{
public:
    static constexpr double kDynamicRangeDb = 60.0;
    static constexpr double kRate = 48000.0;
    static constexpr size_t kWindow = 2048;
    static constexpr size_t kHop = 512;
    static constexpr double kOvershoot = 1.1;

    // `recording` at `sampleRate` with the hit at sample `onset`;
    // `resynthesis` at 48000 Hz starting at the recording's first sample;
    // the excitation sounds until `excitationEnd` (recording samples). The
    // recording counts to its last sample.
    static QualityFigures Compare(const std::vector<float>& recording, double sampleRate,
                                  const std::vector<float>& resynthesis, size_t onset, size_t excitationEnd);

    // The figures of `signal` against `recording`, both at 48 kHz and
    // aligned, from `onset` on; the excitation lasts until `excitationEnd`.
    static Distance Measure(const std::vector<float>& recording, const std::vector<float>& signal, size_t onset,
                            size_t excitationEnd);

    // Length of the recording's sound in seconds: from `onset` to the end of
    // its last 10 ms frame within 60 dB of its loudest and 6 dB above the
    // noise (`noiseRms`).
    static double SoundSeconds(const std::vector<float>& recording, double sampleRate, size_t onset, double noiseRms);

    // White noise (fixed seed) with the long-term magnitude spectrum of
    // recording[onset..] and its 10 ms RMS envelope; 0 before the onset.
    static std::vector<float> ShapedNoise(const std::vector<float>& recording, size_t onset, unsigned seed = 1);

    // Octave band (4th-order Butterworth high- and low-pass at centre / and
    // x sqrt 2) of a 48 kHz signal.
    static std::vector<float> OctaveBand(const std::vector<float>& signal, double centreHz);
};
}  // namespace bonkel
