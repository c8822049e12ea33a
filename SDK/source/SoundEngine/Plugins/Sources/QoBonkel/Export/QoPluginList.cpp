// The exported head of the host's plug-in list; the library's one symbol.
#include "QO/SoundEngine/Common/QoPluginRegistration.h"

__attribute__((visibility("default"))) QoPluginRegistration* g_pQOPluginList = nullptr;
