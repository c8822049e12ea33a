// Loads a plug-in shared object and walks its registration list.
#include "QoPluginLibrary.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

// Loads a plug-in shared object, finds its exported list head and searches the linked
// registrations. Open must succeed before Find can match; when either fails, the reason is left in
// error_. Pointers from Head or Find must not be used after Close, another Open or destruction. A
// free function picks a default plug-in path relative to the running program.
QoPluginLibrary::~QoPluginLibrary()
{
    Close();
}

bool QoPluginLibrary::Open(const std::string& path)
{
    Close();
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr)
    {
        const char* why = dlerror();
        error_ = "cannot load " + path + ": " + (why ? why : "unknown error");
        return false;
    }
    // The symbol is the list-head variable itself, so dlsym gives its address and Head reads the
    // current value on each call.
    head_ = static_cast<QoPluginRegistration**>(dlsym(handle_, "g_pQOPluginList"));
    if (head_ == nullptr)
    {
        error_ = path + " exports no g_pQOPluginList";
        Close();
        return false;
    }
    return true;
}

void QoPluginLibrary::Close()
{
    if (handle_ != nullptr)
        dlclose(handle_);
    handle_ = nullptr;
    head_ = nullptr;
}

QoPluginRegistration* QoPluginLibrary::Head() const
{
    return head_ ? *head_ : nullptr;
}

const QoPluginRegistration* QoPluginLibrary::Find(uint8_t typeCode, uint32_t companyId, uint32_t pluginId)
{
    for (const QoPluginRegistration* node = Head(); node != nullptr; node = node->next)
        if (node->typeCode == typeCode && node->companyId == companyId && node->pluginId == pluginId)
            return node;
    error_ = "no plug-in with type " + std::to_string(typeCode) + ", company " + std::to_string(companyId) +
             " and id " + std::to_string(pluginId) + " in the library";
    return nullptr;
}

std::string QoDefaultPluginPath(const char* fallback)
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return fallback;
    // readlink writes no terminator; the length passed above keeps one byte for it.
    self[n] = 0;
    std::string dir(self);
    const size_t slash = dir.rfind('/');
    // For /opt/bin/app this gives /opt/bin; for /app it gives an empty string, and the candidate
    // still starts at the root.
    dir = slash == std::string::npos ? "." : dir.substr(0, slash);
    const std::string candidate = dir + "/" + fallback;
    if (access(candidate.c_str(), R_OK) == 0)
        return candidate;
#ifdef QOBONKEL_PLUGIN_FROM_BINDIR
    // An installed program: the plug-in lies in the prefix's library folder.
    const std::string installed = dir + "/" + QOBONKEL_PLUGIN_FROM_BINDIR;
    if (access(installed.c_str(), R_OK) == 0)
        return installed;
#endif
    return fallback;
}
