// One studio voice's source context: the sound's files by index, its own
// random integers, messages kept for the page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QO/SoundEngine/Common/IQoGlobalContext.h"
#include "QO/SoundEngine/Common/IQoSourceContext.h"
#include "QoHostGlobalContext.h"

// Used on the module's one thread. The file table is filled before Init and
// not changed while the voice lives; answering a media request, a key or a
// random integer allocates nothing (the voice's hit starts call them).
class StudioSourceContext : public IQoSourceContext, public IQoGlobalContext
{
public:
    struct File
    {
        const uint8_t* data = nullptr;
        uint32_t size = 0;
    };

    // `process` takes the plug-in's process-wide callbacks; the random
    // integers come from a generator of this voice seeded with `seed`.
    StudioSourceContext(IQoGlobalContext& process, uint32_t seed, std::vector<File> files, uint32_t key,
                        int16_t loopCount);

    IQoGlobalContext* GetProcessContext() override { return this; }
    void GetMediaBlock(int32_t index, const uint8_t*& data, uint32_t& size) override;
    void PostHostMessage(const char* text, int32_t level) override;
    uint32_t GetSelectionKey() override { return key_; }
    int16_t GetLoopCount() override { return loopCount_; }

    QoResult RegisterProcessCallback(uint32_t typeCode, uint32_t companyId, uint32_t pluginId,
                                     QoProcessCallback callback, uint32_t location, void* cookie) override;
    uint32_t GetRandomInteger() override;

    // The first random integer handed out (the voice's seed of its variation).
    uint32_t FirstRandomInteger() const { return firstRandom_; }
    // The messages posted, one per line.
    const std::string& Messages() const { return messages_; }

    virtual ~StudioSourceContext() = default;

private:
    IQoGlobalContext& process_;
    QoHostGlobalContext random_;
    std::vector<File> files_;
    uint32_t key_;
    int16_t loopCount_;
    uint32_t firstRandom_ = 0;
    bool drawn_ = false;
    std::string messages_;
};
