// Renders a whole sound through a loaded plug-in, as a host would.
#include "QoSoundRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "QO/SoundEngine/Common/IQoGlobalContext.h"
#include "QO/SoundEngine/Common/IQoParameterSet.h"
#include "QO/SoundEngine/Common/IQoSourcePlugin.h"
#include "QO/SoundEngine/Common/QoAudioBuffer.h"
#include "QO/SoundEngine/Common/QoAudioFormat.h"
#include "QO/SoundEngine/Common/QoPluginRegistration.h"
#include "QO/SoundEngine/Plugins/QoBonkelWireFormat.h"
#include "QoHostAllocator.h"
#include "QoHostGlobalContext.h"
#include "QoSoundParameters.h"
#include "QoSoundVoice.h"

namespace
{
// The C heap for the life of the program: what the plug-in keeps across
// renders must not outlive its allocator.
IQoPluginMemAlloc& ProcessHeap()
{
    static QoHostAllocator heap;
    return heap;
}
}  // namespace

QoSoundRenderer::QoSoundRenderer(const QoPluginRegistration& plugin, QoHostGlobalContext& process,
                                 IQoPluginMemAlloc* allocator)
    : plugin_(plugin), process_(process), allocator_(allocator ? allocator : &ProcessHeap())
{
}

QoRenderResult QoSoundRenderer::Render(const QoSoundDescription& sound, uint32_t voices, uint32_t gapFrames)
{
    QoRenderResult result;
    const SampleSink keepSamples = [&result](const float* samples, size_t frames) {
        // Never refuses, so a render kept in memory can stop here only by running out of it, which
        // Guarded turns into an error.
        result.samples.insert(result.samples.end(), samples, samples + frames);
        return true;
    };
    const HitSink keepHit = [&result](const QoHitInfo& hit) { result.hits.push_back(hit); };
    Guarded(result, sound, voices, gapFrames, &keepSamples, &keepHit);
    return result;
}

QoRenderResult QoSoundRenderer::Stream(const QoSoundDescription& sound, uint32_t voices, uint32_t gapFrames,
                                       const SampleSink& samples, const HitSink& hits)
{
    QoRenderResult result;
    Guarded(result, sound, voices, gapFrames, &samples, &hits);
    return result;
}

// Null sinks tell Run to stop after set-up. The voice count must stay 1, because the silence
// between voices dereferences the sample sink.
QoRenderResult QoSoundRenderer::Prepare(const QoSoundDescription& sound)
{
    QoRenderResult result;
    Guarded(result, sound, 1, 0, nullptr, nullptr);
    return result;
}

void QoSoundRenderer::Guarded(QoRenderResult& result, const QoSoundDescription& sound, uint32_t voices,
                              uint32_t gapFrames, const SampleSink* samples, const HitSink* hits)
{
    try
    {
        Run(result, sound, voices, gapFrames, samples, hits);
    }
    catch (const std::bad_alloc&)
    {
        // Every plug-in object has been ended on the way out.
        result.ok = false;
        result.error = "out of memory: the rendered sound does not fit (a shorter --max-seconds or fewer voices)";
    }
}

std::string QoSoundRenderer::CheckRender(const QoSoundDescription& sound, uint32_t voices) const
{
    std::string problem = Check(sound);
    if (problem.empty() && voices == 0)
        problem = "a render needs at least one voice";
    if (problem.empty() && (plugin_.createParams == nullptr || plugin_.createInstance == nullptr))
        problem = "the plug-in's registration node has no factories";
    return problem;
}

// On refusal it sets result.error, which Run later uses to tell a failed sink from a failed
// Reapply.
bool QoSoundRenderer::Emit(QoRenderResult& result, const SampleSink& samples, const float* data, size_t frames)
{
    result.frames += frames;
    if (samples(data, frames))
        return true;
    result.error = "the output did not take the rendered samples";
    return false;
}

// Sends the gap in pieces of at most one zero buffer. A gap of 0 succeeds without calling the
// sink.
bool QoSoundRenderer::EmitSilence(QoRenderResult& result, const SampleSink& samples, uint64_t frames)
{
    const std::vector<float> zeros(kMaxBufferFrames, 0.0f);
    while (frames > 0)
    {
        // The minimum is taken in 64 bits before narrowing, so a long gap is not cut short where
        // size_t has 32 bits.
        const size_t n = size_t(std::min<uint64_t>(frames, zeros.size()));
        if (!Emit(result, samples, zeros.data(), n))
            return false;
        frames -= n;
    }
    return true;
}

