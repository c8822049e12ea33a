// The level convention of analysis files: the excitation at three quarters of the hit's peak in dB,
// corrected by a quarter of what its level and the body's gain mispredict; the body filter the rest.
#pragma once

#include <cstddef>

#include "BonkelFile.h"

namespace bonkel
{
class LevelConvention
{
public:
    // The excitation is measured over this long after the onset.
    static constexpr double kSpanSeconds = 0.25;
    // Its level in a band is the largest RMS over this long within the span.
    static constexpr double kWindowSeconds = 0.001;
    // Octave bands of the measure: centres 62.5 Hz to 16 kHz, edges at
    // centre / sqrt 2 and centre x sqrt 2.
    static constexpr double kLowestCentreHz = 62.5;
    static constexpr size_t kBandCount = 9;
    // A band more than this far under the loudest counts at this level, so
    // an excitation with nothing in one octave is not taken for silence.
    static constexpr double kBandFloorDb = -60.0;

    // The excitation in one octave band (4th-order Butterworth high- and
    // low-pass at the band edges, run from the excitation's first sample):
    // its largest RMS over kWindowSeconds within the span after the file's
    // onset. A span shorter than the window counts as silence for the rest
    // of the window.
    static double BandLevel(const BonkelFile& file, double centreHz);

    // The geometric mean of BandLevel over the bands that start below
    // Nyquist (0 when the excitation is empty or silent in the span).
    static double ExcitationLevel(const BonkelFile& file);

    // RMS gain of the body filter for white noise: the square root of the
    // energy of its impulse response, directGain plus the sections the
    // plug-in builds (pole pairs 2k, 2k + 1). 0 when the filter is empty or
    // does not decay.
    static double BodyGain(const BonkelFile& file);

    // The own peak is looked for up to this long after the onset.
    static constexpr double kPeakSeconds = 0.5;

    // Peak magnitude of the file's own sound (ReferenceRenderer, up to
    // kPeakSeconds after the onset); it does not change when level moves
    // between excitation and body filter.
    static double OwnPeak(const BonkelFile& file);

    // How far ExcitationLevel x BodyGain misses OwnPeak (the same for every
    // split of the level), and the power of it the excitation takes.
    static constexpr double kMismatchShare = 0.25;

    // The power of OwnPeak the excitation carries: three quarters of the
    // hit's level in dB, the body the rest. A cross plays nearer its
    // exciter's level than its resonator's; the resonator's modes keep
    // their own.
    static constexpr double kPeakShare = 0.75;

    // The ExcitationLevel the convention asks of this file: OwnPeak to the
    // power kPeakShare times the mismatch to the power kMismatchShare
    // (OwnPeak to the power kPeakShare alone when the body filter has no
    // gain; 1 for a file whose own sound is silent).
    static double TargetLevel(const BonkelFile& file);

    // Scales the excitation to its TargetLevel and the body filter (residues
    // and direct gain) by the inverse, so the file sounds as before; the
    // modes keep the recording's level. Returns the factor the excitation
    // was divided by (1 when it was left alone).
    static double Apply(BonkelFile& file);

private:
    static double TargetLevel(const BonkelFile& file, double measured);
};
}  // namespace bonkel
