// The instance's exciter: its buffers, loading and the resampling that runs ahead of the read position.
#include "QoBonkel.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "InstanceSupport.h"
#include "QO/SoundEngine/Common/IQoPluginMemAlloc.h"
#include "QO/SoundEngine/Common/IQoSourceContext.h"

using namespace InstanceSupport;

namespace
{
constexpr float kSmallestNormal = std::numeric_limits<float>::min();
}  // namespace

QoResult QoBonkel::AllocateExciterBuffers(IQoPluginMemAlloc* hostAllocator)
{
    FreeBuffer(hostAllocator, exciterRaw);
    FreeBuffer(hostAllocator, exciterResampled);
    exciterCapacity = 0;
    if (maxExciterSamples == 0)
        return QO_Fail;
    const uint64_t rawBytes = uint64_t(maxExciterSamples) * 4;
    if (rawBytes > UINT32_MAX)
        return QO_Fail;
    exciterRaw = static_cast<float*>(hostAllocator->AllocateMemory(uint32_t(rawBytes), kBonkelSource, kExciterRawTag));
    if (exciterRaw == nullptr)
        return QO_Fail;
    std::memset(exciterRaw, 0, size_t(rawBytes));

    // Room for the longest resampled excitation of any file of the sound:
    // its lowest rate at the lowest pitch, in whole runs of 16 floats.
    const float rate = sizes.minSampleRate > 0.0f ? sizes.minSampleRate : exciterHeader.sampleRate;
    const float m = rate * kLowestStepPerHertz;
    uint64_t bytes = 0;
    if (m > 0.0f)
    {
        const float n = float(maxExciterSamples) / m;
        if (!(n < 1073741808.0f))
            return QO_Fail;  // no host buffer can hold it
        bytes = (uint64_t(TruncateToU32(n)) * 4 + 60) / 64 * 64;
    }
    exciterResampled =
        static_cast<float*>(hostAllocator->AllocateMemory(uint32_t(bytes), kBonkelSource, kExciterResampledTag));
    if (exciterResampled == nullptr)
        return QO_Fail;
    std::memset(exciterResampled, 0, size_t(bytes));
    exciterCapacity = uint32_t(bytes / 4);
    return QO_Success;
}

void QoBonkel::ResampleUpTo(uint32_t end)
{
    if (end > exciterLength)
        end = exciterLength;
    uint32_t i = resampledCount;
    if (i >= end)
        return;
    const uint32_t n = exciterHeader.exciterSampleCount;
    const float nf = float(n);
    const float step = exciterStep;
    const float* raw = exciterRaw;
    float* out = exciterResampled;
    float p = resamplePosition;
    // The raw samples this run reads, with room for the rounding of the
    // accumulated position; the test in the loop catches any it missed.
    const uint32_t ahead = RawAhead(callFramesLeft > end - i ? callFramesLeft : end - i);
    const uint32_t reach = TruncateToU32(p + float(end - i) * step) + 2;
    if (reach > rawReady)
        CopyRawUpTo(reach > UINT32_MAX - ahead ? UINT32_MAX : reach + ahead);
    for (; i < end; ++i)
    {
        if (!(p < nf))
        {
            out[i] = 0.0f;  // past the raw samples: silence to the end
            continue;
        }
        uint32_t lo = 0;
        uint32_t hi = 0;
        float frac = 0.0f;
        if (p >= 0.0f)
        {
            // Below nf < 2^32: the conversion is the floor, without a call.
            lo = uint32_t(p);
            const float whole = float(lo);
            hi = whole < p ? lo + 1 : lo;
            frac = p - whole;
        }
        else
        {
            lo = uint32_t(floorf(p));
            hi = uint32_t(ceilf(p));
            frac = p - truncf(p);
        }
        if (lo > n - 1)
            lo = n - 1;
        if (hi > n - 1)
            hi = n - 1;
        if (hi >= rawReady)
            CopyRawUpTo(hi + 1 > UINT32_MAX - ahead ? UINT32_MAX : hi + 1 + ahead);
        out[i] = frac * (raw[hi] - raw[lo]) + raw[lo];
        p += step;  // accumulated, not i * step
    }
    resampledCount = i;
    resamplePosition = p;
}

uint32_t QoBonkel::RawAhead(uint32_t frames) const
{
    // Twice what `frames` output samples read, where `frames` is what is
    // left of the host's call: the host is asked for the block again at most
    // once per call and every other call or less, never after a hit start in
    // the same call (whose two requests stay the call's last), and no call
    // copies much more than it plays.
    return TruncateToU32(float(2 * frames) * exciterStep) + 64;
}

