// The level convention of analysis files: the excitation at the square root of the hit's level per
// octave, the body filter carrying the rest.
#pragma once

#include <cstddef>

#include "BonkelFile.h"

namespace bonkel
{
class LevelConvention
{
public:
    // The excitation is measured over this long after the onset.
    static constexpr double kSpanSeconds = 0.020;
    // Octave bands of the measure: centres 62.5 Hz to 16 kHz, edges at
    // centre / sqrt 2 and centre x sqrt 2.
    static constexpr double kLowestCentreHz = 62.5;
    static constexpr size_t kBandCount = 9;
    // A band more than this far under the loudest counts at this level, so
    // an excitation with nothing in one octave is not taken for silence.
    static constexpr double kBandFloorDb = -60.0;

    // RMS of the excitation in one octave band (4th-order Butterworth high-
    // and low-pass at the band edges, run from the excitation's first
    // sample) over the span after the file's onset; a span cut short by the
    // end of the excitation counts as silence there.
    static double BandRms(const BonkelFile& file, double centreHz);

    // The geometric mean of BandRms over the bands (0 when the excitation is
    // empty or silent in the span).
    static double ExcitationLevel(const BonkelFile& file);

    // The share of the hit's level that the excitation carries, as a power
    // of OwnPeak: half of it in dB, the body filter the other half.
    static constexpr double kExcitationShare = 0.5;

    // Peak magnitude of the file's own sound (ReferenceRenderer, the whole
    // of it); it does not change when level moves between excitation and
    // body filter.
    static double OwnPeak(const BonkelFile& file);

    // The ExcitationLevel the convention asks of this file: OwnPeak to the
    // power kExcitationShare (1 for a file whose own sound is silent).
    static double TargetLevel(const BonkelFile& file);

    // Scales the excitation to its TargetLevel and the body filter (residues
    // and direct gain) by the inverse, so the file sounds as before; the
    // modes keep the recording's level. Returns the factor the excitation
    // was divided by (1 when it was left alone).
    static double Apply(BonkelFile& file);
};
}  // namespace bonkel
