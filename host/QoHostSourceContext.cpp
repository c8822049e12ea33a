// The host's per-voice context.
#include "QoHostSourceContext.h"

// Answers one voice's queries from values the host has set, and records media requests, messages
// and key requests for later inspection.
QoHostSourceContext::QoHostSourceContext(IQoGlobalContext* process) : process_(process) {}

IQoGlobalContext* QoHostSourceContext::GetProcessContext()
{
    return process_;
}

void QoHostSourceContext::GetMediaBlock(int32_t index, const uint8_t*& data, uint32_t& size)
{
    requestedIndices_.push_back(index);
    auto it = media_.find(index);
    // An unknown index or a null block leaves data and size as the caller set them, though the
    // request is already recorded.
    if (it == media_.end() || !it->second)
        return;
    // The pointer is borrowed: replacing or removing this index can free the bytes.
    data = it->second->data();
    size = uint32_t(it->second->size());
}

void QoHostSourceContext::PostHostMessage(const char* text, int32_t level)
{
    messages_.push_back(Message{text ? text : "", level});
    if (sink_)
        sink_(messages_.back().text, level);
}

uint32_t QoHostSourceContext::GetSelectionKey()
{
    ++keyRequests_;
    return selectionKey_;
}

int16_t QoHostSourceContext::GetLoopCount()
{
    return loopCount_;
}

void QoHostSourceContext::SetMedia(int32_t index, Media media)
{
    media_[index] = std::move(media);
}

void QoHostSourceContext::SetMedia(int32_t index, std::vector<uint8_t> bytes)
{
    media_[index] = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

void QoHostSourceContext::RemoveMedia(int32_t index)
{
    media_.erase(index);
}
