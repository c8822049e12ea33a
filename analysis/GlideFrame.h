// One frame's Hann-windowed power spectrum, filled only at the bins a search asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "RealFft.h"

namespace bonkel
{
// The power spectrum of the frame of `window` samples of `signal` from
// `start` (samples outside the signal count as 0) under a Hann window,
// zero-padded to the transform's size and scaled as RealFft::HannPower
// scales it. A low partial's search needs a few bins of a transform of
// thousands, and a direct sum over the frame for those few costs a fraction
// of the transform; a wide band takes the transform. The transform and the
// signal must outlive the frame.
class GlideFrame
{
public:
    GlideFrame(const RealFft& fft, const std::vector<float>& signal, long start, size_t window);

    // The spectrum (Size()/2 + 1 bins), holding at least the bins [lo, hi],
    // 0 <= lo <= hi <= Size()/2; other bins hold what earlier calls asked
    // for, or 0.
    const std::vector<float>& Power(long lo, long hi);

    // Frees the spectrum; a later Power starts again.
    void Release();

private:
    // The bins of [lo, hi] not there yet.
    void Direct(long lo, long hi);

    const RealFft* fft_;
    const std::vector<float>* signal_;
    long start_;
    size_t window_;
    std::vector<float> power_;
    std::vector<uint8_t> filled_;
    bool full_ = false;
};
}  // namespace bonkel
