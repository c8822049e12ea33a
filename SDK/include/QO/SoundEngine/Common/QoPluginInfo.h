// The information record a source fills in GetPluginInfo.
#pragma once

#include <cstddef>
#include <cstdint>

struct QoPluginInfo
{
    uint8_t typeCode;
    uint32_t buildVersion;
    uint8_t infoFlag;
};

static_assert(offsetof(QoPluginInfo, typeCode) == 0, "QoPluginInfo layout");
static_assert(offsetof(QoPluginInfo, buildVersion) == 4, "QoPluginInfo layout");
static_assert(offsetof(QoPluginInfo, infoFlag) == 8, "QoPluginInfo layout");
