// The voice's exciter: raw copy ahead of the resampling, the resampling ahead of the read position, in a window.
#include "Exciter.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "BonkelMedia.h"
#include "InstanceSupport.h"
#include "QO/SoundEngine/Common/IQoPluginMemAlloc.h"
#include "QO/SoundEngine/Common/IQoSourceContext.h"

using namespace InstanceSupport;

namespace
{
constexpr float kSmallestNormal = std::numeric_limits<float>::min();
// Positions found per pass of the interpolation, before its arithmetic.
constexpr uint32_t kResamplePass = 64;

// Fills position[0 ..] with p, p + step, p + step + step, ... (each sum
// rounded to a float, as a running sum gives them) for at most `count`
// positions below `limit`, moves p on past the last and returns how many.
// Within one binade every sum rounds to the same grid, so while the sums
// stay in it, and the step is not exactly half-way between two points of the
// grid (where the rounding would depend on the last bit of the sum), each
// sum adds the same rounded step d: the k-th position is p + k d, exactly,
// and the positions of a run are independent of each other.
uint32_t RunningPositions(float& p, float step, float limit, uint32_t count, float* position)
{
    uint32_t k = 0;
    while (k < count && p < limit)
    {
        const float next = p + step;
        uint32_t bits = 0;
        std::memcpy(&bits, &p, sizeof(bits));
        const uint32_t exponent = bits & 0x7F800000u;
        // One point of the grid of p's binade, and the binade's end.
        const uint32_t ulpBits = exponent >= (24u << 23) ? exponent - (23u << 23) : 0u;
        float ulp = 0.0f;
        std::memcpy(&ulp, &ulpBits, sizeof(ulp));
        const uint32_t topBits = exponent + (1u << 23);
        float top = 0.0f;
        std::memcpy(&top, &topBits, sizeof(top));
        const float d = next - p;  // exact: both on the grid of p's binade
        const float off = step - d;
        if (ulpBits == 0 || exponent >= 0x7F000000u || !(next < top) || std::fabs(off) == 0.5f * ulp)
        {
            position[k++] = p;  // at a binade's edge, near 0, or a tie: one sum
            p = next;
            continue;
        }
        // Positions p + j d below the binade's end and the limit, for j up
        // to the run's length; the sums are exact in double precision.
        const double start = double(p);
        const double delta = double(d);
        uint32_t run = count - k;
        if (delta > 0.0)
        {
            const double bound = double(top) < double(limit) ? double(top) : double(limit);
            const double fit = std::ceil((bound - start) / delta);
            if (fit < double(run))
                run = fit > 1.0 ? uint32_t(fit) : 1u;
            while (run > 1 && !(start + double(run - 1) * delta < bound))
                --run;
        }
        for (uint32_t j = 0; j < run; ++j)
            position[k + j] = float(start + double(j) * delta);
        k += run;
        const double after = start + double(run) * delta;
        // The sum after the run: on the grid while it stays in the binade,
        // else one more rounded sum from the run's last position.
        p = after < double(top) ? float(after) : position[k - 1] + step;
    }
    return k;
}

uint32_t SaturatingAdd(uint32_t a, uint32_t b)
{
    return a > UINT32_MAX - b ? UINT32_MAX : a + b;
}
}  // namespace

QoResult Exciter::Allocate(IQoPluginMemAlloc* allocator, uint32_t maxSamples, float lowestRate)
{
    Free(allocator);
    if (maxSamples == 0)
        return QO_Fail;
    const uint64_t rawBytes = uint64_t(maxSamples) * 4;
    if (rawBytes > UINT32_MAX)
        return QO_Fail;
    raw = static_cast<float*>(allocator->AllocateMemory(uint32_t(rawBytes), kExciterSource, kExciterRawTag));
    if (raw == nullptr)
        return QO_Fail;
    std::memset(raw, 0, size_t(rawBytes));
    rawCapacity = maxSamples;

    // The longest resampled excitation of any file of the sound: its lowest
    // rate at the lowest pitch, in whole runs of 16 floats; no more than the
    // window.
    const float m = lowestRate * kLowestStepPerHertz;
    uint32_t bytes = 0;
    if (m > 0.0f)
    {
        const float n = float(maxSamples) / m;
        bytes = kExciterWindowFloats * 4;
        if (n < float(kExciterWindowFloats))
            bytes = (TruncateToU32(n) * 4 + 60) / 64 * 64;
        if (bytes > kExciterWindowFloats * 4)
            bytes = kExciterWindowFloats * 4;
    }
    window = static_cast<float*>(allocator->AllocateMemory(bytes, kExciterSource, kExciterResampledTag));
    if (window == nullptr)
        return QO_Fail;
    std::memset(window, 0, bytes);
    windowFloats = bytes / 4;
    StartResampling();
    return QO_Success;
}

