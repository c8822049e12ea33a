// The output format a source agrees on at Init.
#pragma once

#include <cstdint>

struct QoAudioFormat
{
    uint32_t sampleRate;    // written by the source at Init
    uint32_t channelCount;  // the host's; sources leave it alone
};

static_assert(sizeof(QoAudioFormat) == 8, "QoAudioFormat layout");
