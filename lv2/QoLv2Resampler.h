// Streaming band-limited resampler from the synthesizer's 48 kHz to the host rate.
#pragma once

#include <cstdint>
#include <vector>

struct SRC_STATE_tag;

// A windowed-sinc converter of the system's samplerate library, pulling its
// input through a callback. The input is pulled from a source function in
// order, in blocks of kBlock frames, and the converter reads ahead of its
// output; an input frame at or after InputFrameFor(j) is first asked for
// while output frame j or a later one is produced, so an event at output
// frame j can still place sound there. That sound comes out at output frame
// j + Latency(), up to the rounding onto the 48 kHz grid. Init measures the
// read-ahead and the converter's own delay by running an impulse through it.
// Init allocates; Render never does.
class QoLv2Resampler
{
public:
    static constexpr uint32_t kInputRate = 48000;
    static constexpr uint32_t kBlock = 16;  // input frames per source call: the look-ahead grows with it
    // Fills `frames` input frames starting at absolute input frame `first`.
    using SourceFunc = void (*)(void* cookie, float* out, uint32_t frames, int64_t first);

    QoLv2Resampler() = default;
    ~QoLv2Resampler();
    QoLv2Resampler(const QoLv2Resampler&) = delete;
    QoLv2Resampler& operator=(const QoLv2Resampler&) = delete;

    // False for a rate outside 8000..768000 Hz or not a whole number of Hz,
    // or when the converter cannot be made.
    bool Init(double outputRate);
    bool Bypass() const { return rate_ == kInputRate; }
    uint32_t Latency() const { return latency_; }
    uint32_t Rate() const { return rate_; }

    // The first input frame whose sound appears at output frame `j` or later.
    int64_t InputFrameFor(int64_t j) const;
    // Input frames handed out by the source so far.
    int64_t InputEnd() const { return inputEnd_; }

    // Appends `frames` output frames.
    void Render(float* out, uint32_t frames, SourceFunc source, void* cookie);

private:
    static long Pull(void* self, float** data);
    void Release();

    uint32_t rate_ = kInputRate;
    uint32_t latency_ = 0;
    int64_t lead_ = 0;  // output frames between a note and its input frame's output time
    SRC_STATE_tag* state_ = nullptr;
    std::vector<float> block_;
    SourceFunc source_ = nullptr;
    void* cookie_ = nullptr;
    int64_t inputEnd_ = 0;   // input frames rendered so far
    int64_t outputPos_ = 0;  // output frames produced so far
};