void QoBonkel::CopyRawFrom(const BonkelMedia& media, uint32_t end)
{
    if (end > exciterHeader.exciterSampleCount)
        end = exciterHeader.exciterSampleCount;
    const uint32_t first = rawReady;
    if (end <= first)
        return;
    // Only the block that was loaded: one of another length is no longer it.
    uint32_t copied = 0;
    if (media.Header().exciterSampleCount == rawCount)
        copied = media.CopySampleRange(exciterRaw, first, end - first);
    // A sample that is no number, or so large that the sections overflow on
    // it, would pass through every section into the output and stay in their
    // memory, and a subnormal one would reach the output through the direct
    // path: all count as silence.
    // Normal and within the playable range in one test of the magnitude,
    // false for NaN: the loop has no branch and no call.
    float* raw = exciterRaw;
    for (uint32_t i = first; i < first + copied; ++i)
    {
        const float magnitude = std::fabs(raw[i]);
        raw[i] = magnitude >= kSmallestNormal && magnitude <= kLargestFileValue ? raw[i] : 0.0f;
    }
    for (uint32_t i = first + copied; i < end; ++i)
        exciterRaw[i] = 0.0f;  // no longer delivered: silence
    rawReady = end;
}

void QoBonkel::CopyRawUpTo(uint32_t end)
{
    if (end > exciterHeader.exciterSampleCount)
        end = exciterHeader.exciterSampleCount;
    if (end <= rawReady)
        return;
    // The host's block may be read only during the call that asked for it,
    // so each render pass that needs more raw samples asks again; a block
    // that is gone now was announced when it was loaded, so no message.
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    sourceContext->GetMediaBlock(rawIndex, data, size);
    BonkelMedia media;
    BonkelMedia::Parse(data, size, media);
    CopyRawFrom(media, end);
}

void QoBonkel::ResampleExciter()
{
    const uint32_t n = exciterHeader.exciterSampleCount;
    if (n == 0)
        return;
    exciterStep = exp2f(snapshot.exciterPitchCents * kCentsToOctaves) * exciterHeader.sampleRate / float(outputRate);
    exciterLength = 0;
    if (exciterStep != 0.0f && !std::isnan(exciterStep))
        exciterLength = RoundUpTo(TruncateToU32(float(n) / exciterStep), 16);
    if (exciterLength > exciterCapacity)
        exciterLength = exciterCapacity / 16 * 16;
    if (exciterLength == 0 || exciterRaw == nullptr || exciterResampled == nullptr)
    {
        exciterLength = 0;
        return;
    }
    // Nothing is resampled here: the render resamples each block before it
    // reads it. Samples made at the same step from the same raw samples are
    // kept for the next hit.
    if (exciterRawChanged || exciterStep != resampledStep)
    {
        resampledCount = 0;
        resamplePosition = 0.0f;
        resampledStep = exciterStep;
        exciterRawChanged = 0;
    }
}

QoResult QoBonkel::LoadExciter(IQoPluginMemAlloc* hostAllocator, bool reallocate)
{
    BonkelMedia media;
    if (!FetchMedia(sourceContext, exciterIndex, media))
        return QO_Fail;
    exciterHeader = HeaderWords(media);
    if (exciterHeader.exciterSampleCount == 0)
        return QO_Success;  // no wideband part for this exciter; buffers keep theirs

    if (reallocate)
    {
        const QoResult result = AllocateExciterBuffers(hostAllocator);
        if (result != QO_Success)
            return result;
    }
    else if (exciterRaw == nullptr || exciterResampled == nullptr)
    {
        // Only a sound without excitation anywhere at Init gets here (its
        // media changed since): nothing to play it with, and no hit start
        // may allocate.
        exciterLength = 0;
        return QO_Success;
    }
    // A block that grew since Init is cut to the buffer sized then.
    if (exciterHeader.exciterSampleCount > maxExciterSamples)
        exciterHeader.exciterSampleCount = maxExciterSamples;
    rawIndex = exciterIndex;
    rawCount = media.Header().exciterSampleCount;
    rawReady = 0;
    exciterRawChanged = 1;
    ResampleExciter();
    // Init copies the whole excitation. A hit start copies what the hit's
    // first render pass reads; the rest follows as the exciter plays, so no
    // Execute does work in proportion to the excitation's length.
    CopyRawFrom(media, reallocate ? exciterHeader.exciterSampleCount : RawAhead(callFramesLeft));
    return QO_Success;
}

