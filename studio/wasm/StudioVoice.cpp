// One voice slot of a studio pad.
#include "StudioVoice.h"

#include <cmath>

#include "QO/SoundEngine/Common/IQoSourcePlugin.h"
#include "QO/SoundEngine/Common/QoAudioBuffer.h"
#include "QO/SoundEngine/Common/QoAudioFormat.h"
#include "QO/SoundEngine/Common/QoPluginRegistration.h"

// Runs one plug-in instance as a chain of hits. Arm builds the context, parameters and instance;
// Press marks the voice sounding; Render executes the plug-in, mixes its frames and parks the
// voice once the hit's length is offered, setting startsHit_ so that the next Execute counts as a
// new hit. Disarm undoes Arm and may be repeated.
StudioVoice::~StudioVoice() { Disarm(); }

bool StudioVoice::Arm(const QoPluginRegistration& plugin, IQoPluginMemAlloc& allocator, IQoGlobalContext& process,
                      const QoSoundDescription& sound, const std::vector<StudioSourceContext::File>& files,
                      uint32_t seed, std::string& error)
{
    // Must precede the change of allocator_: the old instance is ended with the allocator it was
    // created from.
    Disarm();
    allocator_ = &allocator;
    sound_ = sound;
    context_ = std::make_unique<StudioSourceContext>(process, seed, files, sound.selectionKey, kHitsPerArm);
    params_ = std::make_unique<QoSoundParameters>(plugin, allocator);
    if (!params_->Create(sound_))
    {
        error = params_->Error();
        Disarm();
        return false;
    }
    IQoSourcePlugin* instance = plugin.createInstance != nullptr ? plugin.createInstance(&allocator) : nullptr;
    if (instance == nullptr)
    {
        error = "the plug-in could not create a voice";
        Disarm();
        return false;
    }
    QoAudioFormat format{};
    if (instance->Init(&allocator, context_.get(), params_->Object(), format) != QO_Success)
    {
        error = "the plug-in refused the sound: " + context_->Messages();
        // instance_ is not set yet, so Disarm would not reach this instance; it is ended here,
        // before its context and parameters go.
        instance->Term(&allocator);
        Disarm();
        return false;
    }
    instance_ = instance;
    hitsStarted_ = 1;
    hitNumber_ = 0;
    startsHit_ = false;
    ended_ = false;
    sounding_ = false;
    ReadIterationLength();
    return true;
}

void StudioVoice::Disarm()
{
    if (instance_ != nullptr)
        instance_->Term(allocator_);
    instance_ = nullptr;
    params_.reset();
    context_.reset();
    sounding_ = false;
}

void StudioVoice::ReadIterationLength()
{
    // GetDuration = hits left x iteration length / 48000; the hits left are
    // kHitsPerArm minus those begun before the current one.
    const double hitsLeft = double(kHitsPerArm) - double(hitsStarted_ - 1);
    if (hitsLeft <= 0.0)
        return;
    const double frames = double(instance_->GetDuration()) * 48000.0 / hitsLeft;
    // Rounds to the nearest multiple of 4: 4801.3 frames give lround(1200.3) * 4 = 4800.
    iterationLength_ = uint32_t(std::lround(frames / 4.0)) * 4u;
}

void StudioVoice::Press(uint64_t order)
{
    if (instance_ == nullptr || ended_)
        return;
    order_ = order;
    ++hitNumber_;
    if (sounding_)
    {
        // Stolen: the current hit again from its start, same files and values.
        instance_->Reset();
        // A restart is the same hit, so the increment above is taken back.
        --hitNumber_;
        played_ = 0;
        return;
    }
    sounding_ = true;
    played_ = 0;
}

void StudioVoice::Render(float* mix)
{
    if (!sounding_ || instance_ == nullptr)
        return;
    QoAudioBuffer buffer{};
    buffer.samples = buffer_;
    buffer.maxFrames = kQuantum;
    instance_->Execute(&buffer);
    if (startsHit_)
    {
        // The plug-in begins the hit inside Execute, so the count and the new length are updated
        // only after that call.
        startsHit_ = false;
        ++hitsStarted_;
        ReadIterationLength();
    }
    const uint32_t frames = buffer.validFrames <= kQuantum ? buffer.validFrames : 0;
    for (uint32_t i = 0; i < frames; ++i)
        mix[i] += buffer_[i];
    // Counts frames offered, not frames filled: with a length of 4800, the voice parks after its
    // 38th quantum, at 4864.
    played_ += kQuantum;
    if (buffer.state != QO_DataReady)
    {
        // Press ignores the voice from here on, until Arm makes a new instance.
        ended_ = true;
        sounding_ = false;
        return;
    }
    if (played_ >= iterationLength_)
    {
        // This buffer crossed the iteration length: the plug-in begins the
        // next hit with its next Execute, so the voice waits for a press.
        sounding_ = false;
        startsHit_ = true;
    }
}
