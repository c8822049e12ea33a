// One playing voice of a sound: an instance of the plug-in pulled by frames.
#include "QoSoundVoice.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "QO/SoundEngine/Common/IQoGlobalContext.h"
#include "QO/SoundEngine/Common/IQoParameterSet.h"
#include "QO/SoundEngine/Common/IQoSourcePlugin.h"
#include "QO/SoundEngine/Common/QoAudioBuffer.h"
#include "QO/SoundEngine/Common/QoAudioFormat.h"
#include "QO/SoundEngine/Common/QoPluginRegistration.h"

namespace
{
// Floats after the offered frames that must stay as the host wrote them.
constexpr uint32_t kGuardFloats = 64;
constexpr uint32_t kGuardBits = 0x7FC0B0E1u;  // a quiet NaN no render produces by chance
// Empty buffers in a row, reported as more to come, before the host gives up.
constexpr int kMaxEmptyBuffers = 64;
}  // namespace

// Forwards process callbacks to the process context and answers random
// integers from the voice's source, remembering the first: the seed of the
// voice's variation generator.
class QoSoundVoice::Context final : public IQoGlobalContext
{
public:
    Context(IQoGlobalContext& process, IQoGlobalContext& random) : process_(process), random_(random) {}

    QoResult RegisterProcessCallback(uint32_t typeCode, uint32_t companyId, uint32_t pluginId,
                                     QoProcessCallback callback, uint32_t location, void* cookie) override
    {
        return process_.RegisterProcessCallback(typeCode, companyId, pluginId, callback, location, cookie);
    }

    uint32_t GetRandomInteger() override
    {
        const uint32_t value = random_.GetRandomInteger();
        if (!given)
            first = value;
        given = true;
        return value;
    }

    bool given = false;
    uint32_t first = 0;

private:
    IQoGlobalContext& process_;
    IQoGlobalContext& random_;
};

void QoSoundVoice::FreeDeleter::operator()(float* p) const
{
    std::free(p);
}

QoSoundVoice::QoSoundVoice(const QoPluginRegistration& plugin, IQoPluginMemAlloc& allocator,
                           IQoGlobalContext& process, IQoGlobalContext& random)
    : plugin_(plugin), allocator_(allocator), process_(new Context(process, random)), context_(process_.get())
{
}

QoSoundVoice::~QoSoundVoice()
{
    if (instance_ != nullptr)
        instance_->Term(&allocator_);
}

uint64_t QoSoundVoice::ExpectedFrames() const
{
    if (sound_ == nullptr)
        return 0;
    if (sound_->loopCount == 0)
        return frameLimit_;
    return std::min<uint64_t>(frameLimit_, uint64_t(double(info_.expectedSeconds) * kQoOutputRate));
}

bool QoSoundVoice::Start(const QoSoundDescription& sound, IQoParameterSet* params)
{
    sound_ = &sound;
    ended_ = true;  // until Init has succeeded
    frameLimit_ = uint64_t(sound.maxSeconds * kQoOutputRate);
    for (size_t i = 0; i < sound.files.size(); ++i)
        context_.SetMedia(int32_t(i), sound.files[i]);
    context_.SetSelectionKey(sound.selectionKey);
    context_.SetLoopCount(sound.loopCount);

    if (plugin_.createInstance == nullptr)
    {
        error_ = "the plug-in's registration node has no instance factory";
        return false;
    }
    instance_ = plugin_.createInstance(&allocator_);
    if (instance_ == nullptr)
    {
        error_ = "the plug-in could not create an instance";
        return false;
    }
    QoAudioFormat format{0, 1};
    const QoResult init = instance_->Init(&allocator_, &context_, params, format);
    if (init != QO_Success)
    {
        error_ = "the plug-in refused the sound (Init answered " + std::to_string(int(init)) + ")";
        const auto& messages = context_.Messages();
        for (size_t i = 0; i < messages.size(); ++i)
            error_ += (i == 0 ? "; the plug-in said: \"" : "; \"") + messages[i].text + "\"";
        return false;
    }
    if (format.sampleRate != kQoOutputRate)
    {
        error_ = "the plug-in asked for " + std::to_string(format.sampleRate) + " Hz; this host renders at 48000 Hz";
        return false;
    }
    buffer_.reset(static_cast<float*>(
        std::aligned_alloc(64, sizeof(float) * (kQoMaxBufferFrames + kGuardFloats))));
    if (!buffer_)
    {
        error_ = "out of memory";
        return false;
    }
    info_.seed = process_->given ? process_->first : 0;
    info_.expectedSeconds = instance_->GetDuration();
    duration_ = info_.expectedSeconds;

    // The first hit's files: what Init asked for after scanning every file.
    const std::vector<int32_t>& requests = context_.MediaRequests();
    const size_t scanned = sound.files.size();
    std::vector<int32_t> first;
    if (requests.size() > scanned)
        first.assign(requests.begin() + std::ptrdiff_t(scanned), requests.end());
    AddHit(std::move(first));
    ended_ = false;
    return true;
}

