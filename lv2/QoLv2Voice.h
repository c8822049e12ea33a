// One voice of the instrument: a plug-in instance that plays one hit.
#pragma once

#include <cstdint>

#include "QoLv2SourceContext.h"

class IQoParameterSet;
class IQoPluginMemAlloc;
class IQoSourcePlugin;
struct QoPluginRegistration;

// Made and destroyed on the worker thread; started, mixed and faded on the
// audio thread, where nothing of it allocates or locks. The voice owns its
// parameter object: no other voice reads it, and it is changed only between
// the instance's calls, right before the Reset that restarts the hit.
class QoLv2Voice
{
public:
    // The plug-in renders in blocks of this many frames, each aligned to the
    // voice's own start, so the host's buffer size never reaches it.
    static constexpr uint32_t kBlockFrames = 64;

    struct Recipe
    {
        const uint8_t* block = nullptr;  // the 60-byte parameter block
        int32_t fileCount = 0;
        int16_t exciterSelect = 1;
        int16_t exciterIndex = 0;
        int16_t resonatorSelect = 1;
        int16_t resonatorIndex = 0;
        int32_t remap = -1;              // >= 0: every media index answers this file
    };

    QoLv2Voice(IQoGlobalContext* process, QoLv2SourceContext::Table media, int32_t remap,
               QoLv2SourceContext::MessageFunc message, void* cookie);
    QoLv2Voice(const QoLv2Voice&) = delete;
    QoLv2Voice& operator=(const QoLv2Voice&) = delete;

    // Worker: creates the parameter object and the instance and runs Init.
    // False when the plug-in refuses (its messages went to the message func).
    bool Init(const QoPluginRegistration& plugin, IQoPluginMemAlloc& allocator, const Recipe& recipe);
    // Worker: Term of instance and parameter object.
    void Term(IQoPluginMemAlloc& allocator);

    // Audio thread: restarts the prepared hit with these per-note values; it
    // sounds from absolute output frame `startFrame` on.
    void Start(float force, float strikePoint, float coarseness, float outputLevel, int64_t startFrame,
               uint8_t note);
    // Audio thread: adds the voice to `bus`, which holds output frames
    // [busStart, busStart + frames). False once the voice has nothing more to
    // play (its hit ended or its fade ran out).
    bool Mix(float* bus, uint32_t frames, int64_t busStart);
    // Audio thread: fades out linearly over `frames` frames, then ends.
    void Fade(uint32_t frames);
    bool Fading() const { return fadeLeft_ >= 0; }

    int32_t key = 0;
    uint32_t generation = 0;
    uint64_t age = 0;  // note-on order, for stealing the oldest
    uint8_t note = 0;
    QoLv2Voice* nextRetired = nullptr;  // link in the list of voices the worker ends

private:
    QoLv2SourceContext context_;
    IQoSourcePlugin* instance_ = nullptr;
    IQoParameterSet* params_ = nullptr;
    alignas(16) float block_[kBlockFrames] = {};
    uint32_t blockPos_ = 0;
    uint32_t blockValid_ = 0;
    bool ended_ = false;
    int64_t startFrame_ = 0;
    int32_t fadeLeft_ = -1;  // frames of fade left, -1 when not fading
    int32_t fadeFrames_ = 1;
};
