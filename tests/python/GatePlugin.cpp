// A plug-in library for the Python module's tests: it loads the real plug-in
// and registers the same kind and ids, with instances that forward every call
// to a real instance. The one difference is a gate in Execute: once armed, the
// next Execute call of any instance stops inside the plug-in, notes whether
// its thread holds the Python interpreter lock, and waits until the test opens
// the gate. So a test can hold a render inside the plug-in for exactly as long
// as it needs, on any machine, and see from the inside whether the lock was
// given up. A call made with the lock held does not wait (it would block the
// test for good); it only reports the lock.
#include <dlfcn.h>

#include <condition_variable>
#include <mutex>

#include "WrappedPlugin.h"

__attribute__((visibility("default"))) QoPluginRegistration* g_pQOPluginList = nullptr;

namespace
{
struct Gate
{
    std::mutex lock;
    std::condition_variable changed;
    bool armed = false;
    bool holding = false;    // an Execute call waits at the gate
    int lockHeld = -1;       // what the held call saw: 1 the interpreter lock, 0 none, -1 not yet
    unsigned long passed = 0;  // Execute calls that went through the gate since it was armed
};

Gate& TheGate()
{
    static Gate gate;
    return gate;
}

// 1 when the calling thread holds the Python interpreter lock; 0 when it does
// not or when no interpreter is in the process.
int InterpreterLockHeld()
{
    using Check = int (*)();
    const auto check = reinterpret_cast<Check>(dlsym(RTLD_DEFAULT, "PyGILState_Check"));
    return check != nullptr ? check() : 0;
}

void PassGate()
{
    Gate& g = TheGate();
    std::unique_lock<std::mutex> hold(g.lock);
    if (!g.armed)
        return;
    g.armed = false;
    g.lockHeld = InterpreterLockHeld();
    if (g.lockHeld == 1)
    {
        ++g.passed;
        g.changed.notify_all();
        return;
    }
    g.holding = true;
    g.changed.notify_all();
    g.changed.wait(hold, [&] { return !g.holding; });
    ++g.passed;
}

const QoPluginRegistration* RealNode()
{
    static const QoPluginRegistration* node = wrapped::FindRealNode(QOBONKEL_GATE_INNER_PLUGIN, "gate plug-in");
    return node;
}

class GatedSource final : public wrapped::WrappedSource
{
public:
    using WrappedSource::WrappedSource;

    void Execute(QoAudioBuffer* buffer) override
    {
        PassGate();
        inner_->Execute(buffer);
    }
};

struct Push
{
    Push() { wrapped::PushWrapped<GatedSource, &RealNode>(g_pQOPluginList); }
} g_push;
}  // namespace

// The test's side of the gate, called through ctypes (which gives up the
// interpreter lock for the length of each call).
extern "C" __attribute__((visibility("default"))) void QoGateArm()
{
    Gate& g = TheGate();
    std::lock_guard<std::mutex> hold(g.lock);
    g.armed = true;
    g.lockHeld = -1;
    g.passed = 0;
}

// Waits until the armed gate has stopped an Execute call (or let one through
// because it held the interpreter lock); returns what that call saw: 1 when
// it held the lock, 0 when it did not.
extern "C" __attribute__((visibility("default"))) int QoGateWaitHeld()
{
    Gate& g = TheGate();
    std::unique_lock<std::mutex> hold(g.lock);
    g.changed.wait(hold, [&] { return g.lockHeld != -1; });
    return g.lockHeld;
}

// 1 while an Execute call waits at the gate.
extern "C" __attribute__((visibility("default"))) int QoGateHolding()
{
    Gate& g = TheGate();
    std::lock_guard<std::mutex> hold(g.lock);
    return g.holding ? 1 : 0;
}

// Execute calls that went through the gate since it was armed.
extern "C" __attribute__((visibility("default"))) unsigned long QoGatePassed()
{
    Gate& g = TheGate();
    std::lock_guard<std::mutex> hold(g.lock);
    return g.passed;
}

extern "C" __attribute__((visibility("default"))) void QoGateOpen()
{
    Gate& g = TheGate();
    std::lock_guard<std::mutex> hold(g.lock);
    g.holding = false;
    g.changed.notify_all();
}
