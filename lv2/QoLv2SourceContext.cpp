// The per-voice context of the instrument's voices.
#include "QoLv2SourceContext.h"

QoLv2SourceContext::QoLv2SourceContext(IQoGlobalContext* process, Table media, int32_t remap, MessageFunc message,
                                       void* cookie)
    : process_(process), media_(std::move(media)), remap_(remap), message_(message), cookie_(cookie)
{
}

IQoGlobalContext* QoLv2SourceContext::GetProcessContext()
{
    return process_;
}

void QoLv2SourceContext::GetMediaBlock(int32_t index, const uint8_t*& data, uint32_t& size)
{
    data = nullptr;
    size = 0;
    const int32_t file = remap_ >= 0 ? remap_ : index;
    if (!media_ || file < 0 || static_cast<size_t>(file) >= media_->size() || !(*media_)[file])
        return;
    const auto& block = *(*media_)[file];
    data = block.data();
    size = static_cast<uint32_t>(block.size());
}

void QoLv2SourceContext::PostHostMessage(const char* text, int32_t)
{
    if (message_ != nullptr && text != nullptr)
        message_(cookie_, text);
}

uint32_t QoLv2SourceContext::GetSelectionKey()
{
    // One selection memory entry per instrument instance and key is not
    // needed: voices of one instrument share the entry, so consecutive hits
    // change their file pair whenever the candidates allow.
    return 0x51B0u;
}

int16_t QoLv2SourceContext::GetLoopCount()
{
    return 1;  // one hit per voice: a note is one hit
}
