// The plug-in library, loaded once per process for every instrument instance.
#pragma once

#include <string>

class QoPluginSession;

// The plug-in keeps process-wide state (its selection memory) until its
// teardown callback runs, so all instrument instances of a process share one
// session: the first Acquire loads the library, the last Release tears the
// plug-in down and unloads it. Thread-safe; never called on the audio thread.
class QoLv2PluginHost
{
public:
    // The session for the library at `path` (the first caller's path wins),
    // or null with `error` set.
    static QoPluginSession* Acquire(const std::string& path, std::string& error);
    static void Release();
};
