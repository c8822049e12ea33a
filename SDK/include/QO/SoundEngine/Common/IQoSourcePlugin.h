// The source-plugin interface: one instance per playing voice.
#pragma once

#include <cstdint>

#include "QoTypes.h"

class IQoPluginMemAlloc;
class IQoSourceContext;
class IQoParameterSet;
struct QoAudioFormat;
struct QoAudioBuffer;
struct QoPluginInfo;

// Implemented by the plug-in. The host calls one operation of an instance at
// a time. The slot order below is part of the binary interface.
class IQoSourcePlugin
{
public:
    // Frees the instance's memory, and the instance, to `allocator`.
    virtual QoResult Term(IQoPluginMemAlloc* allocator) = 0;

    // Restarts the current hit from its start. Allocates nothing.
    virtual QoResult Reset() = 0;

    // Fills the information record; may be called before Init.
    virtual QoResult GetPluginInfo(QoPluginInfo& info) = 0;

    // Constant answers whose meaning is the host's.
    virtual int32_t ReservedSlot5() = 0;
    virtual int32_t ReservedSlot6() = 0;

    // Prepares the voice and its first hit; may allocate.
    virtual QoResult Init(IQoPluginMemAlloc* allocator, IQoSourceContext* context, IQoParameterSet* params,
                          QoAudioFormat& format) = 0;

    // Seconds that the hits still to play take; 0 for an endless voice.
    virtual float GetDuration() const = 0;

    virtual float ReservedSlot9() = 0;

    // Makes the current hit the last one.
    virtual QoResult StopLooping() = 0;

    virtual int32_t ReservedSlot11() = 0;
    virtual int32_t ReservedSlot12() = 0;

    // Fills one buffer: audio thread, never allocates, never blocks (but
    // for the selection memory's short lock at a multi-file hit start).
    virtual void Execute(QoAudioBuffer* buffer) = 0;

protected:
    // Instances end through Term, never through delete.
    virtual ~IQoSourcePlugin() {}
};
