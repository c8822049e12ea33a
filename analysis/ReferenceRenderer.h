// A plain model of how the plug-in plays one analysis file with neutral parameters.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

#include "BonkelFile.h"

namespace bonkel
{
class ReferenceRenderer
{
public:
    static constexpr double kOutputRate = 48000.0;

    // The mode envelope at `position` (file samples): the polyline through
    // (0, 0), the breakpoints and (endTime, 0).
    static double EnvelopeAt(const Mode& mode, uint32_t endTime, double position);

    // EnvelopeAt for rising positions: `segment` (0 at the first call) keeps
    // the breakpoint reached, so a whole render walks the list once.
    static double EnvelopeAt(const Mode& mode, uint32_t endTime, double position, size_t& segment);

    // Sum of the modes at `rate`: envelope(n * sampleRate / rate) times
    // cos(initialPhase + 2 pi f n / rate), `frames` samples.
    static std::vector<double> RenderModes(const BonkelFile& file, double rate, size_t frames);

    // Read positions (in excitation samples) at which the plug-in's linear
    // interpolation takes the excitation to the output rate: a float position
    // advanced by a float step, as the loader does.
    static std::vector<float> ExciterPositions(size_t sampleCount, float sampleRate);

    // The first `limit` of them (all when there are fewer).
    static std::vector<float> ExciterPositions(size_t sampleCount, float sampleRate, size_t limit);

    // What the interpolation reads at a position of ExciterPositions: the
    // samples below and above it (each at most `last`) and the weight of the
    // one above (the position's fraction).
    struct ReadPoint
    {
        size_t lo, hi;
        double frac;
    };
    static ReadPoint ReadAt(float position, size_t last)
    {
        // Positions are not negative: truncation is the floor.
        const size_t below = size_t(position);
        const size_t above = float(below) < position ? below + 1 : below;
        return {below < last ? below : last, above < last ? above : last, double(position) - double(below)};
    }

    // The excitation at the output rate, interpolated at ExciterPositions.
    static std::vector<double> ResampleExcitation(const BonkelFile& file);

    // The body filter H(z) = directGain + sum r / (1 - p z^-1) applied to
    // `input` at the output rate (double precision).
    static std::vector<double> ApplyBodyFilter(const BonkelFile& file, const std::vector<double>& input);

    // The same filter from its poles, residues and direct gain (the analyzer's
    // body filter before it is stored as floats).
    static std::vector<double> ApplyBodyFilter(const std::vector<std::complex<double>>& poles,
                                               const std::vector<std::complex<double>>& residues, double directGain,
                                               const std::vector<double>& input);

    // The same into out[0 .. count) (not `input`); `backward` runs the
    // filter from the last sample to the first, which is its transpose over
    // a block of `count` samples.
    static void ApplyBodyFilter(const std::vector<std::complex<double>>& poles,
                                const std::vector<std::complex<double>>& residues, double directGain,
                                const double* input, size_t count, double* out, bool backward);

    // Wideband plus narrowband half at 48000 Hz, `frames` samples; the
    // wideband half sounds while the resampled excitation lasts.
    static std::vector<double> Render(const BonkelFile& file, size_t frames);
};
}  // namespace bonkel
