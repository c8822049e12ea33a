// Finds excitation samples at a file's rate that the plug-in's linear interpolation turns
// into a wanted 48 kHz excitation.
#pragma once

#include <cstddef>
#include <vector>

#include "BodyFilterFit.h"

namespace bonkel
{
class ExcitationFit
{
public:
    // The low-pass that weights the error of a file below the output rate:
    // 2 x kWeightHalfTaps + 1 taps under a Kaiser window. The solve costs the
    // square of its length per sample; 33 taps leave a wider transition
    // below the file's Nyquist frequency than 65 did, and the attack's
    // refinement through the body takes up what that leaves at the peak.
    static constexpr size_t kWeightHalfTaps = 16;
    static constexpr double kKaiserBeta = 5.0;
    // Weight (power) of the error above the cutoff.
    static constexpr double kImageWeight = 0.01;

    // `target` at 48000 Hz; the result has `sampleCount` samples at
    // `sampleRate`, chosen by least squares so that interpolating them at the
    // loader's read positions gives `target` as closely as possible below
    // the file's Nyquist frequency (every frequency for files at or above
    // the output rate). At 48000 Hz the target is copied.
    static std::vector<float> ToFileRate(const std::vector<double>& target, size_t sampleCount, float sampleRate);

    // Refinement passes of the fit against the error after `body`, over the
    // first kRefineSeconds of the output: the attack, where the body's
    // ringing sums an error into the sound's peak. Later samples keep the
    // least-squares fit, whose error the body passes no louder than the
    // sound around it.
    static constexpr size_t kRefinePasses = 30;
    static constexpr double kRefineSeconds = 0.1;

    // ToFileRate, then refined so that the excitation through `body` (at
    // the output rate) gives `body` applied to `target` as closely as
    // possible: the error counts where the body passes it, and an error
    // where a body rings low and loud is worth far more than one where it
    // is quiet.
    // With `wanted` (at the output rate), the excitation through `body`
    // gives `wanted` instead: for a body that is not the exact inverse of
    // the whitening, over `refineSeconds` of the output.
    static std::vector<float> ToFileRate(const std::vector<double>& target, size_t sampleCount, float sampleRate,
                                         const BodyFilter& body, const std::vector<double>* wanted = nullptr,
                                         double refineSeconds = kRefineSeconds);
};
}  // namespace bonkel
