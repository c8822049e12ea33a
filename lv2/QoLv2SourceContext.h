// The per-voice context of the instrument's voices: media from a shared table.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "QO/SoundEngine/Common/IQoSourceContext.h"

class IQoGlobalContext;

// Never allocates or locks, so a voice may ask it anything on the audio
// thread. Media are read-only blocks shared by every voice of one loaded
// file set; `remap` >= 0 answers every index with that one file.
class QoLv2SourceContext : public IQoSourceContext
{
public:
    using Table = std::shared_ptr<const std::vector<std::shared_ptr<const std::vector<uint8_t>>>>;
    // Called with every message the plug-in posts (from the thread that made
    // the call); may be null.
    using MessageFunc = void (*)(void* cookie, const char* text);

    QoLv2SourceContext(IQoGlobalContext* process, Table media, int32_t remap, MessageFunc message, void* cookie);

    IQoGlobalContext* GetProcessContext() override;
    void GetMediaBlock(int32_t index, const uint8_t*& data, uint32_t& size) override;
    void PostHostMessage(const char* text, int32_t level) override;
    uint32_t GetSelectionKey() override;
    int16_t GetLoopCount() override;

    virtual ~QoLv2SourceContext() = default;

private:
    IQoGlobalContext* process_;
    Table media_;
    int32_t remap_;
    MessageFunc message_;
    void* cookie_;
};
