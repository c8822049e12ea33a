// The value at a fraction of the way through a set of measurements, nearest rank.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bonkel
{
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
