// Streaming band-limited resampler from the synthesizer's 48 kHz to the host rate.
#include "QoLv2Resampler.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace
{
// The medium sinc converter: a pass band to about 90% of the lower Nyquist
// frequency at roughly a third of the cost of the best one.
constexpr int kConverter = SRC_SINC_MEDIUM_QUALITY;
// Output frames run through the converter at Init to see how far ahead it
// pulls its input and where an impulse comes out.
constexpr int64_t kProbeFrames = 8192;

// floor(a / b) for b > 0.
int64_t FloorDiv(int64_t a, int64_t b)
{
    int64_t q = a / b;
    if ((a % b) != 0 && a < 0)
        --q;
    return q;
}

// A unit impulse at input frame *cookie.
void ImpulseSource(void* cookie, float* out, uint32_t frames, int64_t first)
{
    const int64_t at = *static_cast<const int64_t*>(cookie);
    std::memset(out, 0, frames * sizeof(float));
    if (at >= first && at < first + frames)
        out[at - first] = 1.0f;
}
}  // namespace

QoLv2Resampler::~QoLv2Resampler()
{
    Release();
}

void QoLv2Resampler::Release()
{
    if (state_ != nullptr)
        src_delete(state_);
    state_ = nullptr;
}

bool QoLv2Resampler::Init(double outputRate)
{
    Release();
    if (!(outputRate >= 8000.0 && outputRate <= 768000.0) || std::floor(outputRate) != outputRate)
        return false;
    rate_ = static_cast<uint32_t>(outputRate);
    inputEnd_ = 0;
    outputPos_ = 0;
    latency_ = 0;
    lead_ = 0;
    if (Bypass())
        return true;
    block_.assign(kBlock, 0.0f);
    int error = 0;
    state_ = src_callback_new(&QoLv2Resampler::Pull, kConverter, 1, &error, this);
    if (state_ == nullptr)
        return false;

    // An impulse where it falls on the output grid when the rates allow:
    // the frame of its peak gives the converter's own delay.
    const int64_t grid = kInputRate / std::gcd<int64_t>(kInputRate, rate_);
    int64_t impulse = grid <= 4800 ? grid * ((1024 + grid - 1) / grid) : 4800;
    const double ratio = static_cast<double>(rate_) / kInputRate;
    source_ = &ImpulseSource;
    cookie_ = &impulse;
    // Reading one frame at a time pulls input soonest: the worst case for
    // how far the input runs ahead of the output.
    double ahead = 0.0;
    int64_t peakFrame = 0;
    float peak = -1.0f;
    for (int64_t j = 0; j < kProbeFrames; ++j)
    {
        ahead = std::max(ahead, static_cast<double>(inputEnd_) * ratio - static_cast<double>(j));
        float y = 0.0f;
        if (src_callback_read(state_, ratio, 1, &y) != 1)
        {
            Release();
            return false;
        }
        if (std::fabs(y) > peak)
        {
            peak = std::fabs(y);
            peakFrame = j;
        }
    }
    const int64_t delay = std::max<int64_t>(0, std::llround(static_cast<double>(peakFrame) - impulse * ratio));
    // A note at output frame j goes to an input frame not pulled yet, with
    // a block to spare for requests split differently from the probe's.
    lead_ = static_cast<int64_t>(std::ceil(ahead + kBlock * ratio)) + 1;
    latency_ = static_cast<uint32_t>(lead_ + delay);

    // A fresh converter for the stream, with nothing of the probe left in it.
    src_delete(state_);
    source_ = nullptr;
    cookie_ = nullptr;
    inputEnd_ = 0;
    outputPos_ = 0;
    state_ = src_callback_new(&QoLv2Resampler::Pull, kConverter, 1, &error, this);
    return state_ != nullptr;
}

int64_t QoLv2Resampler::InputFrameFor(int64_t j) const
{
    if (Bypass())
        return j;
    // ceil((j + lead) * 48000 / rate)
    return -FloorDiv(-(j + lead_) * kInputRate, rate_);
}

long QoLv2Resampler::Pull(void* self, float** data)
{
    auto* r = static_cast<QoLv2Resampler*>(self);
    float* block = r->block_.data();
    if (r->source_ != nullptr)
        r->source_(r->cookie_, block, kBlock, r->inputEnd_);
    else
        std::memset(block, 0, kBlock * sizeof(float));
    r->inputEnd_ += kBlock;
    *data = block;
    return kBlock;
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
    if (state_ == nullptr)
    {
        std::memset(out, 0, frames * sizeof(float));
        return;
    }
    source_ = source;
    cookie_ = cookie;
    const double ratio = static_cast<double>(rate_) / kInputRate;
    const long made = src_callback_read(state_, ratio, static_cast<long>(frames), out);
    const uint32_t done = made > 0 ? static_cast<uint32_t>(made) : 0;
    if (done < frames)
        std::memset(out + done, 0, (frames - done) * sizeof(float));  // a converter error: silence, not garbage
    outputPos_ += frames;
}
