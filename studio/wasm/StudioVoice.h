// One voice slot of a studio pad: a plug-in instance that plays one hit per
// press and waits at the hit boundary in between.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QoSoundParameters.h"
#include "QoSoundRenderer.h"
#include "StudioSourceContext.h"

struct QoPluginRegistration;
class IQoPluginMemAlloc;
class IQoSourcePlugin;

// Used on the module's one thread. Arm (allocates: parameter object,
// instance, its Init) happens when a sound is set; Press, Render and
// everything between allocate nothing.
//
// The instance is a voice of kHitsPerArm hits. The host offers it buffers
// only while a hit sounds: once the frames of the current hit reach its
// iteration length the voice waits, and the plug-in starts the next hit (new
// variation, new file choice) at the next Execute, i.e. at the next press.
// The iteration length is read from GetDuration (the hits left times the
// iteration length): the host learns it without looking inside.
class StudioVoice
{
public:
    static constexpr uint32_t kQuantum = 128;
    static constexpr int16_t kHitsPerArm = 4096;

    StudioVoice() = default;
    StudioVoice(const StudioVoice&) = delete;
    StudioVoice& operator=(const StudioVoice&) = delete;
    ~StudioVoice();

    // Makes the parameter object and the instance for `sound` and runs Init
    // with random integers seeded by `seed`. False with `error` set when the
    // plug-in refuses the sound.
    bool Arm(const QoPluginRegistration& plugin, IQoPluginMemAlloc& allocator, IQoGlobalContext& process,
             const QoSoundDescription& sound, const std::vector<StudioSourceContext::File>& files, uint32_t seed,
             std::string& error);
    // Ends the instance and the parameter object.
    void Disarm();

    // Starts the next hit at the next Render (a waiting voice), or restarts
    // the sounding hit from its start (a stolen voice: the plug-in's Reset).
    // `order` ranks presses for stealing.
    void Press(uint64_t order);

    // Adds kQuantum frames of the sounding hit to `mix`; nothing when waiting.
    void Render(float* mix);

    bool Armed() const { return instance_ != nullptr; }
    bool Sounding() const { return sounding_; }
    uint64_t Order() const { return order_; }
    // Hits pressed so far (1 for the hit Init prepared).
    uint32_t HitNumber() const { return hitNumber_; }
    uint32_t VoiceSeed() const { return context_ ? context_->FirstRandomInteger() : 0; }
    uint32_t IterationLength() const { return iterationLength_; }
    const QoSoundDescription& Sound() const { return sound_; }

private:
    void ReadIterationLength();

    IQoPluginMemAlloc* allocator_ = nullptr;
    std::unique_ptr<StudioSourceContext> context_;
    std::unique_ptr<QoSoundParameters> params_;
    IQoSourcePlugin* instance_ = nullptr;
    QoSoundDescription sound_;
    alignas(16) float buffer_[kQuantum] = {};
    bool sounding_ = false;
    bool startsHit_ = false;  // the next Render's Execute begins a hit
    bool ended_ = false;      // the instance played its last hit
    uint64_t order_ = 0;
    uint32_t hitNumber_ = 0;
    uint32_t hitsStarted_ = 0;  // hits the instance has begun (its hitCount + 1)
    uint32_t played_ = 0;       // frames of the current hit offered
    uint32_t iterationLength_ = 0;
};