void Exciter::Free(IQoPluginMemAlloc* allocator)
{
    FreeBuffer(allocator, raw);
    FreeBuffer(allocator, window);
    rawCapacity = 0;
    windowFloats = 0;
}

void Exciter::StartResampling()
{
    resampledCount = 0;
    windowStart = 0;
    resamplePosition = 0.0f;
    resampledStep = step;
    rawChanged = 0;
}

void Exciter::Retune(float pitchCents, uint32_t outputRate)
{
    const uint32_t n = sampleCount;
    if (n == 0)
        return;
    step = exp2f(pitchCents * kCentsToOctaves) * sampleRate / float(outputRate);
    length = 0;
    if (step != 0.0f && !std::isnan(step))
        length = RoundUpTo(TruncateToU32(float(n) / step), 16);
    // A window that holds the longest resampling holds every one; a file
    // outside the sizes scanned at Init is cut to it.
    if (windowFloats < kExciterWindowFloats && length > windowFloats)
        length = windowFloats / 16 * 16;
    if (length == 0 || !HasBuffers())
    {
        length = 0;
        return;
    }
    // Nothing is resampled here: the render resamples each block before it
    // reads it. Samples made at the same step from the same raw samples,
    // still in the window from the first on, are kept for the next hit.
    if (rawChanged || step != resampledStep || windowStart != 0)
        StartResampling();
}

void Exciter::Load(IQoSourceContext* sourceContext, const BonkelMedia& media, int16_t index, uint32_t count,
                   float rate, float pitchCents, uint32_t outputRate, bool whole, uint32_t framesAhead)
{
    context = sourceContext;
    rawIndex = index;
    rawCount = media.Header().exciterSampleCount;
    sampleCount = count < rawCapacity ? count : rawCapacity;
    sampleRate = rate;
    rawReady = 0;
    rawChanged = 1;
    Retune(pitchCents, outputRate);
    // Init copies the whole excitation. A hit start copies what the hit's
    // first render pass reads; the rest follows as the exciter plays, so no
    // Execute does work in proportion to the excitation's length.
    CopyRawFrom(media, whole ? sampleCount : RawAhead(framesAhead));
}

void Exciter::Restart()
{
    readPos = 0;
    // The window has moved past the first samples: make them again.
    if (windowStart != 0)
        StartResampling();
}

void Exciter::Advance(uint32_t frames)
{
    if (readPos < length)
        readPos = SaturatingAdd(readPos, frames);
}

const float* Exciter::Block(uint32_t frames, uint32_t framesLeft)
{
    if (readPos < windowStart)
        StartResampling();
    ResampleUpTo(SaturatingAdd(readPos, frames), framesLeft);
    return window + (readPos - windowStart);
}

