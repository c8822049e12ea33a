// The instance's exciter: its buffers, loading and the resampling that runs ahead of the read position.
#include "QoBonkel.h"

#include <cmath>
#include <cstring>

#include "InstanceSupport.h"
#include "QO/SoundEngine/Common/IQoPluginMemAlloc.h"
#include "QO/SoundEngine/Common/IQoSourceContext.h"

using namespace InstanceSupport;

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
        out[i] = frac * (raw[hi] - raw[lo]) + raw[lo];
        p += step;  // accumulated, not i * step
    }
    resampledCount = i;
    resamplePosition = p;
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
    media.CopySamples(exciterRaw, exciterHeader.exciterSampleCount);
    exciterRawChanged = 1;
    // A sample that is no number, or so large that the sections overflow on
    // it, would pass through every section into the output and stay in their
    // memory, and a subnormal one would reach the output through the direct
    // path: all count as silence.
    for (uint32_t i = 0; i < exciterHeader.exciterSampleCount; ++i)
        exciterRaw[i] = std::isnormal(exciterRaw[i]) ? PlayableOrZero(exciterRaw[i]) : 0.0f;
    ResampleExciter();
    return QO_Success;
}

