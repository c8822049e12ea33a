// The plug-in library, loaded once per process for every instrument instance.
#include "QoLv2PluginHost.h"

#include <memory>
#include <mutex>

#include "QoPluginSession.h"

namespace
{
constexpr uint8_t kTypeCode = 2;
constexpr uint32_t kCompanyId = 0;
constexpr uint32_t kPluginId = 184;

std::mutex g_hostMutex;
std::unique_ptr<QoPluginSession> g_pSession;
int g_sessionUsers = 0;
}  // namespace

QoPluginSession* QoLv2PluginHost::Acquire(const std::string& path, std::string& error)
{
    // The lock stays held while the library opens, so a second caller waits and then shares the
    // finished session.
    std::lock_guard<std::mutex> lock(g_hostMutex);
    if (!g_pSession)
    {
        auto session = std::make_unique<QoPluginSession>();
        if (!session->Open(path, kTypeCode, kCompanyId, kPluginId))
        {
            error = session->Error();
            return nullptr;
        }
        // Published only after Open succeeded: a failure leaves the count alone, so that caller
        // owes no Release and the next Acquire tries again.
        g_pSession = std::move(session);
    }
    ++g_sessionUsers;
    return g_pSession.get();
}

void QoLv2PluginHost::Release()
{
    std::lock_guard<std::mutex> lock(g_hostMutex);
    // At zero users an extra Release does nothing.
    if (g_sessionUsers > 0 && --g_sessionUsers == 0)
        g_pSession.reset();
}
