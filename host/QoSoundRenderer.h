// Renders a whole sound through a loaded plug-in, as a host would.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "QoHostSourceContext.h"
#include "QoSoundDescription.h"

struct QoPluginRegistration;
class IQoPluginMemAlloc;
class QoHostGlobalContext;
class QoSoundVoice;

struct QoRenderResult
{
    bool ok = false;
    std::string error;  // why Init failed, with the plug-in's messages
    uint64_t frames = 0;         // frames rendered (also when streamed)
    std::vector<float> samples;  // mono, 48000 Hz; empty when streamed
    std::vector<QoHostSourceContext::Message> messages;
    std::vector<QoHitInfo> hits;
    std::vector<QoVoiceInfo> voices;
};

// Drives a plug-in through its registration node: one parameter object per
// sound, one instance per voice, Execute until the voice reports its last
// buffer. Uses the plug-in only through the host interface. Not thread-safe;
// one render at a time per renderer. The node, the process context and the
// allocator must outlive the renderer.
class QoSoundRenderer
{
public:
    // Called after every Execute with the frames rendered so far and the
    // frames the render is expected to take (0 while unknown or endless).
    using Progress = std::function<void(uint64_t framesDone, uint64_t framesExpected)>;
    // Takes rendered mono samples as they come; false abandons the render.
    using SampleSink = std::function<bool(const float* samples, size_t frames)>;
    // Takes every hit as its voice starts it.
    using HitSink = std::function<void(const QoHitInfo& hit)>;

    static constexpr uint32_t kOutputRate = kQoOutputRate;
    static constexpr uint32_t kMaxBufferFrames = kQoMaxBufferFrames;

    // `process` is the process-wide context the plug-in's registration
    // callback was given; `allocator` null means the C heap. The plug-in may
    // keep process-wide state from the allocator (its selection memory) until
    // its teardown callback runs, so the allocator must live that long.
    QoSoundRenderer(const QoPluginRegistration& plugin, QoHostGlobalContext& process,
                    IQoPluginMemAlloc* allocator = nullptr);
    QoSoundRenderer(const QoSoundRenderer&) = delete;
    QoSoundRenderer& operator=(const QoSoundRenderer&) = delete;

    void SetProgress(Progress progress) { progress_ = std::move(progress); }

    // Seeds the process context's random integers from `sound.seed`, then
    // plays `voices` voices of the sound one after another (one parameter
    // object, one instance per voice, all under the sound's selection key),
    // with `gapFrames` frames of silence between them. A voice leaves its
    // last variation in the parameter object, so before every later voice the
    // block and the select parameters are set again: every voice's first hit
    // plays the values as set. Never throws on bad
    // input: a refusal by the plug-in or a fault of the plug-in (a buffer
    // overrun, a state that is neither 45 nor 17) gives ok = false and error.
    QoRenderResult Render(const QoSoundDescription& sound, uint32_t voices = 1, uint32_t gapFrames = 0);

    // The same render handed on as it goes, in pieces of at most 4096
    // frames, so memory does not grow with its length: the samples, bit for
    // bit those of Render, go to `samples` and the hits to `hits` (may be
    // empty); the result holds neither. A sink that answers false ends the
    // render with ok = false.
    QoRenderResult Stream(const QoSoundDescription& sound, uint32_t voices, uint32_t gapFrames,
                          const SampleSink& samples, const HitSink& hits = {});

    // Runs the set-up of one voice (parameter object and instance Init) and
    // ends it again without rendering: whether the plug-in accepts the sound,
    // and what it posts.
    QoRenderResult Prepare(const QoSoundDescription& sound);

    // The description's own operations, under the names callers know.
    static std::vector<uint8_t> ParameterBlock(const QoSoundDescription& sound) { return sound.ParameterBlock(); }
    static std::string Check(const QoSoundDescription& sound) { return sound.Check(); }
    static QoHitValues HitValues(const QoSoundDescription& sound, uint32_t voiceSeed, uint32_t hitNumber)
    {
        return sound.HitValues(voiceSeed, hitNumber);
    }

private:
    // `samples` null: set-up only.
    void Guarded(QoRenderResult& result, const QoSoundDescription& sound, uint32_t voices, uint32_t gapFrames,
                 const SampleSink* samples, const HitSink* hits);
    void Run(QoRenderResult& result, const QoSoundDescription& sound, uint32_t voices, uint32_t gapFrames,
             const SampleSink* samples, const HitSink* hits);
    std::string CheckRender(const QoSoundDescription& sound, uint32_t voices) const;
    bool PlayVoice(QoRenderResult& result, QoSoundVoice& voice, uint32_t index, uint64_t startFrame,
                   uint64_t expectedFrames, const SampleSink& samples, const HitSink& hits);
    static bool Emit(QoRenderResult& result, const SampleSink& samples, const float* data, size_t frames);
    static bool EmitSilence(QoRenderResult& result, const SampleSink& samples, uint64_t frames);

    const QoPluginRegistration& plugin_;
    QoHostGlobalContext& process_;
    IQoPluginMemAlloc* allocator_;
    Progress progress_;
};
