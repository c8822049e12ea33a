// One frame's Hann-windowed power spectrum, filled only at the bins a search asks for.
#include "GlideFrame.h"

#include <cmath>

namespace bonkel
{
GlideFrame::GlideFrame(const RealFft& fft, const std::vector<float>& signal, long start, size_t window)
    : fft_(&fft), signal_(&signal), start_(start), window_(window)
{
}

const std::vector<float>& GlideFrame::Power(long lo, long hi)
{
    if (full_)
        return power_;
    // A direct sum costs about window operations a bin, the transform about
    // size log2(size) / 2.
    const double size = double(fft_->Size());
    if (double(hi - lo + 1) * double(window_) > 0.5 * size * std::log2(size))
    {
        power_ = fft_->HannPower(signal_->data(), signal_->size(), start_, window_);
        full_ = true;
        return power_;
    }
    if (power_.empty())
    {
        power_.assign(fft_->Size() / 2 + 1, 0.0f);
        filled_.assign(power_.size(), 0);
    }
    Direct(lo, hi);
    return power_;
}

void GlideFrame::Release()
{
    std::vector<float>().swap(power_);
    std::vector<uint8_t>().swap(filled_);
    full_ = false;
}

void GlideFrame::Direct(long lo, long hi)
{
    std::vector<long> bins;
    for (long k = lo; k <= hi; ++k)
        if (!filled_[size_t(k)])
            bins.push_back(k);
    if (bins.empty())
        return;
    // The window of the thread's last length, as HannPower makes it.
    thread_local std::vector<double> w;
    thread_local double windowSum = 0.0;
    if (w.size() != window_)
    {
        w.resize(window_);
        windowSum = 0.0;
        for (size_t i = 0; i < window_; ++i)
        {
            w[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * (double(i) + 0.5) / double(window_));
            windowSum += w[i];
        }
    }
    // Each bin's carrier turned by rotation, restarted exactly every 1024
    // samples; the bins side by side.
    const size_t count = bins.size();
    std::vector<double> step(count), rotateRe(count), rotateIm(count), re(count), im(count);
    std::vector<double> sumRe(count, 0.0), sumIm(count, 0.0);
    for (size_t b = 0; b < count; ++b)
    {
        step[b] = -2.0 * M_PI * double(bins[b]) / double(fft_->Size());
        rotateRe[b] = std::cos(step[b]);
        rotateIm[b] = std::sin(step[b]);
    }
    const std::vector<float>& x = *signal_;
    for (size_t i = 0; i < window_; ++i)
    {
        if ((i & 1023) == 0)
            for (size_t b = 0; b < count; ++b)
            {
                re[b] = std::cos(step[b] * double(i));
                im[b] = std::sin(step[b] * double(i));
            }
        // The windowed sample in single precision, as the transform takes it.
        const long at = start_ + long(i);
        const double v = at >= 0 && size_t(at) < x.size() ? double(float(w[i] * double(x[size_t(at)]))) : 0.0;
        for (size_t b = 0; b < count; ++b)
        {
            sumRe[b] += v * re[b];
            sumIm[b] += v * im[b];
            const double nextRe = re[b] * rotateRe[b] - im[b] * rotateIm[b];
            im[b] = re[b] * rotateIm[b] + im[b] * rotateRe[b];
            re[b] = nextRe;
        }
    }
    const double scale = windowSum > 0.0 ? 4.0 / (windowSum * windowSum) : 0.0;
    for (size_t b = 0; b < count; ++b)
    {
        power_[size_t(bins[b])] = float((sumRe[b] * sumRe[b] + sumIm[b] * sumIm[b]) * scale);
        filled_[size_t(bins[b])] = 1;
    }
}
}  // namespace bonkel
