// Mixes a timeline of voices, each started at its exact frame, into a stream.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "QoSoundRenderer.h"

struct QoPluginRegistration;
class IQoPluginMemAlloc;
class QoHostGlobalContext;

// One triggered voice: a sound, the frame its first sample lands on, and how
// it is placed in the mix.
struct QoSceneEvent
{
    uint64_t startFrame = 0;   // 48000 Hz frames from the start of the scene
    QoSoundDescription sound;  // its seed seeds this voice's own random integers
    float gain = 1.0f;         // linear
    float pan = 0.0f;          // -1 left .. 0 centre .. +1 right (stereo only)
};

// A message the plug-in posted while playing an event.
struct QoSceneMessage
{
    uint32_t event = 0;
    std::string text;
    int32_t level = 0;
};

struct QoSceneResult
{
    bool ok = false;
    std::string error;  // names the event
    uint64_t frames = 0;
    uint64_t hitCount = 0;
    std::vector<QoSceneMessage> messages;
    std::vector<QoVoiceInfo> voices;  // one per event, in event order; startFrame as placed
};

// Plays every event as its own voice (its own parameter object and
// instance, its own random integers seeded by the event's seed), started
// when the mix reaches its frame and ended when it has played out, so any
// number of voices overlap while memory follows only the voices sounding at
// once. Each voice's output is added, times its gain (and pan), from its
// exact start frame on: a scene is the sum of its voices rendered alone and
// shifted. Events that share a selection key share the plug-in's selection
// memory, as voices of one sound in a game do. Not thread-safe; the node,
// the process context and the allocator must outlive the renderer.
class QoSceneRenderer
{
public:
    static constexpr uint32_t kBlockFrames = 1024;
    static constexpr uint32_t kMaxChannels = 2;

    // Takes `frames` interleaved frames of the mix; false abandons the render.
    using SampleSink = std::function<bool(const float* interleaved, size_t frames)>;
    // Takes every hit as a voice starts it: `hit.voice` is the event's index
    // and `hit.startFrame` counts from the start of the scene.
    using HitSink = std::function<void(const QoHitInfo& hit)>;
    using Progress = QoSoundRenderer::Progress;

    QoSceneRenderer(const QoPluginRegistration& plugin, QoHostGlobalContext& process,
                    IQoPluginMemAlloc* allocator = nullptr);
    QoSceneRenderer(const QoSceneRenderer&) = delete;
    QoSceneRenderer& operator=(const QoSceneRenderer&) = delete;

    void SetProgress(Progress progress) { progress_ = std::move(progress); }

    // Renders the events (in any order) into `channels` (1 or 2) channels at
    // 48000 Hz, in blocks of at most kBlockFrames frames, up to the last
    // frame of the last voice. Mono ignores pan; stereo places a voice with
    // constant power: left gain x cos(a), right gain x sin(a), a = (pan + 1)
    // x pi/4. Never throws on bad input: an event the plug-in refuses, a
    // plug-in fault or a sink that answers false gives ok = false and error.
    QoSceneResult Render(const std::vector<QoSceneEvent>& events, uint32_t channels, const SampleSink& samples,
                         const HitSink& hits = {});

    // What the events allow: each sound as QoSoundRenderer::Check, a finite
    // gain and a pan within [-1, 1]; channels 1 or 2. Empty when fine.
    static std::string Check(const std::vector<QoSceneEvent>& events, uint32_t channels);

private:
    struct Playing;
    void Run(QoSceneResult& result, const std::vector<QoSceneEvent>& events, uint32_t channels,
             const SampleSink& samples, const HitSink& hits);
    bool StartVoice(QoSceneResult& result, Playing& playing, const QoSceneEvent& event, uint32_t channels);
    bool MixVoice(QoSceneResult& result, Playing& playing, uint64_t blockStart, uint32_t channels,
                  const HitSink& hits, uint32_t& blockUsed);

    const QoPluginRegistration& plugin_;
    QoHostGlobalContext& process_;
    IQoPluginMemAlloc* allocator_;
    Progress progress_;
    std::vector<float> voiceBlock_;
    std::vector<float> mix_;
};
