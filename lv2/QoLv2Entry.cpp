// The LV2 entry point: the descriptor and its C callbacks.
#include <lv2/core/lv2.h>
#include <lv2/state/state.h>
#include <lv2/worker/worker.h>

#include <cstring>

#include "QoLv2Instrument.h"

namespace
{
// The handle is the pointer that Instantiate returned, passed through void* and back to the same
// type.
QoLv2Instrument* Self(LV2_Handle handle)
{
    return static_cast<QoLv2Instrument*>(handle);
}

LV2_Handle Instantiate(const LV2_Descriptor*, double rate, const char* bundlePath, const LV2_Feature* const* features)
{
    // Null, which tells the host that instantiation failed, comes back without urid:map, at a rate
    // the resampler refuses or when the synthesizer does not load.
    return QoLv2Instrument::Create(rate, bundlePath, features);
}

void ConnectPort(LV2_Handle handle, uint32_t port, void* data)
{
    Self(handle)->Connect(port, data);
}

void Activate(LV2_Handle handle)
{
    // Acts only without a worker: ports are not yet connected during Instantiate, so voices made
    // there with fallback settings are remade here if the controls differ.
    Self(handle)->Activate();
}

void Run(LV2_Handle handle, uint32_t frames)
{
    Self(handle)->Run(frames);
}

// Nothing to stop: voices stay in place for a later Run or for Cleanup.
void Deactivate(LV2_Handle)
{
}

void Cleanup(LV2_Handle handle)
{
    // The destructor ends the remaining voices before it releases the synthesizer session they
    // came from.
    delete Self(handle);
}

LV2_Worker_Status Work(LV2_Handle handle, LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle responder,
                       uint32_t size, const void* data)
{
    return Self(handle)->Work(respond, responder, size, data);
}

LV2_Worker_Status WorkResponse(LV2_Handle handle, uint32_t size, const void* data)
{
    // Takes in a refilled voice, or discards it if its generation has passed.
    return Self(handle)->WorkResponse(size, data);
}

LV2_State_Status Save(LV2_Handle handle, LV2_State_Store_Function store, LV2_State_Handle state, uint32_t flags,
                      const LV2_Feature* const* features)
{
    return Self(handle)->Save(store, state, flags, features);
}

LV2_State_Status Restore(LV2_Handle handle, LV2_State_Retrieve_Function retrieve, LV2_State_Handle state,
                         uint32_t flags, const LV2_Feature* const* features)
{
    return Self(handle)->Restore(retrieve, state, flags, features);
}

const void* ExtensionData(const char* uri)
{
    // Static because the host keeps using the returned pointer after this call; the null is the
    // optional end_run callback.
    static const LV2_Worker_Interface worker = {Work, WorkResponse, nullptr};
    static const LV2_State_Interface state = {Save, Restore};
    if (std::strcmp(uri, LV2_WORKER__interface) == 0)
        return &worker;
    if (std::strcmp(uri, LV2_STATE__interface) == 0)
        return &state;
    return nullptr;
}

const LV2_Descriptor kDescriptor = {QoLv2Instrument::kUri, Instantiate, ConnectPort, Activate, Run, Deactivate,
                                    Cleanup, ExtensionData};
}  // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index)
{
    // Null for index 1 ends the host's enumeration.
    return index == 0 ? &kDescriptor : nullptr;
}
