// Pushes the plug-in's registration node onto the host's list at load time.
#include "QO/SoundEngine/Common/QoPluginRegistration.h"
#include "QoBonkel.h"
#include "QO/SoundEngine/Plugins/QoBonkelWireFormat.h"
#include "QoBonkelParams.h"
#include "QoMediaSelectionMgr.h"

namespace
{
// Lives as long as the library, which is linked never to unload, so a host's
// list never points into unmapped memory.
QoPluginRegistration g_registration = {
    nullptr,
    kBonkelTypeCode,
    {0, 0, 0},
    kBonkelCompanyId,
    kBonkelPluginId,
    &CreateBonkel,
    &CreateBonkelParams,
    nullptr,
    nullptr,
    &QoMediaSelectionMgr::RegisterTeardown,
    {0, 0, 0, 0, 0, 0},
};

// The head is reached through its dynamic symbol (defined in another unit,
// so the access goes through the symbol table): a host that defines
// g_pQOPluginList itself receives the node. The node is complete before it
// becomes reachable; the head is read once and written once.
struct Registrar
{
    Registrar()
    {
        g_registration.next = g_pQOPluginList;
        g_pQOPluginList = &g_registration;
    }
};

Registrar g_registrar;
}  // namespace
