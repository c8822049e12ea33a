// kissfft's real transform behind a small wrapper that keeps a thread's recent tables.
#include "RealFft.h"

#include <kiss_fft.h>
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
// holds the transform's scratch, so each thread has its own; the most recent
// sizes are kept, up to 48 of them and 64 MB, enough for all that one
// analysis and the measures taken after it ask for (fewer, and every
// recording would make them all again: each has sizes of its own, its
// whole-hit window's and the glides', that would push out the common ones).
enum class Kind
{
    kRealForward,
    kRealInverse,
    kComplexForward,
};

std::shared_ptr<void> Tables(size_t size, Kind kind)
{
    struct Entry
    {
        size_t size;
        Kind kind;
        std::shared_ptr<void> config;
        size_t bytes;
    };
    constexpr size_t kKept = 48;
    constexpr size_t kKeptBytes = size_t(64) << 20;
    thread_local size_t keptBytes = 0;
    thread_local std::vector<Entry> recent;
    for (size_t i = 0; i < recent.size(); ++i)
        if (recent[i].size == size && recent[i].kind == kind)
        {
            std::rotate(recent.begin(), recent.begin() + long(i), recent.begin() + long(i) + 1);
            return recent.front().config;
        }
    std::shared_ptr<void> made;
    if (kind == Kind::kComplexForward)
    {
        void* config = kiss_fft_alloc(int(size), 0, nullptr, nullptr);
        if (config == nullptr)
            throw std::bad_alloc();
        made = std::shared_ptr<void>(config, [](void* c) { kiss_fft_free(c); });
    }
    else
    {
        void* config = kiss_fftr_alloc(int(size), kind == Kind::kRealInverse ? 1 : 0, nullptr, nullptr);
        if (config == nullptr)
            throw std::bad_alloc();
        made = std::shared_ptr<void>(config, [](void* c) { kiss_fftr_free(c); });
    }
    // About a complex twiddle per point, either kind.
    const size_t bytes = 8 * size;
    while (!recent.empty() && (recent.size() >= kKept || keptBytes + bytes > kKeptBytes))
    {
        keptBytes -= recent.back().bytes;
        recent.pop_back();
    }
    recent.insert(recent.begin(), Entry{size, kind, made, bytes});
    keptBytes += bytes;
    return made;
}
}  // namespace

size_t RealFft::FastSizeAtLeast(size_t n)
{
    return 2 * size_t(kiss_fft_next_fast_size(int((std::max<size_t>(n, 2) + 1) / 2)));
}

RealFft::RealFft(size_t size, bool withInverse) : size_(size)
{
    if (size < 2 || size % 2 != 0)
        throw std::invalid_argument("FFT size must be even");
    config_ = Tables(size, Kind::kRealForward);
    if (withInverse)
        inverse_ = Tables(size, Kind::kRealInverse);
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
    // The window of the thread's last length is kept: frames of one length
    // come in runs.
    struct Window
    {
        size_t length = 0;
        size_t size = 0;
        std::vector<double> w;
        double sum = 0.0;
    };
    thread_local Window window;
    if (window.length != length || window.size != size_)
    {
        window.length = length;
        window.size = size_;
        window.w.clear();
        window.sum = 0.0;
        for (size_t i = 0; i < length && i < size_; ++i)
        {
            window.w.push_back(0.5 - 0.5 * std::cos(2.0 * M_PI * (double(i) + 0.5) / double(length)));
            window.sum += window.w.back();
        }
    }
    // The frame and its spectrum in buffers the thread keeps: frames come
    // by the dozen, and fresh big buffers cost a page fault per 4 kB.
    thread_local std::vector<float> frame;
    thread_local std::vector<std::complex<float>> spectrum;
    frame.assign(size_, 0.0f);
    spectrum.resize(size_ / 2 + 1);
    const double windowSum = window.sum;
    for (size_t i = 0; i < window.w.size(); ++i)
    {
        const long at = start + long(i);
        if (at >= 0 && size_t(at) < signalLength)
            frame[i] = float(window.w[i] * signal[at]);
    }
    Forward(frame.data(), spectrum.data());
    std::vector<float> power(spectrum.size());
    // A cosine of amplitude A gives a peak of A * windowSum / 2.
    const double scale = windowSum > 0.0 ? 4.0 / (windowSum * windowSum) : 0.0;
    for (size_t i = 0; i < spectrum.size(); ++i)
        power[i] = float(std::norm(spectrum[i]) * scale);
    return power;
}

std::vector<float> RealFft::PaddedPower(const float* input, size_t length, size_t size)
{
    constexpr size_t kWays = 16;
    const size_t part = size / kWays;
    if (size % (2 * kWays) != 0 || length > part)
        throw std::invalid_argument("padded transform: size must be a multiple of 32 and hold 16 x the input");
    // Bin 16 q + r of the padded transform is bin q of the part-point
    // transform of x[n] exp(-2 pi i r n / size): the input fits in one part.
    // The input is real, so residues 9..15 are the mirror images of 7..1.
    std::vector<float> power(size / 2 + 1);
    // Residues 0 and 8 together: bin 8 j of the padded transform is bin j of
    // the 2 part-point transform of the input, and that input is real, so
    // one real transform (as costly as one complex transform of part points)
    // gives both.
    {
        const std::shared_ptr<void> tables = Tables(2 * part, Kind::kRealForward);
        thread_local std::vector<float> in;
        thread_local std::vector<kiss_fft_cpx> out;
        in.assign(2 * part, 0.0f);
        std::copy(input, input + length, in.begin());
        out.resize(part + 1);
        kiss_fftr(static_cast<kiss_fftr_cfg>(tables.get()), in.data(), out.data());
        for (size_t j = 0; j <= part; ++j)
            power[kWays / 2 * j] = out[j].r * out[j].r + out[j].i * out[j].i;
    }
    const std::shared_ptr<void> tables = Tables(part, Kind::kComplexForward);
    const kiss_fft_cfg config = static_cast<kiss_fft_cfg>(tables.get());
    thread_local std::vector<kiss_fft_cpx> in;
    thread_local std::vector<kiss_fft_cpx> out;
    in.assign(part, kiss_fft_cpx{0.0f, 0.0f});
    out.resize(part);
    for (size_t r = 1; r < kWays / 2; ++r)
    {
        // The twiddles by rotation, restarted exactly every 1024 samples.
        const double step = -2.0 * M_PI * double(r) / double(size);
        const double rotateRe = std::cos(step);
        const double rotateIm = std::sin(step);
        double re = 1.0;
        double im = 0.0;
        for (size_t n = 0; n < length; ++n)
        {
            if ((n & 1023) == 0)
            {
                re = std::cos(step * double(n));
                im = std::sin(step * double(n));
            }
            in[n] = {float(double(input[n]) * re), float(double(input[n]) * im)};
            const double nextRe = re * rotateRe - im * rotateIm;
            im = re * rotateIm + im * rotateRe;
            re = nextRe;
        }
        kiss_fft(config, in.data(), out.data());
        for (size_t q = 0; q < part; ++q)
        {
            const float p = out[q].r * out[q].r + out[q].i * out[q].i;
            const size_t k = kWays * q + r;
            if (k <= size / 2)
                power[k] = p;
            // The mirror bin size - k = 16 (part - q - 1) + (16 - r).
            const size_t mirror = size - k;
            if (mirror <= size / 2)
                power[mirror] = p;
        }
    }
    return power;
}
}  // namespace bonkel
