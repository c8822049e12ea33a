// Finds a recording's resonant modes: frequencies, start phases and amplitude envelopes.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

#include "BonkelFile.h"
#include "EnvelopeSimplifier.h"
#include "OnsetDetector.h"

namespace bonkel
{
struct ModeTrack
{
    double frequency = 0.0;     // Hz
    double initialPhase = 0.0;  // radians at file sample 0, in [0, 2 pi)
    double energy = 0.0;        // sum of squared tracked amplitudes times the hop
    double noiseAmplitude = 0.0;
    std::vector<EnvelopePoint> envelope;  // tracked amplitude at frame centres
    bool onGlide = false;                 // one of the modes handing a gliding partial on
    bool filler = false;                  // a spectral peak that is no ringing partial, added under a budget
};

class ModeEstimator
{
public:
    static constexpr size_t kMaxModes = 127;
    // A filler mode is no louder before this time after the onset than at it.
    static constexpr double kFillerAttackSeconds = 0.03;
    // A mode goes on under the noise at the slope of its track's last
    // kEndSlopeDb, for kEndExtensionDb further down.
    static constexpr double kEndSlopeDb = 12.0;
    static constexpr double kEndExtensionDb = 20.0;

    ModeEstimator(const std::vector<double>& samples, double sampleRate, const HitLocation& hit);

    // The strongest slowly decaying modes, at most `maxModes`, strongest first.
    std::vector<ModeTrack> Estimate(size_t maxModes) const;

    // Mode records with envelopes of at most `maxCorners` breakpoints (3 to
    // 100), all before `endTime`; the envelope is 0 before the onset.
    // `underNoise`: each mode goes on under the noise (kEndExtensionDb);
    // a replay, whose excitation holds what the modes leave, stops it there.
    std::vector<Mode> ToModes(const std::vector<ModeTrack>& tracks, uint32_t endTime, size_t maxCorners = 100,
                              bool underNoise = true) const;

    // Frequencies of the prominent spectral peaks after the onset (Hz),
    // strongest first.
    std::vector<double> FindPeaks(size_t maxPeaks) const;

    // High-resolution estimate of the modes within `halfBand` Hz of `centre`
    // (matrix-pencil/ESPRIT on the demodulated, decimated band); `centre`
    // alone when the band has too little data.
    std::vector<double> RefineBand(double centre, double halfBand) const;
    // RefineBand for each of `centres`, the bands filtered together.
    std::vector<std::vector<double>> RefineBands(const std::vector<double>& centres, double halfBand) const;

    // True when the spectrum of the decay after the onset has a peak within
    // 1 Hz or 0.5 % of `frequency` that stands out of the noise, in a Hann
    // window over the decay of any of 2 s, 0.5 s, 0.2 s or 50 ms (within the
    // hit): what ESPRIT splits must still be a peak of the recording at some
    // resolution, and a fit artefact between real peaks is not.
    bool IsSpectralPeak(double frequency) const;

    // Complex amplitudes of all `frequencies` fitted jointly by windowed least
    // squares in frames after the onset. Fills tracks (one per frequency).
    // The window is `windowSeconds` long, or (0) long enough to tell the
    // closest two frequencies apart.
    // `quick` fits frames every half window over at most the first 2 s
    // after the onset: enough to refine and rank candidates.
    void Track(const std::vector<double>& frequencies, std::vector<ModeTrack>& tracks, bool refineFrequencies,
               double windowSeconds = 0.0, bool quick = false) const;

private:
    // The modes within `halfBand` of `centre` from the band demodulated and
    // decimated to `subRate`.
    std::vector<double> BandModes(const std::vector<std::complex<double>>& band, double centre, double halfBand,
                                  double subRate) const;
    // Where `frequency` is no mode but lies on the path of a partial whose
    // pitch glides: 2 to 4 modes along the path, each rising as the one
    // before it fades, so the partial sounds throughout. Empty when the
    // partial there holds its pitch or cannot be followed.
    std::vector<ModeTrack> FollowGlide(double frequency) const;
    // Follows the strongest of the `rejected` tracks and adds the modes of
    // the glides found to `modes`.
    void AddGlides(std::vector<ModeTrack> rejected, std::vector<ModeTrack>& modes) const;

    const std::vector<double>& x_;
    double rate_;
    HitLocation hit_;
    size_t peakWindow_;  // STFT window of the peak search
    struct DecaySpectrum
    {
        std::vector<float> power;  // scaled so a unit sinusoid on a bin peaks at 1
        double bin = 0.0;          // Hz per bin
        size_t pad = 0;            // bins per 1 / window length
        double noisePower = 0.0;
    };
    // The spectrum of the `index`th shortest window, made on first use; null
    // past the last.
    const DecaySpectrum* DecaySpectrumAt(size_t index) const;
    mutable std::vector<DecaySpectrum> decaySpectra_;
    mutable size_t decaySpectraTried_ = 0;
    mutable bool reachedEnd_ = false;
};
}  // namespace bonkel
