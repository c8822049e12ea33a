// kissfft's real transform behind a small owning wrapper.
#include "RealFft.h"

#include <kiss_fftr.h>

#include <cmath>
#include <stdexcept>

namespace bonkel
{
RealFft::RealFft(size_t size, bool withInverse) : size_(size), config_(nullptr), inverse_(nullptr)
{
    if (size < 2 || size % 2 != 0)
        throw std::invalid_argument("FFT size must be even");
    config_ = kiss_fftr_alloc(int(size), 0, nullptr, nullptr);
    if (withInverse)
        inverse_ = kiss_fftr_alloc(int(size), 1, nullptr, nullptr);
    if (config_ == nullptr || (withInverse && inverse_ == nullptr))
    {
        kiss_fftr_free(config_);
        kiss_fftr_free(inverse_);
        throw std::bad_alloc();
    }
}

RealFft::~RealFft()
{
    kiss_fftr_free(config_);
    kiss_fftr_free(inverse_);
}

std::vector<float> RealFft::Inverse(const std::vector<std::complex<float>>& spectrum) const
{
    if (inverse_ == nullptr)
        throw std::logic_error("RealFft made without the inverse transform");
    std::vector<kiss_fft_cpx> in(size_ / 2 + 1, kiss_fft_cpx{0.0f, 0.0f});
    for (size_t i = 0; i < in.size() && i < spectrum.size(); ++i)
        in[i] = {spectrum[i].real(), spectrum[i].imag()};
    std::vector<float> out(size_);
    kiss_fftri(static_cast<kiss_fftr_cfg>(inverse_), in.data(), out.data());
    const float scale = 1.0f / float(size_);
    for (float& v : out)
        v *= scale;
    return out;
}

std::vector<std::complex<float>> RealFft::Forward(const std::vector<float>& input) const
{
    std::vector<kiss_fft_cpx> out(size_ / 2 + 1);
    kiss_fftr(static_cast<kiss_fftr_cfg>(config_), input.data(), out.data());
    std::vector<std::complex<float>> spectrum(out.size());
    for (size_t i = 0; i < out.size(); ++i)
        spectrum[i] = {out[i].r, out[i].i};
    return spectrum;
}

std::vector<float> RealFft::HannPower(const float* signal, size_t signalLength, long start, size_t length) const
{
    std::vector<float> frame(size_, 0.0f);
    double windowSum = 0.0;
    for (size_t i = 0; i < length && i < size_; ++i)
    {
        const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * (double(i) + 0.5) / double(length));
        windowSum += w;
        const long at = start + long(i);
        if (at >= 0 && size_t(at) < signalLength)
            frame[i] = float(w * signal[at]);
    }
    const std::vector<std::complex<float>> spectrum = Forward(frame);
    std::vector<float> power(spectrum.size());
    // A cosine of amplitude A gives a peak of A * windowSum / 2.
    const double scale = windowSum > 0.0 ? 4.0 / (windowSum * windowSum) : 0.0;
    for (size_t i = 0; i < spectrum.size(); ++i)
        power[i] = float(std::norm(spectrum[i]) * scale);
    return power;
}
}  // namespace bonkel
