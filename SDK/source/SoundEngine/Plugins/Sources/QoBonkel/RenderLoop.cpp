// The instance's render loop: host buffers in pieces, hit starts at buffer boundaries, the two halves summed.
#include "QoBonkel.h"

#include <cmath>
#include <cstring>

#include "InstanceSupport.h"
#include "QO/SoundEngine/Common/IQoPluginMemAlloc.h"
#include "QO/SoundEngine/Common/QoAudioBuffer.h"

using namespace InstanceSupport;

void QoBonkel::Execute(QoAudioBuffer* buffer)
{
    if (!initialised)
    {
        buffer->validFrames = 0;
        buffer->state = QO_NoMoreData;
        return;
    }
    // Longer buffers are rendered as consecutive pieces of at most 4096
    // frames, exactly as if the host had handed them over one by one.
    const uint32_t total = buffer->maxFrames;
    uint32_t done = 0;
    uint32_t state = QO_NoMoreData;
    do
    {
        const uint32_t piece = total - done < kMaxRenderFrames ? total - done : kMaxRenderFrames;
        uint16_t valid = 0;
        callFramesLeft = total - done;
        RenderBlock(buffer->samples + done, uint16_t(piece), valid, state);
        FlushSubnormals(buffer->samples + done, valid);
        done += valid;
        if (state == QO_NoMoreData)
            break;
    } while (done < total);
    buffer->validFrames = uint16_t(done);
    buffer->state = state;
}

void QoBonkel::RenderBlock(float* samples, uint16_t maxFrames, uint16_t& validFrames, uint32_t& state)
{
    bool render = true;
    uint32_t hitFrame = hitPosition;
    if (newHitPending)
    {
        render = BeginHit();
        hitFrame = 0;
    }

    // Frame bookkeeping: a hit ends at a buffer boundary, the voice where
    // the current hit reaches loopsRemaining x iterationLength.
    const uint64_t length = iterationLength;
    uint32_t frames = maxFrames;
    const uint64_t end = uint64_t(hitFrame) + frames;
    if (loopsRemaining == 0)
    {
        hitPosition = uint32_t(end);
        state = QO_DataReady;
        newHitPending = end / length != hitFrame / length;
    }
    else
    {
        const int64_t total = int64_t(loopsRemaining) * int64_t(length) - int64_t(hitFrame);
        const uint64_t left = total > 0 ? uint64_t(total) : 0;
        if (left > frames)
        {
            hitPosition = uint32_t(end);
            state = QO_DataReady;
            newHitPending = end / length < uint64_t(loopsRemaining > 0 ? loopsRemaining : 0) &&
                            end / length != hitFrame / length;
        }
        else
        {
            frames = uint32_t(left);
            hitPosition = uint32_t(hitFrame + left);
            state = QO_NoMoreData;
            newHitPending = 0;
        }
    }
    validFrames = uint16_t(frames);
    if (frames == 0)
        return;
    std::memset(samples, 0, size_t(frames) * sizeof(float));
    if (!render)
        return;

    // The exciter through the sections. The block that reaches the end of
    // the excitation plays what is left of it, its fade reaching the end on
    // its last sample.
    const uint32_t readPos = exciter.ReadPosition();
    const uint32_t exciterLength = exciter.Length();
    if (exciterHeader.exciterSampleCount != 0 && readPos < exciterLength && exciter.HasBuffers())
    {
        const uint32_t remaining = exciterLength - readPos;
        const uint32_t exciterFrames = frames < remaining ? frames : remaining;
        const float played = frames < remaining ? float(readPos + frames) / float(exciterLength) : 1.0f;
        const float shape = Clamp01(snapshot.exciterFade);
        const float fade = shape > 0.0f ? fadeCurve(played, shape) : 1.0f;
        const float* block = exciter.Block(exciterFrames, callFramesLeft);
        sectionBank.Render(block, exciterFrames, Clamp01(snapshot.forceShape), Clamp01(snapshot.strikePoint),
                        fade * snapshot.wideGain, snapshot.outputGain, samples);
    }
    exciter.Advance(frames);

    // The modes, once the resonator delay has passed.
    if (resonatorHeader.residueCount == 0 || resonatorHeader.poleCount == 0 || modeBank.modes == nullptr)
        return;
    uint32_t delayFrames = 0;
    if (resonatorDelayDone < resonatorDelay)
    {
        delayFrames = resonatorDelay - resonatorDelayDone < frames ? resonatorDelay - resonatorDelayDone : frames;
        resonatorDelayDone += delayFrames;
    }
    if (resonatorDelayDone < resonatorDelay || frames == delayFrames)
        return;
    NarrowbandControls controls;
    controls.forceShape = Clamp01(snapshot.forceShape);
    controls.fadeShape = Clamp01(snapshot.resonatorFade);
    controls.depth = Clamp01(snapshot.coarseness) * kFullCoarsenessDepth;
    controls.strikePoint = Clamp01(snapshot.strikePoint);
    controls.step = resonatorStep;
    controls.narrowGain = snapshot.narrowGain;
    controls.outputGain = snapshot.outputGain;
    modeBank.Render(controls, frames - delayFrames, samples + delayFrames);
}
