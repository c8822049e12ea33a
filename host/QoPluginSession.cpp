// One loaded plug-in for the life of a host program.
#include "QoPluginSession.h"

#include "QO/SoundEngine/Plugins/QoBonkelWireFormat.h"

// The body runs before any member is destroyed, so teardown callbacks still find the library and
// process context alive.
QoPluginSession::~QoPluginSession()
{
    End();
}

bool QoPluginSession::Open(const std::string& path, uint8_t typeCode, uint32_t companyId, uint32_t pluginId)
{
    // Tears down the previous plug-in before library_ is asked to open another, while its
    // callbacks can still run.
    End();
    plugin_ = nullptr;
    if (!library_.Open(path))
    {
        error_ = library_.Error();
        return false;
    }
    plugin_ = library_.Find(typeCode, companyId, pluginId);
    if (plugin_ == nullptr)
    {
        error_ = path + " holds no plug-in with type " + std::to_string(typeCode) + ", company " +
                 std::to_string(companyId) + " and id " + std::to_string(pluginId);
        library_.Close();
        return false;
    }
    if (plugin_->registrationCallback != nullptr)
    {
        plugin_->registrationCallback(&process_, kBonkelRegistrationReason);
        registered_ = true;
    }
    return true;
}

void QoPluginSession::End()
{
    if (!registered_)
        return;
    // Cleared first, so a repeated End, such as the destructor's after an explicit one, does
    // nothing.
    registered_ = false;
    process_.RunProcessCallbacks(kBonkelTeardownLocation);
}

void QoPluginSession::ResetProcessState()
{
    if (!registered_)
        return;
    // Calls the callbacks directly on a copy of the list; RunProcessCallbacks would forget them
    // and leave End nothing to run.
    for (const QoHostGlobalContext::Registration& r : process_.Registrations())
        if (r.location == kBonkelTeardownLocation && r.callback != nullptr)
            r.callback(&process_, r.location, r.cookie);
}
