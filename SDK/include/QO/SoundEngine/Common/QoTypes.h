// Result codes and buffer states shared by the host and its plug-ins.
#pragma once

#include <cstdint>

// 32-bit result of every host-facing operation that can fail; also used for
// the state a source writes into an audio buffer.
enum QoResult : int32_t
{
    QO_Success = 1,
    QO_Fail = 2,
    QO_NoMoreData = 17,      // buffer state: this was the last buffer
    QO_UnknownParamId = 31,
    QO_DataReady = 45,       // buffer state: more buffers follow
};

static_assert(sizeof(QoResult) == 4, "QoResult is a 32-bit code");
