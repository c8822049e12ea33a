// The host's process-wide context: random integers and process callbacks.
#pragma once

#include <cstdint>

#include "QoTypes.h"

class IQoGlobalContext;

// A process-wide callback; the host calls it at `location` with `cookie`.
typedef void (*QoProcessCallback)(IQoGlobalContext* context, uint32_t location, void* cookie);

// Implemented by the host, shared by every plug-in of the process.
class IQoGlobalContext
{
public:
    // Asks the host to call `callback` at its process location `location`.
    // Plug-ins ignore the result.
    virtual QoResult RegisterProcessCallback(uint32_t typeCode, uint32_t companyId, uint32_t pluginId,
                                             QoProcessCallback callback, uint32_t location, void* cookie) = 0;

    // A random integer in [0, 2^31 - 1]. Plug-ins stay safe for any value.
    virtual uint32_t GetRandomInteger() = 0;

protected:
    ~IQoGlobalContext() = default;
};
