// Band-limited sample-rate conversion (Kaiser-windowed sinc) for analysis work.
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
    double Kernel(double t) const;

    double ratio_;      // toRate / fromRate
    double halfWidth_;  // kernel half length in input samples
    std::vector<double> table_;  // kernel at kTableSteps points per input sample
};
}  // namespace bonkel
