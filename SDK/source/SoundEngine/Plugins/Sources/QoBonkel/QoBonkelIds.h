// The plug-in's identity codes, shared by registration, info and callbacks.
#pragma once

#include <cstdint>

constexpr uint8_t kBonkelTypeCode = 2;
constexpr uint32_t kBonkelCompanyId = 0;
constexpr uint32_t kBonkelPluginId = 184;
