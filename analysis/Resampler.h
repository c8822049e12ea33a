// Band-limited sample-rate conversion for analysis work (libsoxr, high quality, linear phase).
#pragma once

#include <vector>

namespace bonkel
{
class Resampler
{
public:
    // Output sample i sits at input time i * fromRate / toRate; the output
    // has ceil(n * toRate / fromRate) samples. Equal rates copy.
    Resampler(double fromRate, double toRate);

    std::vector<double> Process(const std::vector<double>& input) const;
    std::vector<float> Process(const std::vector<float>& input) const;

private:
    double fromRate_;
    double toRate_;
};
}  // namespace bonkel