// Pulls one voice to its end, a buffer's worth at a time, handing on its
// samples and hits. False with result.error set on a fault.
bool QoSoundRenderer::PlayVoice(QoRenderResult& result, QoSoundVoice& voice, uint32_t index, uint64_t startFrame,
                                uint64_t expectedFrames, const SampleSink& samples, const HitSink& hits)
{
    std::vector<float> block(kMaxBufferFrames);
    for (;;)
    {
        const uint32_t n = voice.Render(block.data(), kMaxBufferFrames);
        // Moves the hit from the voice's own time to the stream's. If the first voice lasts 48000
        // frames and the gap is 4800, the second starts at 52800, and its hit at frame 100 is
        // reported at 52900.
        for (QoHitInfo& hit : voice.Hits())
        {
            hit.voice = index;
            hit.startFrame += startFrame;
            if (hits)
                hits(hit);
        }
        // Hits left in the list would be passed on again, and shifted again, after the next
        // Render.
        voice.Hits().clear();
        // Tested before the samples go out, so those of a failing call are not handed on, though
        // its hits have been.
        if (!voice.Error().empty())
        {
            result.error = voice.Error();
            return false;
        }
        if (n > 0 && !Emit(result, samples, block.data(), n))
            return false;
        if (progress_)
            progress_(result.frames, expectedFrames);
        // Checked last, so that the samples returned together with the end still reach the sink.
        if (voice.Ended())
            return true;
    }
}

void QoSoundRenderer::Run(QoRenderResult& result, const QoSoundDescription& sound, uint32_t voices,
                          uint32_t gapFrames, const SampleSink* samples, const HitSink* hits)
{
    // Guarantees at least one voice, so voices - 1 below cannot wrap, and both factories present
    // before they are used.
    result.error = CheckRender(sound, voices);
    if (!result.error.empty())
        return;
    // Seeded once per render, not once per voice: later voices draw on from where the one before
    // stopped.
    process_.Seed(sound.seed);
    // One parameter object serves all voices. It is declared outside the loop so that it outlives
    // each voice that plays from it.
    QoSoundParameters params(plugin_, *allocator_);
    if (!params.Create(sound))
    {
        result.error = params.Error();
        return;
    }
    const HitSink noHits;
    uint64_t expectedFrames = 0;
    for (uint32_t v = 0; v < voices; ++v)
    {
        // A voice leaves the variation it drew last in the parameter object;
        // every voice starts again from the values as set.
        if (v > 0 && !(EmitSilence(result, *samples, gapFrames) && params.Reapply()))
        {
            // A refused silence has already set the error; an empty one means that Reapply failed.
            if (result.error.empty())
                result.error = params.Error();
            return;
        }
        // Local to the loop body, so this voice is gone before the next Reapply touches the shared
        // parameter object. process_ serves here both as the process context and as the source of
        // random integers.
        QoSoundVoice voice(plugin_, *allocator_, process_, process_);
        voice.SetMessageSink([&result](const std::string& text, int32_t level) {
            result.messages.push_back(QoHostSourceContext::Message{text, level});
        });
        if (!voice.Start(sound, params.Object()))
        {
            result.error = voice.Error();
            return;
        }
        // An estimate for the progress callback that assumes every voice lasts as long as the
        // first: 3 voices of 48000 frames with gaps of 4800 give 144000 + 9600 = 153600.
        if (v == 0)
            expectedFrames = voice.ExpectedFrames() * voices + uint64_t(gapFrames) * (voices - 1);
        // Read after the silence has been sent, so the gap before this voice is included.
        const uint64_t startFrame = result.frames;
        // Without a sample sink, Render is not called at all, and the list holds just what Start
        // left in it.
        if (samples == nullptr)
        {
            // Set-up only: the first hit as Init chose it.
            for (QoHitInfo& hit : voice.Hits())
                result.hits.push_back(hit);
        }
        else if (!PlayVoice(result, voice, v, startFrame, expectedFrames, *samples, hits ? *hits : noHits))
            return;
        // Taken after playing, so that it describes the finished voice; its start is then replaced
        // by the position in the whole stream.
        QoVoiceInfo info = voice.Info();
        info.startFrame = startFrame;
        result.voices.push_back(info);
    }
    // Reached only when every voice was played or set up; each early return above leaves an error
    // instead.
    result.ok = true;
}
