// One playing voice of a sound: an instance of the plug-in pulled by frames.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QoHostSourceContext.h"
#include "QoSoundDescription.h"

struct QoPluginRegistration;
class IQoGlobalContext;
class IQoParameterSet;
class IQoPluginMemAlloc;
class IQoSourcePlugin;

// Creates one instance on a parameter object the caller owns, runs its Init
// and then Execute buffer by buffer, always offering the sound's buffer size,
// and hands the frames out in whatever pieces the caller asks for: the
// samples do not depend on how they are pulled. Watches every buffer for
// the faults a host must survive (a write past the offered frames, a state
// that is neither 45 nor 17, endless empty buffers) and records the hits it
// sees start. The instance is ended through its own Term by the destructor.
// Not thread-safe; the parameter object, the contexts and the allocator must
// outlive the voice.
class QoSoundVoice
{
public:
    // `process` takes the plug-in's process callbacks; `random` answers the
    // voice's random integers (the same context, or one of its own).
    QoSoundVoice(const QoPluginRegistration& plugin, IQoPluginMemAlloc& allocator, IQoGlobalContext& process,
                 IQoGlobalContext& random);
    QoSoundVoice(const QoSoundVoice&) = delete;
    QoSoundVoice& operator=(const QoSoundVoice&) = delete;
    ~QoSoundVoice();

    // Every message the plug-in posts, as it posts it.
    void SetMessageSink(QoHostSourceContext::MessageSink sink) { context_.SetMessageSink(std::move(sink)); }

    // Makes the instance and runs its Init with the sound's files, key and
    // loop count. False with Error() set (naming what the plug-in posted)
    // when the plug-in refuses the sound. The first hit is recorded.
    bool Start(const QoSoundDescription& sound, IQoParameterSet* params);

    // Writes up to `frames` frames of the voice into `out` and returns how
    // many: fewer only once the voice has ended (its last buffer, the
    // sound's maxSeconds, or a plug-in fault, then Error() is set).
    uint32_t Render(float* out, uint32_t frames);

    bool Ended() const { return ended_ && stagedAt_ == stagedEnd_; }
    const std::string& Error() const { return error_; }
    // Frames so far, seed, expected duration, whether cut at maxSeconds;
    // startFrame is 0 (the caller knows where the voice sits).
    const QoVoiceInfo& Info() const { return info_; }
    // The frames the voice is expected to take: its duration after Init, or
    // the maxSeconds bound of an endless voice.
    uint64_t ExpectedFrames() const;
    // Hits seen so far and not yet taken, startFrame counted from the
    // voice's first frame, voice 0.
    std::vector<QoHitInfo>& Hits() { return hits_; }

private:
    class Context;
    struct FreeDeleter
    {
        void operator()(float* p) const;
    };

    bool ExecuteOnce();
    bool CheckBuffer(uint32_t validFrames, int32_t state);
    void AddHit(std::vector<int32_t> mediaRequests);

    const QoPluginRegistration& plugin_;
    IQoPluginMemAlloc& allocator_;
    std::unique_ptr<Context> process_;
    QoHostSourceContext context_;
    IQoSourcePlugin* instance_ = nullptr;
    std::unique_ptr<float, FreeDeleter> buffer_;
    const QoSoundDescription* sound_ = nullptr;
    QoVoiceInfo info_;
    std::vector<QoHitInfo> hits_;
    std::vector<int32_t> lastRequests_;
    uint32_t hitNumber_ = 0;
    uint64_t frameLimit_ = 0;
    float duration_ = 0.0f;
    int emptyBuffers_ = 0;
    uint32_t stagedAt_ = 0;
    uint32_t stagedEnd_ = 0;
    bool ended_ = false;
    std::string error_;
};
