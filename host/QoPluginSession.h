// One loaded plug-in for the life of a host program: library, node, process.
#pragma once

#include <cstdint>
#include <string>

#include "QoHostAllocator.h"
#include "QoHostGlobalContext.h"
#include "QoPluginLibrary.h"

// Loads the shared object, finds the plug-in's registration node, calls its
// registration callback (reason 1) with the session's process context, and
// at the end runs the process callbacks registered for location 128 before
// the library is closed. Not thread-safe; one per program is the usual use.
class QoPluginSession
{
public:
    QoPluginSession() = default;
    QoPluginSession(const QoPluginSession&) = delete;
    QoPluginSession& operator=(const QoPluginSession&) = delete;
    ~QoPluginSession();

    // False with Error() set when the library cannot be loaded, exports no
    // list, or holds no node with these codes.
    bool Open(const std::string& path, uint8_t typeCode, uint32_t companyId, uint32_t pluginId);

    // Runs the teardown callbacks once; later calls do nothing.
    void End();

    // Runs the teardown callbacks and keeps them registered: the plug-in's
    // process-wide state (its selection memory) is made afresh by the next
    // voice's Init, as in a new process. No instance of the plug-in may exist
    // meanwhile (the caller keeps renders out). Nothing when not registered.
    void ResetProcessState();

    const QoPluginRegistration* Plugin() const { return plugin_; }
    QoHostGlobalContext& Process() { return process_; }
    // The allocator for everything of this plug-in: it lives as long as the
    // session, past the teardown callbacks.
    IQoPluginMemAlloc& Allocator() { return heap_; }
    const std::string& Error() const { return error_; }

private:
    QoPluginLibrary library_;
    QoHostAllocator heap_;
    QoHostGlobalContext process_;
    const QoPluginRegistration* plugin_ = nullptr;
    bool registered_ = false;
    std::string error_;
};
