// Kaiser-windowed sinc interpolation at an arbitrary rate ratio.
#include "Resampler.h"

#include <algorithm>
#include <cmath>

namespace bonkel
{
namespace
{
constexpr int kZeroCrossings = 24;
constexpr double kTableSteps = 512.0;
}

Resampler::Resampler(double fromRate, double toRate)
    : ratio_(toRate / fromRate)
{
    // The pass band ends a little below the lower Nyquist rate; the kernel is
    // tabulated once, so conversion costs one lookup per tap.
    const double cutoff = 0.97 * std::min(1.0, ratio_);
    halfWidth_ = kZeroCrossings / cutoff;
    const double beta = 8.6;
    const double besselBeta = std::cyl_bessel_i(0.0, beta);
    const size_t size = size_t(std::ceil(halfWidth_ * kTableSteps)) + 2;
    table_.resize(size, 0.0);
    for (size_t i = 0; i < size; ++i)
    {
        const double t = double(i) / kTableSteps;
        const double u = t / halfWidth_;
        if (u >= 1.0)
            break;
        const double window = std::cyl_bessel_i(0.0, beta * std::sqrt(1.0 - u * u)) / besselBeta;
        const double x = M_PI * cutoff * t;
        table_[i] = cutoff * (i == 0 ? 1.0 : std::sin(x) / x) * window;
    }
}

double Resampler::Kernel(double t) const
{
    const double at = std::fabs(t) * kTableSteps;
    const size_t i = size_t(at);
    if (i + 1 >= table_.size())
        return 0.0;
    const double frac = at - double(i);
    return table_[i] + frac * (table_[i + 1] - table_[i]);
}
std::vector<double> Resampler::Process(const std::vector<double>& input) const
{
    if (std::fabs(ratio_ - 1.0) < 1e-12)
        return input;
    const size_t n = input.size();
    const size_t outCount = size_t(std::ceil(double(n) * ratio_ - 1e-9));
    std::vector<double> out(outCount, 0.0);
    const double step = 1.0 / ratio_;
    for (size_t i = 0; i < outCount; ++i)
    {
        const double t = double(i) * step;
        const long first = std::max(0L, long(std::ceil(t - halfWidth_)));
        const long last = std::min(long(n) - 1, long(std::floor(t + halfWidth_)));
        double sum = 0.0;
        for (long k = first; k <= last; ++k)
            sum += input[size_t(k)] * Kernel(t - double(k));
        out[i] = sum;
    }
    return out;
}

std::vector<float> Resampler::Process(const std::vector<float>& input) const
{
    const std::vector<double> out = Process(std::vector<double>(input.begin(), input.end()));
    return std::vector<float>(out.begin(), out.end());
}
}  // namespace bonkel
