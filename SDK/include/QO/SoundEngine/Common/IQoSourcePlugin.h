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

// Implemented by the plug-in, created by the registration node's instance
// factory. The declaration order below is the binary interface: a host
// reaches every operation by its slot index in the virtual table (0-based,
// `this` passed as the first argument):
//
//    0 destructor            5 constant 0 (int32_t)   10 StopLooping
//    1 deleting destructor   6 constant 0 (int32_t)   11 constant 1 (int32_t)
//    2 Term                  7 Init                   12 constant 0 (int32_t)
//    3 Reset                 8 GetDuration            13 Execute
//    4 GetPluginInfo         9 constant 1.0f (float)
//
// Nothing may be added, removed or reordered.
//
// Threads and states. The host calls one operation of an instance at a
// time. "Host thread" operations may run on any thread the host likes, but
// never concurrently with another call on the same instance or on the
// parameter object it uses. A voice goes through: constructed (by the
// factory) -> Init -> initialised (after a successful Init) or failed (after
// a failed Init) -> Term. After a failed Init the host may only call Term.
// (The instance answers the other operations harmlessly then: Execute gives
// 0 frames and QO_NoMoreData, Reset and StopLooping QO_Success, GetDuration
// 0; a host must not rely on it.)
class IQoSourcePlugin
{
protected:
    // Slots 0 and 1. Instances end through Term, which runs the destructor
    // and returns the memory to the host's allocator; a host never deletes
    // an instance and never calls these slots.
    virtual ~IQoSourcePlugin() {}

public:
    // Slot 2. Host thread; any state, also after a failed Init; the last
    // call on the instance. Returns every block the instance holds, and the
    // instance itself, to `allocator`, which must be the allocator that gave
    // them. Does not block. QO_Success.
    virtual QoResult Term(IQoPluginMemAlloc* allocator) = 0;

    // Slot 3. Host or audio thread, between Execute calls; after a
    // successful Init. Restarts the current hit from its start with the
    // files it plays: draws no variation, chooses no file. Neither allocates
    // nor blocks. QO_Success.
    virtual QoResult Reset() = 0;

    // Slot 4. Any thread; any state, before Init included. Writes the type
    // code (offset 0), build version (offset 4) and flag (offset 8) of the
    // record and no other byte of it; reads nothing of the instance. Neither
    // allocates nor blocks. QO_Success.
    virtual QoResult GetPluginInfo(QoPluginInfo& info) = 0;

    // Slots 5 and 6. Any thread, any state: return 0, read nothing. Their
    // meaning is the host's; they keep their places.
    virtual int32_t ReservedSlot5() = 0;
    virtual int32_t ReservedSlot6() = 0;

    // Slot 7. Host thread; once, on a constructed instance. Prepares the
    // voice and its first hit: seeds the variation from the source
    // context's process context, acquires the process-wide selection
    // memory, reads and writes `params` (an object made by this plug-in's
    // parameter factory; it must outlive the instance), fetches media
    // through `context` (a block needs to live only for the call that
    // fetched it) and sets the format's sample rate to 48000. Allocates
    // everything the voice will need from `allocator`, which must stay
    // valid until Term. May block briefly (the selection memory's lock).
    // QO_Success, or QO_Fail for a sound without files, missing or unusable
    // media, or an allocator that runs out (the first two post a message at
    // level 2). After a failure only Term may follow.
    virtual QoResult Init(IQoPluginMemAlloc* allocator, IQoSourceContext* context, IQoParameterSet* params,
                          QoAudioFormat& format) = 0;

    // Slot 8. Host or audio thread, between Execute calls; after a
    // successful Init. Seconds that the hits still to play take at the
    // current iteration length; 0 for an endless voice. Neither allocates
    // nor blocks.
    virtual float GetDuration() const = 0;

    // Slot 9. Any thread, any state: returns 1.0f, reads nothing.
    virtual float ReservedSlot9() = 0;

    // Slot 10. Host or audio thread, between Execute calls; after a
    // successful Init. Makes the current hit the last one. Neither allocates
    // nor blocks. QO_Success.
    virtual QoResult StopLooping() = 0;

    // Slot 11: returns 1; slot 12: returns 0. Any thread, any state; read
    // nothing.
    virtual int32_t ReservedSlot11() = 0;
    virtual int32_t ReservedSlot12() = 0;

    // Slot 13. Audio thread; after a successful Init. Fills one buffer:
    // writes `state` (QO_DataReady: more buffers follow; QO_NoMoreData: the
    // last one), `validFrames` (at most `maxFrames`) and that many samples,
    // and nothing past them. Never allocates. Blocks only at the start of a
    // hit of a sound with several files, for the selection memory's short
    // lock. No result: rendering cannot fail. At a hit start it writes the
    // next variation and the working lists into the parameter object.
    virtual void Execute(QoAudioBuffer* buffer) = 0;
};
