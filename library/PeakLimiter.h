// A look-ahead peak limiter that keeps interleaved frames under a ceiling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bonkel
{
// Delays the sound by kLookahead frames and lowers its gain ahead of every
// peak so that no sample leaves above the ceiling: for a frame n the gain is
// the least, over the peaks k within the look-ahead, of a line that falls
// from 1 (kLookahead frames before k) to ceiling / |peak k| (at k), and it
// rises again by at most 1 / kReleaseFrames per frame. All channels of a
// frame share one gain, so the image stays where it was. Frames out equal
// frames in once Flush has run.
class PeakLimiter
{
public:
    static constexpr uint32_t kLookahead = 48;       // 1 ms at 48000 Hz
    static constexpr uint32_t kReleaseFrames = 2400;  // back to unity gain within 50 ms

    // The ceiling as a linear amplitude (0 dBFS is 1).
    void Init(uint32_t channels, float ceiling);
    // Takes `frames` frames and appends the frames that leave the delay to
    // `out` (interleaved).
    void Process(const float* in, size_t frames, std::vector<float>& out);
    // Pushes out the frames still held.
    void Flush(std::vector<float>& out);
    // Frames whose gain was lowered.
    uint64_t LimitedFrames() const { return limitedFrames_; }

private:
    void Push(const float* frame, bool real, std::vector<float>& out);

    uint32_t channels_ = 1;
    float ceiling_ = 1.0f;
    std::vector<float> delay_;     // kLookahead + 1 frames, ring
    std::vector<float> required_;  // the gain each held frame needs, ring
    uint64_t pushed_ = 0;
    uint64_t realFrames_ = 0;
    uint64_t emitted_ = 0;
    float gain_ = 1.0f;
    uint64_t limitedFrames_ = 0;
};
}  // namespace bonkel
