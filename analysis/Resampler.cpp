// libsoxr in one shot: its output is time-aligned with the input (the filter delay removed).
#include "Resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace bonkel
{
Resampler::Resampler(double fromRate, double toRate) : fromRate_(fromRate), toRate_(toRate)
{
    if (!(fromRate > 0.0) || !(toRate > 0.0))
        throw std::invalid_argument("sample rates must be positive");
}

std::vector<double> Resampler::Process(const std::vector<double>& input) const
{
    if (fromRate_ == toRate_ || input.empty())
        return input;
    const double ratio = toRate_ / fromRate_;
    const size_t outCount = size_t(std::ceil(double(input.size()) * ratio - 1e-9));
    std::vector<double> out(outCount + 16, 0.0);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    // High quality (20 bits), linear phase: the analysis subtracts signals
    // converted this way from each other, sample by sample.
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_LINEAR_PHASE);
    size_t done = 0;
    const soxr_error_t error = soxr_oneshot(fromRate_, toRate_, 1, input.data(), input.size(), nullptr, out.data(),
                                            out.size(), &done, &io, &quality, nullptr);
    if (error != nullptr)
        throw std::runtime_error(std::string("resampling failed: ") + error);
    out.resize(outCount);
    return out;
}

std::vector<float> Resampler::Process(const std::vector<float>& input) const
{
    const std::vector<double> out = Process(std::vector<double>(input.begin(), input.end()));
    return std::vector<float>(out.begin(), out.end());
}
}  // namespace bonkel
