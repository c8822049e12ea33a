// The parameter object of one sound, implemented by the plug-in.
#pragma once

#include <cstdint>

#include "QoTypes.h"

class IQoPluginMemAlloc;

// Created by the registration node's parameter factory. The declaration
// order below is the binary interface: a host reaches every operation by its
// slot index in the virtual table (0-based, `this` first):
//
//    0 destructor   1 deleting destructor   2 SetParameter   3 Clone
//    4 Init         5 Term                  6 SetFromBlock
//
// Nothing may be added, removed or reordered.
//
// One thread at a time. The object has no lock: it is driven from one
// thread at a time, and every voice that uses it is driven from that same
// thread (or strictly alternating with it), because a voice's Init and every
// hit start write into the object: the variation for the next hit and the
// working lists of the file choice. This is the design; a host that plays
// voices of one sound on several threads gives each thread its own object
// (Clone). None of the operations runs inside a render call.
class IQoParameterSet
{
protected:
    // Slots 0 and 1. Objects end through Term, never through delete; a host
    // never calls these slots.
    virtual ~IQoParameterSet() {}

public:
    // Slot 2. Host thread, after Init. Sets one parameter by id from `size`
    // bytes at `value` (little-endian). Allocates only for the file count
    // and the two file masks (a candidate list may grow); never blocks.
    // QO_Success; QO_UnknownParamId for an id it does not know, QO_Fail for
    // a null value or one shorter than the id's type (nothing changes then);
    // the id that is accepted and ignored reads nothing.
    virtual QoResult SetParameter(int16_t id, const void* value, uint32_t size) = 0;

    // Slot 3. Host thread, after Init. A copy of this object, lists
    // included, allocated from `allocator` and bound to it; null when the
    // object itself cannot be allocated (a list that gets no storage stays
    // empty). Never blocks.
    virtual IQoParameterSet* Clone(IQoPluginMemAlloc* allocator) = 0;

    // Slot 4. Host thread, once, first after the factory. Binds the object
    // to `allocator` (which must stay valid until Term) and reads the
    // parameter block; a size of 0 sets the defaults. May allocate (the
    // candidate lists); never blocks. QO_Success; QO_Fail, nothing read,
    // for a null block or one shorter than the plug-in's block format.
    virtual QoResult Init(IQoPluginMemAlloc* allocator, const void* block, uint32_t size) = 0;

    // Slot 5. Host thread, last, after every voice that used the object has
    // ended (Term). Returns the lists, and the object itself, to
    // `allocator`. Never blocks. QO_Success.
    virtual QoResult Term(IQoPluginMemAlloc* allocator) = 0;

    // Slot 6. Host thread, after Init. Reads a whole parameter block, as
    // Init with a non-zero size does. May allocate (the candidate lists);
    // never blocks. QO_Success; QO_Fail, nothing changed, for a null or
    // short block.
    virtual QoResult SetFromBlock(const void* block, uint32_t size) = 0;
};
