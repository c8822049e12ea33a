// The host's per-voice context: media by index, messages, key, loop count.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QO/SoundEngine/Common/IQoSourceContext.h"

class IQoGlobalContext;

// Used on one voice's thread. Media blocks are shared, read-only byte
// vectors, so several voices can share one set of loaded files.
class QoHostSourceContext : public IQoSourceContext
{
public:
    using Media = std::shared_ptr<const std::vector<uint8_t>>;

    struct Message
    {
        std::string text;
        int32_t level;
    };

    // Called for every posted message after it is recorded.
    using MessageSink = std::function<void(const std::string& text, int32_t level)>;

    explicit QoHostSourceContext(IQoGlobalContext* process);

    IQoGlobalContext* GetProcessContext() override;
    void GetMediaBlock(int32_t index, const uint8_t*& data, uint32_t& size) override;
    void PostHostMessage(const char* text, int32_t level) override;
    uint32_t GetSelectionKey() override;
    int16_t GetLoopCount() override;

    void SetMedia(int32_t index, Media media);
    void SetMedia(int32_t index, std::vector<uint8_t> bytes);
    void RemoveMedia(int32_t index);
    void SetSelectionKey(uint32_t key) { selectionKey_ = key; }
    void SetLoopCount(int16_t loopCount) { loopCount_ = loopCount; }
    void SetMessageSink(MessageSink sink) { sink_ = std::move(sink); }

    const std::vector<Message>& Messages() const { return messages_; }
    void ClearMessages() { messages_.clear(); }
    // How often each query was made.
    size_t MediaRequestCount() const { return requestedIndices_.size(); }
    // Every index asked for, in order.
    const std::vector<int32_t>& MediaRequests() const { return requestedIndices_; }
    size_t SelectionKeyRequestCount() const { return keyRequests_; }

    virtual ~QoHostSourceContext() = default;

private:
    IQoGlobalContext* process_;
    std::map<int32_t, Media> media_;
    std::vector<Message> messages_;
    MessageSink sink_;
    uint32_t selectionKey_ = 0;
    int16_t loopCount_ = 1;
    std::vector<int32_t> requestedIndices_;
    size_t keyRequests_ = 0;
};
