// One studio voice's source context.
#include "StudioSourceContext.h"

#include <utility>

// Answers a plug-in instance's requests from state held per voice: media comes from a table of
// pointers and sizes, random integers from the voice's own generator. Only callback registrations
// go on to the shared process context.
StudioSourceContext::StudioSourceContext(IQoGlobalContext& process, uint32_t seed, std::vector<File> files,
                                         uint32_t key, int16_t loopCount)
    : process_(process), random_(seed), files_(std::move(files)), key_(key), loopCount_(loopCount)
{
}

void StudioSourceContext::GetMediaBlock(int32_t index, const uint8_t*& data, uint32_t& size)
{
    // Cleared first, so an index outside the table, negative ones included, yields null and size
    // 0.
    data = nullptr;
    size = 0;
    if (index < 0 || size_t(index) >= files_.size())
        return;
    data = files_[size_t(index)].data;
    size = files_[size_t(index)].size;
}

void StudioSourceContext::PostHostMessage(const char* text, int32_t level)
{
    // Only Init posts (a refused sound); the page shows the text.
    messages_ += text != nullptr ? text : "";
    messages_ += " (level " + std::to_string(level) + ")\n";
}

QoResult StudioSourceContext::RegisterProcessCallback(uint32_t typeCode, uint32_t companyId, uint32_t pluginId,
                                                      QoProcessCallback callback, uint32_t location, void* cookie)
{
    return process_.RegisterProcessCallback(typeCode, companyId, pluginId, callback, location, cookie);
}

uint32_t StudioSourceContext::GetRandomInteger()
{
    const uint32_t value = random_.GetRandomInteger();
    // A separate flag marks the first draw, since firstRandom_ starts at 0 and a drawn 0 would
    // look the same.
    if (!drawn_)
    {
        firstRandom_ = value;
        drawn_ = true;
    }
    return value;
}
