// kissfft's real transform behind a small wrapper that keeps a thread's recent tables.
#include "RealFft.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace bonkel
{
namespace
{
// The tables of one size and direction, kept for the thread's next
// transforms: analyses of one sample rate ask for the same few sizes again
// and again, and a big size's tables cost as much as a transform. A table
// holds the transform's scratch, so each thread has its own; the few most
// recent sizes are kept.
std::shared_ptr<void> Tables(size_t size, bool inverse)
{
    struct Entry
    {
        size_t size;
        bool inverse;
        std::shared_ptr<void> config;
    };
    constexpr size_t kKept = 6;
    thread_local std::vector<Entry> recent;
    for (size_t i = 0; i < recent.size(); ++i)
        if (recent[i].size == size && recent[i].inverse == inverse)
        {
            std::rotate(recent.begin(), recent.begin() + long(i), recent.begin() + long(i) + 1);
            return recent.front().config;
        }
    void* config = kiss_fftr_alloc(int(size), inverse ? 1 : 0, nullptr, nullptr);
    if (config == nullptr)
        throw std::bad_alloc();
    std::shared_ptr<void> made(config, [](void* c) { kiss_fftr_free(c); });
    if (recent.size() >= kKept)
        recent.pop_back();
    recent.insert(recent.begin(), Entry{size, inverse, made});
    return made;
}
}  // namespace

RealFft::RealFft(size_t size, bool withInverse) : size_(size)
{
    if (size < 2 || size % 2 != 0)
        throw std::invalid_argument("FFT size must be even");
    config_ = Tables(size, false);
    if (withInverse)
        inverse_ = Tables(size, true);
}

std::vector<float> RealFft::Inverse(const std::vector<std::complex<float>>& spectrum) const
{
    if (inverse_ == nullptr)
        throw std::logic_error("RealFft made without the inverse transform");
    std::vector<kiss_fft_cpx> in(size_ / 2 + 1, kiss_fft_cpx{0.0f, 0.0f});
    for (size_t i = 0; i < in.size() && i < spectrum.size(); ++i)
        in[i] = {spectrum[i].real(), spectrum[i].imag()};
    std::vector<float> out(size_);
    kiss_fftri(static_cast<kiss_fftr_cfg>(inverse_.get()), in.data(), out.data());
    const float scale = 1.0f / float(size_);
    for (float& v : out)
        v *= scale;
    return out;
}

std::vector<std::complex<float>> RealFft::Forward(const std::vector<float>& input) const
{
    std::vector<std::complex<float>> spectrum(size_ / 2 + 1);
    Forward(input.data(), spectrum.data());
    return spectrum;
}

void RealFft::Forward(const float* input, std::complex<float>* spectrum) const
{
    // A complex<float> is two floats, real part first, as kiss_fft_cpx is.
    static_assert(sizeof(std::complex<float>) == sizeof(kiss_fft_cpx));
    kiss_fftr(static_cast<kiss_fftr_cfg>(config_.get()), input, reinterpret_cast<kiss_fft_cpx*>(spectrum));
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
