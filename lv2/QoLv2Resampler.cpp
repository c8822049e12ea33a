// Streaming band-limited resampler from the synthesizer's 48 kHz to the host rate.
#include "QoLv2Resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
// Zeroth-order modified Bessel function, for the Kaiser window.
double BesselI0(double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 30; ++k)
    {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

// floor(a / b) for b > 0.
int64_t FloorDiv(int64_t a, int64_t b)
{
    int64_t q = a / b;
    if ((a % b) != 0 && a < 0)
        --q;
    return q;
}
}  // namespace

bool QoLv2Resampler::Init(double outputRate)
{
    if (!(outputRate >= 8000.0 && outputRate <= 768000.0) || std::floor(outputRate) != outputRate)
        return false;
    rate_ = static_cast<uint32_t>(outputRate);
    historyStart_ = 0;
    inputEnd_ = 0;
    outputPos_ = 0;
    if (Bypass())
    {
        latency_ = 0;
        return true;
    }
    const double step = static_cast<double>(kInputRate) / rate_;
    // Pass band to 92% of the lower Nyquist frequency; the kernel widens as
    // the cut-off falls so the transition band stays as steep.
    const double scale = std::min(1.0, 1.0 / step);
    const double cutoff = 0.46 * scale;  // cycles per input sample
    halfWidth_ = static_cast<int32_t>(std::ceil(12.0 / scale));
    const int32_t taps = 2 * halfWidth_;
    const double beta = 8.0;
    const double i0beta = BesselI0(beta);
    table_.assign(static_cast<size_t>(kPhases + 1) * taps, 0.0f);
    for (uint32_t p = 0; p <= kPhases; ++p)
    {
        const double frac = static_cast<double>(p) / kPhases;
        double sum = 0.0;
        std::vector<double> row(static_cast<size_t>(taps));
        for (int32_t i = 0; i < taps; ++i)
        {
            const double x = (i - halfWidth_ + 1) - frac;  // distance from the interpolation point
            const double arg = 2.0 * cutoff * x;
            const double sinc = std::fabs(arg) < 1e-12 ? 1.0 : std::sin(M_PI * arg) / (M_PI * arg);
            const double r = x / halfWidth_;
            const double window = std::fabs(r) >= 1.0 ? 0.0 : BesselI0(beta * std::sqrt(1.0 - r * r)) / i0beta;
            row[i] = sinc * window;
            sum += row[i];
        }
        for (int32_t i = 0; i < taps; ++i)
            table_[static_cast<size_t>(p) * taps + i] = static_cast<float>(row[i] / sum);  // unit gain at DC
    }
    latency_ = static_cast<uint32_t>(std::ceil((halfWidth_ + 1) / step)) + 1;
    const size_t capacity = static_cast<size_t>(std::ceil(kSubBlock * step)) + 2 * halfWidth_ + 16;
    history_.assign(capacity, 0.0f);
    // The first kernels reach back before the stream: silence stands in.
    historyStart_ = FloorDiv(-static_cast<int64_t>(latency_) * kInputRate, rate_) - halfWidth_ + 1;
    inputEnd_ = historyStart_;
    return true;
}

int64_t QoLv2Resampler::InputFrameFor(int64_t j) const
{
    if (Bypass())
        return j;
    // ceil(j * 48000 / rate)
    return -FloorDiv(-j * kInputRate, rate_);
}

void QoLv2Resampler::Render(float* out, uint32_t frames, SourceFunc source, void* cookie)
{
    if (Bypass())
    {
        source(cookie, out, frames, outputPos_);
        outputPos_ += frames;
        inputEnd_ = outputPos_;
        return;
    }
    while (frames > 0)
    {
        const uint32_t n = std::min(frames, kSubBlock);
        RenderSub(out, n, source, cookie);
        out += n;
        frames -= n;
    }
}

void QoLv2Resampler::RenderSub(float* out, uint32_t frames, SourceFunc source, void* cookie)
{
    const int64_t first = outputPos_ - latency_;
    const int64_t last = first + frames - 1;
    // Input frames [keepFrom, need) cover every kernel of this block.
    const int64_t keepFrom = FloorDiv(first * kInputRate, rate_) - halfWidth_ + 1;
    const int64_t need = FloorDiv(last * kInputRate, rate_) + halfWidth_ + 1;
    if (keepFrom > historyStart_)
    {
        const int64_t drop = std::min<int64_t>(keepFrom - historyStart_, inputEnd_ - historyStart_);
        const int64_t keep = (inputEnd_ - historyStart_) - drop;
        if (keep > 0)
            std::memmove(history_.data(), history_.data() + drop, static_cast<size_t>(keep) * sizeof(float));
        historyStart_ += drop;
    }
    if (need > inputEnd_)
    {
        const uint32_t count = static_cast<uint32_t>(need - inputEnd_);
        float* dst = history_.data() + (inputEnd_ - historyStart_);
        if (inputEnd_ < 0)
        {
            // Before the stream starts there is only silence.
            const uint32_t zeros = static_cast<uint32_t>(std::min<int64_t>(-inputEnd_, count));
            std::memset(dst, 0, zeros * sizeof(float));
            if (count > zeros)
                source(cookie, dst + zeros, count - zeros, 0);
        }
        else
        {
            source(cookie, dst, count, inputEnd_);
        }
        inputEnd_ = need;
    }
    const int32_t taps = 2 * halfWidth_;
    const float* history = history_.data();
    const float* table = table_.data();
    for (uint32_t k = 0; k < frames; ++k)
    {
        const int64_t num = (first + k) * static_cast<int64_t>(kInputRate);
        const int64_t base = FloorDiv(num, rate_);
        const int64_t rem = num - base * rate_;
        const float phase = static_cast<float>(rem) * (static_cast<float>(kPhases) / static_cast<float>(rate_));
        uint32_t p = static_cast<uint32_t>(phase);
        if (p >= kPhases)
            p = kPhases - 1;
        const float t = phase - static_cast<float>(p);
        const float* row0 = table + static_cast<size_t>(p) * taps;
        const float* row1 = row0 + taps;
        const float* x = history + (base - halfWidth_ + 1 - historyStart_);
        float a = 0.0f, b = 0.0f;
        for (int32_t i = 0; i < taps; ++i)
        {
            a += x[i] * row0[i];
            b += x[i] * row1[i];
        }
        out[k] = a + (b - a) * t;
    }
    outputPos_ += frames;
}
