// The voice's exciter: the excitation copied from its file ahead of the resampling, and resampled by the pitch
// into a bounded window ahead of the read position.
#pragma once

#include <cstdint>

#include "QO/SoundEngine/Common/QoTypes.h"

class BonkelMedia;
class IQoPluginMemAlloc;
class IQoSourceContext;

// Allocation tags (source name and number) the host allocator sees.
constexpr const char* kExciterSource = "QoBonkel";
constexpr int32_t kExciterRawTag = 53;
constexpr int32_t kExciterResampledTag = 66;
// The most resampled samples a voice holds: a window of 32 KiB that slides
// along the excitation as it plays. An excitation whose longest resampling
// fits is held whole, as it is made.
constexpr uint32_t kExciterWindowFloats = 8192;
// Samples one call of Block may ask for.
constexpr uint32_t kExciterBlockFrames = 4096;

// One per voice, on the voice's calling thread; no locks. Allocate and Free
// allocate and release (Init and Term only); everything else allocates
// nothing and cannot fail.
//
// The raw samples of the current file are copied and checked from the
// host's media ahead of the resampling, never much more than a call plays
// (Init copies them whole). The resampled samples are made as the render
// reads them, by linear interpolation at a read position that advances by
// the step per sample (added up, not multiplied), and kept in a window of at
// most kExciterWindowFloats samples: what a voice holds beyond the raw copy
// does not grow with the excitation's length or fall with the file's rate.
class Exciter
{
public:
    // Takes the raw copy for `maxSamples` samples and the window for the
    // longest resampling of any file of the sound (its `lowestRate` at the
    // lowest pitch), at most kExciterWindowFloats, from `allocator`, both
    // zeroed, releasing any held before. QO_Fail when `maxSamples` is 0 or
    // the allocator answers null (what was taken stays until Free).
    QoResult Allocate(IQoPluginMemAlloc* allocator, uint32_t maxSamples, float lowestRate);

    // Returns both buffers to `allocator`; safe when none are held.
    void Free(IQoPluginMemAlloc* allocator);

    bool HasBuffers() const { return raw != nullptr && window != nullptr; }

    // Takes file `index`'s excitation of `sampleCount` samples (at most the
    // raw copy's size) at `sampleRate` from `media`, which `context` will
    // deliver again, and sets the step and length for `pitchCents`. Copies
    // the whole excitation when `whole`, else what a pass of `framesAhead`
    // frames reads; the rest follows as the exciter plays. Needs buffers.
    void Load(IQoSourceContext* context, const BonkelMedia& media, int16_t index, uint32_t sampleCount,
              float sampleRate, float pitchCents, uint32_t outputRate, bool whole, uint32_t framesAhead);

    // The step and length for `pitchCents`. Samples made at the same step
    // from the same raw samples are kept for the next hit.
    void Retune(float pitchCents, uint32_t outputRate);

    // Plays the excitation again from its first sample.
    void Restart();

    // Samples played of the current excitation, and samples it lasts
    // resampled (a multiple of 16, 0 when it cannot play).
    uint32_t ReadPosition() const { return readPos; }
    uint32_t Length() const { return length; }
    float Step() const { return step; }

    // The next `frames` samples from the read position (at most
    // kExciterBlockFrames and what is left of the length), resampled and
    // contiguous; valid until the next call. `framesLeft` is what remains of
    // the host's call, which sizes the raw copy-ahead. Does not move the
    // read position.
    const float* Block(uint32_t frames, uint32_t framesLeft);

    // Moves the read position on by `frames`, saturating, once it has not
    // yet reached the length.
    void Advance(uint32_t frames);

    // Read-only views for diagnostics and tests: samples resampled so far
    // (from the excitation's start), the window and the sample it starts
    // at, raw samples copied and checked so far, the raw copy.
    uint32_t SamplesResampled() const { return resampledCount; }
    const float* Window() const { return window; }
    uint32_t WindowStart() const { return windowStart; }
    uint32_t WindowCapacity() const { return windowFloats; }
    uint32_t SamplesCopied() const { return rawReady; }
    const float* Raw() const { return raw; }

private:
    void ResampleUpTo(uint32_t end, uint32_t framesLeft);
    void CopyRawUpTo(uint32_t end);
    void CopyRawFrom(const BonkelMedia& media, uint32_t end);
    uint32_t RawAhead(uint32_t frames) const;
    void StartResampling();

    IQoSourceContext* context = nullptr;
    float* raw = nullptr;      // rawCapacity samples of the current file
    float* window = nullptr;   // windowFloats resampled samples from windowStart on
    uint32_t rawCapacity = 0;
    uint32_t windowFloats = 0;

    uint32_t sampleCount = 0;  // raw samples of the current excitation
    float sampleRate = 0.0f;
    float step = 0.0f;         // raw samples per output sample
    uint32_t length = 0;
    uint32_t readPos = 0;

    // Samples below resampledCount are made; those from windowStart on are
    // in the window, and the next one is read at resamplePosition.
    uint32_t resampledCount = 0;
    uint32_t windowStart = 0;
    float resamplePosition = 0.0f;
    float resampledStep = 0.0f;   // the step of the samples made so far
    uint8_t rawChanged = 1;       // raw holds samples not yet resampled

    // The first rawReady samples of raw hold file rawIndex's excitation,
    // whose block held rawCount samples when it was loaded.
    uint32_t rawReady = 0;
    uint32_t rawCount = 0;
    int16_t rawIndex = 0;
};
