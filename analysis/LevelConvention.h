// The level convention of analysis files: the excitation at unit RMS, the body filter carrying the level.
#pragma once

#include "BonkelFile.h"

namespace bonkel
{
class LevelConvention
{
public:
    // The excitation is measured over this long after the onset.
    static constexpr double kSpanSeconds = 0.050;

    // RMS of the excitation over the span after the file's onset (0 when
    // the excitation is empty or silent there).
    static double ExcitationRms(const BonkelFile& file);

    // Scales the excitation to unit RMS over the span and the body filter
    // (residues and direct gain) by the inverse, so the file sounds as
    // before; the modes keep the recording's level. Returns the factor the
    // excitation was divided by (1 when it was left alone).
    static double Apply(BonkelFile& file);
};
}  // namespace bonkel
