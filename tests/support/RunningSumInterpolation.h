// The exciter's resampling written out plainly, for tests to hold the
// plug-in's to: linear interpolation of `raw` at a read position that adds
// `step` per output sample in floats, `count` outputs, zeros once the
// position passes the samples.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

inline std::vector<float> RunningSumInterpolation(const std::vector<float>& raw, float step, uint32_t count)
{
    std::vector<float> out(count, 0.0f);
    const uint32_t n = uint32_t(raw.size());
    float p = 0.0f;
    for (uint32_t i = 0; i < count && p < float(n); ++i, p += step)
    {
        const uint32_t lo = std::min(uint32_t(std::floor(p)), n - 1);
        const uint32_t hi = std::min(uint32_t(std::ceil(p)), n - 1);
        out[i] = (p - std::trunc(p)) * (raw[hi] - raw[lo]) + raw[lo];
    }
    return out;
}
