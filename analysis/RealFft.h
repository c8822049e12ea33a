// Real-input FFT of a fixed even size (kissfft), with Hann-windowed power spectra.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <vector>

namespace bonkel
{
class RealFft
{
public:
    // size must be even; the inverse transform's tables (as costly as the
    // forward's on the big zero-padded sizes) are made only when asked for.
    // A thread reuses the tables of its last few sizes, so a transform is
    // used only by the thread that made it.
    explicit RealFft(size_t size, bool withInverse = false);
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    size_t Size() const { return size_; }

    // The smallest even size of at least `n` whose transform is fast: one of
    // factors 2, 3 and 5 only.
    static size_t FastSizeAtLeast(size_t n);

    // Spectrum of `input` (Size() samples): Size()/2 + 1 bins.
    std::vector<std::complex<float>> Forward(const std::vector<float>& input) const;
    // The same into `spectrum` (Size()/2 + 1 bins), with no copy in between.
    void Forward(const float* input, std::complex<float>* spectrum) const;

    // |X[k]|^2 for the bins 0..size/2 of the `size`-point transform X of
    // `length` samples zero-padded, where size is a multiple of 32 and at
    // least 16 x length: as short transforms of size/16 points (the input
    // being real, one real transform of twice that and seven complex ones),
    // which stay in cache where the big one would not.
    static std::vector<float> PaddedPower(const float* input, size_t length, size_t size);

    // Signal of Size() samples from Size()/2 + 1 bins; Inverse(Forward(x))
    // gives x back (the 1 / Size() is applied here). Needs withInverse.
    std::vector<float> Inverse(const std::vector<std::complex<float>>& spectrum) const;

    // Power spectrum of `length` samples of `signal` from `start` (samples
    // outside the signal count as 0), Hann-windowed over `length` and
    // zero-padded to Size(). Scaled so a unit-amplitude sinusoid on a bin
    // centre gives a power of 1.
    std::vector<float> HannPower(const float* signal, size_t signalLength, long start, size_t length) const;

private:
    size_t size_;
    std::shared_ptr<void> config_;
    std::shared_ptr<void> inverse_;
};
}  // namespace bonkel