void Exciter::ResampleUpTo(uint32_t end, uint32_t framesLeft)
{
    if (end > length)
        end = length;
    uint32_t i = resampledCount;
    if (i >= end)
        return;
    if (end - windowStart > windowFloats)
    {
        // The window slides to the read position, keeping what is made
        // beyond it; a block is never longer than half the window.
        const uint32_t from = readPos > windowStart ? readPos : windowStart;
        if (resampledCount > from)
            std::memmove(window, window + (from - windowStart), (resampledCount - from) * sizeof(float));
        windowStart = from;
    }
    const uint32_t n = sampleCount;
    const float nf = float(n);
    const float stride = step;  // in a register: the running sum is the loop's only chain
    float p = resamplePosition;
    // Samples below the window (none unless the read position jumped ahead
    // of the resampling) only move the position on.
    for (; i < windowStart && i < end; ++i)
    {
        if (p < nf)
            p += stride;
    }
    // The raw samples this run reads, with room for the rounding of the
    // accumulated position; the pass below catches any it missed.
    const uint32_t ahead = RawAhead(framesLeft > end - i ? framesLeft : end - i);
    const uint32_t reach = TruncateToU32(p + float(end - i) * stride) + 2;
    if (reach > rawReady)
        CopyRawUpTo(SaturatingAdd(reach, ahead));
    const float* src = raw;
    float* out = window + (i - windowStart);

    if (stride == 1.0f)
    {
        // At the file's own rate the position is each sample's index: a copy.
        const uint32_t copyEnd = end < n ? end : n;
        if (i < copyEnd)
        {
            if (copyEnd > rawReady)
                CopyRawUpTo(SaturatingAdd(copyEnd, ahead));
            std::memcpy(out, src + i, (copyEnd - i) * sizeof(float));
            out += copyEnd - i;
            i = copyEnd;
        }
        for (; i < end; ++i)
            *out++ = 0.0f;  // past the raw samples: silence to the end
        resampledCount = end;
        resamplePosition = float(end < n ? end : n);
        return;
    }

    const uint32_t last = n - 1;
    float position[kResamplePass];
    while (i < end)
    {
        const uint32_t count = end - i < kResamplePass ? end - i : kResamplePass;
        // The positions first: the running sum of the step, in runs.
        const uint32_t inside = RunningPositions(p, stride, nf, count, position);
        if (inside > 0)
        {
            const float top = position[inside - 1];
            uint32_t hi = uint32_t(top) + 1;
            hi = hi > last ? last : hi;
            if (hi >= rawReady)
                CopyRawUpTo(SaturatingAdd(hi + 1, ahead));
        }
        // Then the interpolation, independent per sample. Positions are
        // not negative and below the sample count, so the conversion is the
        // floor and at most the last sample. At a whole position the
        // fraction is 0 and the sample after adds nothing (the raw samples
        // are finite), so the next one is read whatever the fraction.
        for (uint32_t k = 0; k < inside; ++k)
        {
            const float q = position[k];
            const uint32_t lo = uint32_t(q);
            const uint32_t hi = lo < last ? lo + 1 : last;
            const float frac = q - float(lo);
            out[k] = frac * (src[hi] - src[lo]) + src[lo];
        }
        for (uint32_t k = inside; k < count; ++k)
            out[k] = 0.0f;  // past the raw samples: silence to the end
        out += count;
        i += count;
    }
    resampledCount = i;
    resamplePosition = p;
}

uint32_t Exciter::RawAhead(uint32_t frames) const
{
    // Twice what `frames` output samples read, where `frames` is what is
    // left of the host's call: the host is asked for the block again at most
    // once per call and every other call or less, never after a hit start in
    // the same call (whose two requests stay the call's last), and no call
    // copies much more than it plays.
    return TruncateToU32(float(2 * frames) * step) + 64;
}

void Exciter::CopyRawFrom(const BonkelMedia& media, uint32_t end)
{
    if (end > sampleCount)
        end = sampleCount;
    const uint32_t first = rawReady;
    if (end <= first)
        return;
    // Only the block that was loaded: one of another length is no longer it.
    uint32_t copied = 0;
    if (media.Header().exciterSampleCount == rawCount)
        copied = media.CopySampleRange(raw, first, end - first);
    // A sample that is no number, or so large that the sections overflow on
    // it, would pass through every section into the output and stay in their
    // memory, and a subnormal one would reach the output through the direct
    // path: all count as silence. Normal and within the playable range in
    // one test of the magnitude, false for NaN: the loop has no branch and
    // no call.
    for (uint32_t i = first; i < first + copied; ++i)
    {
        const float magnitude = std::fabs(raw[i]);
        raw[i] = magnitude >= kSmallestNormal && magnitude <= kLargestFileValue ? raw[i] : 0.0f;
    }
    for (uint32_t i = first + copied; i < end; ++i)
        raw[i] = 0.0f;  // no longer delivered: silence
    rawReady = end;
}

void Exciter::CopyRawUpTo(uint32_t end)
{
    if (end > sampleCount)
        end = sampleCount;
    if (end <= rawReady || context == nullptr)
        return;
    // The host's block may be read only during the call that asked for it,
    // so each render pass that needs more raw samples asks again; a block
    // that is gone now was announced when it was loaded, so no message.
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    context->GetMediaBlock(rawIndex, data, size);
    BonkelMedia media;
    BonkelMedia::Parse(data, size, media);
    CopyRawFrom(media, end);
}
