// The instance's exciter loading: the chosen file's excitation handed to the exciter, and its retuning per hit.
#include "QoBonkel.h"

#include "InstanceSupport.h"
#include "QO/SoundEngine/Common/IQoSourceContext.h"

using namespace InstanceSupport;

void QoBonkel::ResampleExciter()
{
    if (exciterHeader.exciterSampleCount == 0)
        return;
    exciter.Retune(snapshot.exciterPitchCents, outputRate);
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
        const float rate = sizes.minSampleRate > 0.0f ? sizes.minSampleRate : exciterHeader.sampleRate;
        const QoResult result = exciter.Allocate(hostAllocator, maxExciterSamples, rate);
        if (result != QO_Success)
            return result;
    }
    else if (!exciter.HasBuffers())
    {
        // Only a sound without excitation anywhere at Init gets here (its
        // media changed since): nothing to play it with, and no hit start
        // may allocate.
        return QO_Success;
    }
    // A block that grew since Init is cut to the buffer sized then.
    if (exciterHeader.exciterSampleCount > maxExciterSamples)
        exciterHeader.exciterSampleCount = maxExciterSamples;
    exciter.Load(sourceContext, media, exciterIndex, exciterHeader.exciterSampleCount, exciterHeader.sampleRate,
                 snapshot.exciterPitchCents, outputRate, reallocate, callFramesLeft);
    return QO_Success;
}
