// Loads a plug-in shared object and finds a node of its registration list.
#pragma once

#include <cstdint>
#include <string>

#include "QO/SoundEngine/Common/QoPluginRegistration.h"

// Opens the library with dlopen and looks up its exported list head. The
// library stays loaded until Close or destruction.
class QoPluginLibrary
{
public:
    QoPluginLibrary() = default;
    QoPluginLibrary(const QoPluginLibrary&) = delete;
    QoPluginLibrary& operator=(const QoPluginLibrary&) = delete;
    ~QoPluginLibrary();

    // Loads `path` with RTLD_NOW | RTLD_LOCAL. False with Error() set when
    // the library cannot be loaded or exports no `g_pQOPluginList`.
    bool Open(const std::string& path);
    void Close();

    // The first node with these codes, or null (Error() set).
    const QoPluginRegistration* Find(uint8_t typeCode, uint32_t companyId, uint32_t pluginId);

    // The list head as the library sees it.
    QoPluginRegistration* Head() const;

    const std::string& Error() const { return error_; }

private:
    void* handle_ = nullptr;
    QoPluginRegistration** head_ = nullptr;
    std::string error_;
};

// The shared object built next to the running program, or `fallback`.
std::string QoDefaultPluginPath(const char* fallback = "libQoBonkel.so");
