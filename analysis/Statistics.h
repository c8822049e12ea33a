// Median and nearest-rank percentile of a set of measurements.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bonkel
{
// 0 for an empty set; of an even count, the mean of the middle two.
inline double Median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const size_t m = values.size();
    return m % 2 ? values[m / 2] : 0.5 * (values[m / 2 - 1] + values[m / 2]);
}

// 0 for an empty set; `fraction` 0 is the smallest value, 1 the largest.
inline double Percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0.0;
    const size_t at = std::min(values.size() - 1, size_t(fraction * double(values.size() - 1) + 0.5));
    std::nth_element(values.begin(), values.begin() + long(at), values.end());
    return values[at];
}
}  // namespace bonkel
