// Renders a whole sound through a loaded plug-in, as a host would.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "QoHostSourceContext.h"

struct QoPluginRegistration;
class IQoPluginMemAlloc;
class QoHostGlobalContext;
class QoSoundVoice;

// Everything a host decides about one sound and its voice.
struct QoSoundDescription
{
    std::vector<QoHostSourceContext::Media> files;  // analysis files by index
    float weight = 1.0f;
    float force = 1.0f;
    float strikePoint = 0.0f;
    float coarseness = 0.0f;
    float outputLevel = 0.0f;  // dB
    float loopInterval = 0.0f; // seconds
    float weightRandom = 0.0f;
    float forceRandom = 0.0f;
    float strikePointRandom = 0.0f;
    float coarsenessRandom = 0.0f;
    uint64_t exciterMask = 0x7FFFFFFFFFFFFFFFull;
    uint64_t resonatorMask = 0x7FFFFFFFFFFFFFFFull;
    int16_t exciterSelectMode = 1;  // 1 random, 0 fixed
    int16_t resonatorSelectMode = 1;
    int16_t exciterFixedIndex = 0;
    int16_t resonatorFixedIndex = 0;
    int16_t loopCount = 1;  // 0 endless (then maxSeconds bounds the render)
    uint16_t bufferFrames = 512;
    uint32_t seed = 1;          // seeds the host's random integers
    uint32_t selectionKey = 0;
    double maxSeconds = 600.0;  // safety bound for endless voices
};

// One hit as the host saw it: the files the voice asked for at its start.
// A host sees a hit start as media requests (a sound of several files) or as
// one hit less in the voice's remaining duration (a finite voice); an
// endless voice of a single file shows neither, so only its first hit is
// recorded.
struct QoHitInfo
{
    uint64_t startFrame = 0;
    int32_t exciterFile = -1;
    int32_t resonatorFile = -1;
    // Additions below: which voice played the hit, every media index the voice
    // asked for at the hit start (in request order), and the Weight, Force,
    // StrikePoint and Coarseness the hit plays (the values as set plus the
    // variation the host recomputes from the voice's seed).
    uint32_t voice = 0;
    std::vector<int32_t> mediaRequests;
    float weight = 0.0f;
    float force = 0.0f;
    float strikePoint = 0.0f;
    float coarseness = 0.0f;
};

// One voice of a render.
struct QoVoiceInfo
{
    uint64_t startFrame = 0;  // in the rendered samples
    uint64_t frames = 0;
    uint32_t seed = 0;        // the first random integer the voice was given
    float expectedSeconds = 0.0f;  // GetDuration right after Init
    bool truncated = false;   // cut at maxSeconds before the voice ended
};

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

// The values one hit plays.
struct QoHitValues
{
    float weight = 0.0f;
    float force = 0.0f;
    float strikePoint = 0.0f;
    float coarseness = 0.0f;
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

    static constexpr uint32_t kOutputRate = 48000;
    static constexpr uint32_t kMaxBufferFrames = 4096;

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

    // The 60-byte little-endian parameter block of a sound.
    static std::vector<uint8_t> ParameterBlock(const QoSoundDescription& sound);

    // What a sound's description allows: buffer frames 4..4096 in multiples
    // of 4, 1..32767 files, a loop count of 0 or more, finite parameters, a
    // positive maxSeconds. Empty when fine, else what is wrong.
    static std::string Check(const QoSoundDescription& sound);

    // The values hit `hitNumber` (from 1) of a voice plays, given the voice's
    // seed: the first hit plays the values as set; hit k >= 2 plays the
    // variation drawn at the start of hit k - 1 (at Init for hit 2), four
    // draws per hit start in the order Weight, Force, StrikePoint, Coarseness.
    static QoHitValues HitValues(const QoSoundDescription& sound, uint32_t voiceSeed, uint32_t hitNumber);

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
