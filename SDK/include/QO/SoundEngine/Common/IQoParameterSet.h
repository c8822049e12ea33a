// The parameter object of one sound, implemented by the plug-in.
#pragma once

#include <cstdint>

#include "QoTypes.h"

class IQoPluginMemAlloc;

// Created by the registration node's parameter factory. The host calls one
// operation at a time; none of them runs inside a render call.
class IQoParameterSet
{
public:
    // Sets one parameter by id from `size` bytes at `value`.
    virtual QoResult SetParameter(int16_t id, const void* value, uint32_t size) = 0;

    // A copy of this object on `allocator`, or null when it has no memory.
    virtual IQoParameterSet* Clone(IQoPluginMemAlloc* allocator) = 0;

    // Binds the object to `allocator` and reads the parameter block; a size
    // of 0 sets the defaults.
    virtual QoResult Init(IQoPluginMemAlloc* allocator, const void* block, uint32_t size) = 0;

    // Releases everything, the object itself included, to `allocator`.
    virtual QoResult Term(IQoPluginMemAlloc* allocator) = 0;

    // Reads a whole parameter block.
    virtual QoResult SetFromBlock(const void* block, uint32_t size) = 0;

protected:
    // Objects end through Term, never through delete.
    virtual ~IQoParameterSet() {}
};
