// Streaming band-limited resampler from the synthesizer's 48 kHz to the host rate.
#pragma once

#include <cstdint>
#include <vector>

// Windowed-sinc interpolation from a polyphase table. Output frame j is the
// input signal at time (j - Latency()) * 48000 / rate, so the delay is a
// whole number of output frames, known in advance and reported to the host.
// The input is pulled from a source function in order, never earlier than
// an output frame needs it: an input frame at or after
// ceil(j * 48000 / rate) is first asked for while output frame j or a later
// one is produced, so an event at output frame j can still place sound at
// that input frame. Init allocates; Render never does.
class QoLv2Resampler
{
public:
    static constexpr uint32_t kInputRate = 48000;
    // Fills `frames` input frames starting at absolute input frame `first`.
    using SourceFunc = void (*)(void* cookie, float* out, uint32_t frames, int64_t first);

    // False for a rate outside 8000..768000 Hz or not a whole number of Hz.
    bool Init(double outputRate);
    bool Bypass() const { return rate_ == kInputRate; }
    uint32_t Latency() const { return latency_; }
    uint32_t Rate() const { return rate_; }

    // The first input frame whose sound appears at output frame `j` or later.
    int64_t InputFrameFor(int64_t j) const;

    // Appends `frames` output frames.
    void Render(float* out, uint32_t frames, SourceFunc source, void* cookie);

private:
    static constexpr uint32_t kPhases = 512;
    static constexpr uint32_t kSubBlock = 256;

    void RenderSub(float* out, uint32_t frames, SourceFunc source, void* cookie);

    uint32_t rate_ = kInputRate;
    uint32_t latency_ = 0;
    int32_t halfWidth_ = 0;  // taps on each side of the interpolation point
    std::vector<float> table_;  // (kPhases + 1) rows of 2 * halfWidth_ taps
    std::vector<float> history_;
    int64_t historyStart_ = 0;  // absolute input frame of history_[0]
    int64_t inputEnd_ = 0;      // input frames rendered so far
    int64_t outputPos_ = 0;     // output frames produced so far
};
