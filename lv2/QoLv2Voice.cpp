// One voice of the instrument: a plug-in instance that plays one hit.
#include "QoLv2Voice.h"

#include <cstring>

#include "QO/SoundEngine/Common/IQoParameterSet.h"
#include "QO/SoundEngine/Common/IQoSourcePlugin.h"
#include "QO/SoundEngine/Common/QoAudioBuffer.h"
#include "QO/SoundEngine/Common/QoAudioFormat.h"
#include "QO/SoundEngine/Common/QoPluginRegistration.h"
#include "QO/SoundEngine/Common/QoTypes.h"
#include "QO/SoundEngine/Plugins/QoBonkelWireFormat.h"

QoLv2Voice::QoLv2Voice(IQoGlobalContext* process, QoLv2SourceContext::Table media, int32_t remap,
                       QoLv2SourceContext::MessageFunc message, void* cookie)
    : context_(process, std::move(media), remap, message, cookie)
{
}

bool QoLv2Voice::Init(const QoPluginRegistration& plugin, IQoPluginMemAlloc& allocator, const Recipe& recipe)
{
    params_ = plugin.createParams(&allocator);
    if (params_ == nullptr)
        return false;
    // When this fails params_ stays set, just as instance_ does after a failed last step; Term
    // releases whatever a failed Init left behind.
    if (params_->Init(&allocator, recipe.block, kParamBlockSize) != QO_Success)
        return false;
    // Applied on top of the block and before the instance's Init, which is handed this same
    // object.
    params_->SetParameter(kParamExciterSelectMode, &recipe.exciterSelect, sizeof(int16_t));
    params_->SetParameter(kParamExciterFixedIndex, &recipe.exciterIndex, sizeof(int16_t));
    params_->SetParameter(kParamResonatorSelectMode, &recipe.resonatorSelect, sizeof(int16_t));
    params_->SetParameter(kParamResonatorFixedIndex, &recipe.resonatorIndex, sizeof(int16_t));
    instance_ = plugin.createInstance(&allocator);
    if (instance_ == nullptr)
        return false;
    QoAudioFormat format{48000, 1};
    return instance_->Init(&allocator, &context_, params_, format) == QO_Success;
}

void QoLv2Voice::Term(IQoPluginMemAlloc& allocator)
{
    // The instance goes first because it was given params_ and context_ at Init. Nulling each
    // pointer makes a second call do nothing and lets this run after an Init that stopped halfway.
    if (instance_ != nullptr)
        instance_->Term(&allocator);
    instance_ = nullptr;
    if (params_ != nullptr)
        params_->Term(&allocator);
    params_ = nullptr;
}

void QoLv2Voice::Start(float force, float strikePoint, float coarseness, float outputLevel, int64_t startFrame,
                       uint8_t noteNumber)
{
    // These four are plain updates of the parameter object (no allocation);
    // Reset copies them into the instance's snapshot and restarts the hit
    // with the files, resampling and sections that Init prepared.
    params_->SetParameter(kParamForce, &force, sizeof(float));
    params_->SetParameter(kParamStrikePoint, &strikePoint, sizeof(float));
    params_->SetParameter(kParamCoarseness, &coarseness, sizeof(float));
    params_->SetParameter(kParamOutputLevel, &outputLevel, sizeof(float));
    instance_->Reset();
    // Equal positions mark the block as used up, so the first Mix renders a new one instead of
    // playing samples left from the previous hit.
    blockPos_ = 0;
    blockValid_ = 0;
    ended_ = false;
    startFrame_ = startFrame;
    fadeLeft_ = -1;
    note = noteNumber;
}

void QoLv2Voice::Fade(uint32_t frames)
{
    // A fade under way keeps its ramp; starting again would jump the gain back to full.
    if (fadeLeft_ >= 0)
        return;
    // Zero becomes one frame, since Mix divides by this count.
    fadeFrames_ = frames > 0 ? static_cast<int32_t>(frames) : 1;
    fadeLeft_ = fadeFrames_;
}

bool QoLv2Voice::Mix(float* bus, uint32_t frames, int64_t busStart)
{
    const int64_t busEnd = busStart + frames;
    if (startFrame_ >= busEnd)
        return true;  // starts in a later buffer
    // A voice that starts inside this buffer skips to its frame: start 1010 with busStart 1000
    // gives 10. One already sounding gives 0.
    uint32_t at = startFrame_ > busStart ? static_cast<uint32_t>(startFrame_ - busStart) : 0;
    while (at < frames)
    {
        // A block can outlast the call: a 100-frame bus takes 64 + 36 frames and leaves 28 of the
        // second block for the next call.
        if (blockPos_ == blockValid_)
        {
            if (ended_)
                return false;
            QoAudioBuffer buffer{};
            buffer.samples = block_;
            buffer.maxFrames = kBlockFrames;
            instance_->Execute(&buffer);
            blockPos_ = 0;
            blockValid_ = buffer.validFrames <= kBlockFrames ? buffer.validFrames : kBlockFrames;
            // Only noted here: frames that came together with the final state are still mixed
            // before the voice ends.
            ended_ = buffer.state != QO_DataReady;
            if (blockValid_ == 0)
                return false;
        }
        uint32_t n = blockValid_ - blockPos_;
        if (n > frames - at)
            n = frames - at;
        const float* src = block_ + blockPos_;
        float* dst = bus + at;
        if (fadeLeft_ < 0)
        {
            for (uint32_t i = 0; i < n; ++i)
                dst[i] += src[i];
        }
        else
        {
            int32_t left = fadeLeft_;
            const float step = 1.0f / static_cast<float>(fadeFrames_);
            // The gain falls from 1 in equal steps: 4 fade frames give 1, 0.75, 0.5 and 0.25, then
            // the voice is done even if its hit has more to play.
            for (uint32_t i = 0; i < n && left > 0; ++i, --left)
                dst[i] += src[i] * (static_cast<float>(left) * step);
            fadeLeft_ = left;
            if (left == 0)
                return false;
        }
        blockPos_ += n;
        at += n;
    }
    // Reports the end in the same buffer that used the last frame, without waiting for another
    // call.
    return !(ended_ && blockPos_ == blockValid_);
}
