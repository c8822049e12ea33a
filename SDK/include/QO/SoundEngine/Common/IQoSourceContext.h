// The host's per-voice context: media, messages, selection key, loop count.
#pragma once

#include <cstdint>

class IQoGlobalContext;

// Implemented by the host, one per voice, handed to the source's Init and
// used on the voice's calling thread only.
class IQoSourceContext
{
public:
    // The process-wide context; never null.
    virtual IQoGlobalContext* GetProcessContext() = 0;

    // The media block at `index`, or `data` left untouched (the caller presets
    // it to null) when the host has none. The block is valid for the call
    // that asked for it.
    virtual void GetMediaBlock(int32_t index, const uint8_t*& data, uint32_t& size) = 0;

    // Posts a message to the host's log at the given level.
    virtual void PostHostMessage(const char* text, int32_t level) = 0;

    // Voices with equal keys share one entry of the selection memory.
    virtual uint32_t GetSelectionKey() = 0;

    // How many hits the voice plays; 0 means endless.
    virtual int16_t GetLoopCount() = 0;

protected:
    ~IQoSourceContext() = default;
};
