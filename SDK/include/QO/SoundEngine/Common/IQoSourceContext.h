// The host's per-voice context: media, messages, selection key, loop count.
#pragma once

#include <cstdint>

class IQoGlobalContext;

// Implemented by the host, one per voice, handed to the source's Init and
// used on the voice's calling thread only: from Init, and from Execute (at
// hit starts, and while a multi-file voice's exciter plays). It must live
// until the voice's Term. Slots, 0-based, no
// destructor slot: 0 GetProcessContext, 1 GetMediaBlock, 2 PostHostMessage,
// 3 GetSelectionKey, 4 GetLoopCount.
class IQoSourceContext
{
public:
    // Slot 0. The process-wide context; never null.
    virtual IQoGlobalContext* GetProcessContext() = 0;

    // Slot 1. The media block at `index`, or `data` left untouched (the
    // caller presets it to null) when the host has none. The block needs to
    // live only until this call returns and the plug-in has copied what it
    // keeps: it holds no pointer into it afterwards, so a host may hand out
    // a scratch copy that it reuses. Called at Init, at hit starts inside
    // Execute, and inside Execute while an exciter loaded at a hit start
    // plays (its samples are copied as they are played, a few buffers'
    // worth per call), so it should not block for long.
    virtual void GetMediaBlock(int32_t index, const uint8_t*& data, uint32_t& size) = 0;

    // Slot 2. Posts a message to the host's log at the given level (the
    // plug-in passes 2); the text lives only for the call. Called at Init,
    // and inside Execute when a hit start finds a file missing.
    virtual void PostHostMessage(const char* text, int32_t level) = 0;

    // Slot 3. Voices with equal keys share one entry of the selection memory.
    virtual uint32_t GetSelectionKey() = 0;

    // Slot 4. How many hits the voice plays; 0 means endless. Read at Init.
    virtual int16_t GetLoopCount() = 0;

protected:
    ~IQoSourceContext() = default;
};
