// Excitation at unit RMS over its first 50 ms after the onset; the filter scaled to match.
#include "LevelConvention.h"

#include <algorithm>
#include <cmath>

namespace bonkel
{
double LevelConvention::ExcitationRms(const BonkelFile& file)
{
    if (file.excitation.empty() || !(file.sampleRate > 0.0f))
        return 0.0;
    const size_t begin = std::min(file.excitation.size(), size_t(std::max(0.0f, file.onsetTime) * file.sampleRate));
    const size_t span = std::max<size_t>(1, size_t(kSpanSeconds * double(file.sampleRate)));
    const size_t end = std::min(file.excitation.size(), begin + span);
    double sum = 0.0;
    for (size_t i = begin; i < end; ++i)
        sum += double(file.excitation[i]) * double(file.excitation[i]);
    // A span cut short by the end of the excitation counts as silence there.
    return std::sqrt(sum / double(span));
}

double LevelConvention::Apply(BonkelFile& file)
{
    const double rms = ExcitationRms(file);
    if (!(rms > 1e-20) || !std::isfinite(rms))
        return 1.0;
    const float down = float(1.0 / rms);
    const float up = float(rms);
    for (float& v : file.excitation)
        v *= down;
    for (std::complex<float>& r : file.residues)
        r *= up;
    file.directGain *= up;
    return rms;
}
}  // namespace bonkel
