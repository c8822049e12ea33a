// A look-ahead peak limiter that keeps interleaved frames under a ceiling.
#include "PeakLimiter.h"

#include <algorithm>
#include <cmath>

namespace bonkel
{
// Turns frames down ahead of loud ones by holding them in a ring while later frames arrive. Init
// sets the channels and the ceiling and clears the state, Process feeds the sound through Push,
// and Flush feeds silence until as many frames have left as came in. Call them in that order; the
// frame counters tell Push which slot is leaving.
void PeakLimiter::Init(uint32_t channels, float ceiling)
{
    channels_ = channels;
    ceiling_ = ceiling;
    delay_.assign(size_t(kLookahead + 1) * channels, 0.0f);
    required_.assign(kLookahead + 1, 1.0f);
    pushed_ = 0;
    realFrames_ = 0;
    emitted_ = 0;
    gain_ = 1.0f;
    limitedFrames_ = 0;
}

void PeakLimiter::Push(const float* frame, bool real, std::vector<float>& out)
{
    const uint32_t ring = kLookahead + 1;
    const size_t slot = size_t(pushed_ % ring);
    float peak = 0.0f;
    for (uint32_t c = 0; c < channels_; ++c)
    {
        delay_[slot * channels_ + c] = frame[c];
        // A NaN or infinity counts as silence here, so it does not pull the gain down; it leaves
        // as 0.
        peak = std::max(peak, std::isfinite(frame[c]) ? std::fabs(frame[c]) : 0.0f);
    }
    required_[slot] = peak > ceiling_ ? ceiling_ / peak : 1.0f;
    ++pushed_;
    if (real)
        ++realFrames_;
    if (pushed_ <= kLookahead)
        return;

    // The frame leaving now is the oldest one held; the newest is kLookahead
    // frames ahead of it.
    const uint64_t leaving = pushed_ - 1 - kLookahead;
    float target = 1.0f;
    for (uint32_t d = 0; d <= kLookahead; ++d)
    {
        // With ceiling 0.5 and a peak of 1.0, r is 0.5: 24 frames ahead the line stands at 0.5 +
        // 0.5 * 24 / 48 = 0.75, and at d = 0 it reaches 0.5.
        const float r = required_[size_t((leaving + d) % ring)];
        if (r < 1.0f)
            target = std::min(target, r + (1.0f - r) * float(d) / float(kLookahead));
    }
    // Falls at once but climbs by 1/2400 per frame: from 0.5 back to 1 takes 1200 frames.
    gain_ = std::min(target, gain_ + 1.0f / float(kReleaseFrames));
    if (emitted_ >= realFrames_)
        return;  // a frame of the flush, not of the sound
    const size_t at = size_t(leaving % ring) * channels_;
    if (gain_ < 1.0f)
        ++limitedFrames_;
    for (uint32_t c = 0; c < channels_; ++c)
    {
        const float v = delay_[at + c] * gain_;
        // The gain already brings peaks down to the ceiling; the clamp catches float rounding
        // above it.
        out.push_back(std::isfinite(v) ? std::min(ceiling_, std::max(-ceiling_, v)) : 0.0f);
    }
    ++emitted_;
}

void PeakLimiter::Process(const float* in, size_t frames, std::vector<float>& out)
{
    for (size_t i = 0; i < frames; ++i)
        Push(in + i * channels_, true, out);
}

void PeakLimiter::Flush(std::vector<float>& out)
{
    const std::vector<float> silence(channels_, 0.0f);
    while (emitted_ < realFrames_)
        Push(silence.data(), false, out);
}
}  // namespace bonkel
