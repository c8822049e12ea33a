// The host's process-wide context: random integers and process callbacks.
#pragma once

#include <cstdint>

#include "QoTypes.h"

class IQoGlobalContext;

// A process-wide callback; the host calls it at `location` with `cookie`.
typedef void (*QoProcessCallback)(IQoGlobalContext* context, uint32_t location, void* cookie);

// Implemented by the host, shared by every plug-in of the process. Slots,
// 0-based, no destructor slot: 0 RegisterProcessCallback, 1 GetRandomInteger.
class IQoGlobalContext
{
public:
    // Slot 0. Called from the registration callback of the plug-in's node
    // (reason 1). Asks the host to call `callback` at its process location `location`.
    // Plug-ins ignore the result.
    virtual QoResult RegisterProcessCallback(uint32_t typeCode, uint32_t companyId, uint32_t pluginId,
                                             QoProcessCallback callback, uint32_t location, void* cookie) = 0;

    // Slot 1. Called at every voice's Init and at every random file choice
    // (also at hit starts inside Execute), on the voice's thread; it should
    // neither block nor allocate.
    // A random integer in [0, 2^31 - 1]. Plug-ins stay safe for any value.
    virtual uint32_t GetRandomInteger() = 0;

protected:
    ~IQoGlobalContext() = default;
};