void QoSoundVoice::AddHit(std::vector<int32_t> mediaRequests)
{
    QoHitInfo hit;
    hit.startFrame = info_.frames;
    hit.mediaRequests = std::move(mediaRequests);
    lastRequests_ = hit.mediaRequests;
    if (!hit.mediaRequests.empty())
        hit.exciterFile = hit.mediaRequests[0];
    if (hit.mediaRequests.size() > 1)
        hit.resonatorFile = hit.mediaRequests[1];
    hit.played = sound_->HitValues(info_.seed, ++hitNumber_);
    hits_.push_back(std::move(hit));
}

uint32_t QoSoundVoice::Render(float* out, uint32_t frames)
{
    uint32_t written = 0;
    while (written < frames)
    {
        if (stagedAt_ == stagedEnd_)
        {
            if (ended_ || !ExecuteOnce())
                break;
            continue;
        }
        const uint32_t n = std::min(frames - written, stagedEnd_ - stagedAt_);
        std::memcpy(out + written, buffer_.get() + stagedAt_, sizeof(float) * n);
        written += n;
        stagedAt_ += n;
    }
    return written;
}

bool QoSoundVoice::CheckBuffer(uint32_t validFrames, int32_t state)
{
    const uint32_t bufferFrames = sound_->bufferFrames;
    const float* samples = buffer_.get();
    bool guardIntact = true;
    for (uint32_t g = 0; g < kGuardFloats && guardIntact; ++g)
        guardIntact = std::memcmp(&samples[bufferFrames + g], &kGuardBits, 4) == 0;
    if (!guardIntact || validFrames > bufferFrames)
        error_ = "the plug-in wrote past the " + std::to_string(bufferFrames) + "-frame buffer";
    else if (state != QO_DataReady && state != QO_NoMoreData)
        error_ = "the plug-in left buffer state " + std::to_string(state) +
                 " (neither 45, more to come, nor 17, last buffer)";
    return error_.empty();
}

// One Execute into the staging buffer; false once the voice has ended.
bool QoSoundVoice::ExecuteOnce()
{
    if (info_.frames >= frameLimit_)
    {
        info_.truncated = true;
        ended_ = true;
        return false;
    }
    const uint32_t bufferFrames = sound_->bufferFrames;
    float* samples = buffer_.get();
    for (uint32_t g = 0; g < kGuardFloats; ++g)
        std::memcpy(&samples[bufferFrames + g], &kGuardBits, 4);
    const std::vector<int32_t>& requests = context_.MediaRequests();
    const size_t requestsBefore = requests.size();
    QoAudioBuffer out{};
    out.samples = samples;
    out.reserved = nullptr;
    out.state = 0;
    out.maxFrames = uint16_t(bufferFrames);
    out.validFrames = 0;
    instance_->Execute(&out);
    if (!CheckBuffer(out.validFrames, out.state))
    {
        ended_ = true;
        return false;
    }

    // A hit starts with the first Execute after a boundary: a voice with
    // several files asks for its exciter and its resonator then, and a finite
    // voice counts one hit less in its remaining duration. A call longer than
    // one render pass may start several hits; their requests are the call's
    // pairs counted from its end. An odd first request is the voice reading
    // the playing exciter's samples again before any hit start.
    const float durationNow = instance_->GetDuration();
    const size_t added = requests.size() - requestsBefore;
    const bool asked = added >= 2;
    for (size_t at = requestsBefore + added % 2; at + 1 < requests.size(); at += 2)
        AddHit(std::vector<int32_t>(requests.begin() + ptrdiff_t(at), requests.begin() + ptrdiff_t(at + 2)));
    if (!asked && sound_->loopCount != 0 && durationNow != duration_)
        AddHit(lastRequests_);  // the files stay
    duration_ = durationNow;

    const uint64_t take = std::min<uint64_t>(out.validFrames, frameLimit_ - info_.frames);
    info_.frames += take;
    stagedAt_ = 0;
    stagedEnd_ = uint32_t(take);
    if (out.state == QO_NoMoreData)
        ended_ = true;
    else
    {
        emptyBuffers_ = out.validFrames == 0 ? emptyBuffers_ + 1 : 0;
        if (emptyBuffers_ >= kMaxEmptyBuffers)
        {
            error_ = "the plug-in keeps returning empty buffers without ending the voice";
            ended_ = true;
            return false;
        }
    }
    return true;
}
