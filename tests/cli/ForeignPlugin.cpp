// A plug-in library whose registration list holds another plug-in only.
#include "QO/SoundEngine/Common/QoPluginRegistration.h"

__attribute__((visibility("default"))) QoPluginRegistration* g_pQOPluginList = nullptr;

namespace
{
QoPluginRegistration g_otherNode = {};

struct Push
{
    Push()
    {
        g_otherNode.next = g_pQOPluginList;
        g_otherNode.typeCode = 2;
        g_otherNode.companyId = 0;
        g_otherNode.pluginId = 185;
        g_pQOPluginList = &g_otherNode;
    }
} g_push;
}  // namespace
