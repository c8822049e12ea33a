// Stand-in plug-in libraries for tests: each loads the real plug-in from a
// path, registers the same kind and ids, and makes instances that forward
// every call to a real instance. A stand-in derives from WrappedSource and
// changes only the call it is about; PushWrapped puts its node on the
// library's own list head, from a static initialiser as the real one does.
// Test code only: nothing here is shipped.
#pragma once

#include <dlfcn.h>

#include <cstdio>

#include "QO/SoundEngine/Common/IQoSourcePlugin.h"
#include "QO/SoundEngine/Common/QoPluginRegistration.h"

namespace wrapped
{
// The real plug-in's node (kind 2, company 0, plug-in 184) in the library at
// `path`, or null, said on stderr under `who`'s name.
inline const QoPluginRegistration* FindRealNode(const char* path, const char* who)
{
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
    {
        std::fprintf(stderr, "%s: %s\n", who, dlerror());
        return nullptr;
    }
    auto** head = static_cast<QoPluginRegistration**>(dlsym(library, "g_pQOPluginList"));
    for (const QoPluginRegistration* n = head != nullptr ? *head : nullptr; n != nullptr; n = n->next)
        if (n->typeCode == 2 && n->companyId == 0 && n->pluginId == 184)
            return n;
    std::fprintf(stderr, "%s: no plug-in in %s\n", who, path);
    return nullptr;
}

// An instance that forwards every slot to the real instance it wraps, and
// deletes itself after the real one's Term.
class WrappedSource : public IQoSourcePlugin
{
public:
    explicit WrappedSource(IQoSourcePlugin* inner) : inner_(inner) {}
    ~WrappedSource() override = default;

    QoResult Term(IQoPluginMemAlloc* allocator) override
    {
        const QoResult r = inner_->Term(allocator);
        delete this;
        return r;
    }
    QoResult Reset() override { return inner_->Reset(); }
    QoResult GetPluginInfo(QoPluginInfo& info) override { return inner_->GetPluginInfo(info); }
    int32_t ReservedSlot5() override { return inner_->ReservedSlot5(); }
    int32_t ReservedSlot6() override { return inner_->ReservedSlot6(); }
    QoResult Init(IQoPluginMemAlloc* allocator, IQoSourceContext* context, IQoParameterSet* params,
                  QoAudioFormat& format) override
    {
        return inner_->Init(allocator, context, params, format);
    }
    float GetDuration() const override { return inner_->GetDuration(); }
    float ReservedSlot9() override { return inner_->ReservedSlot9(); }
    QoResult StopLooping() override { return inner_->StopLooping(); }
    int32_t ReservedSlot11() override { return inner_->ReservedSlot11(); }
    int32_t ReservedSlot12() override { return inner_->ReservedSlot12(); }
    void Execute(QoAudioBuffer* buffer) override { inner_->Execute(buffer); }

protected:
    IQoSourcePlugin* inner_;
};

// Puts a node on `head` whose instances are `Source`s around real instances,
// and whose parameter factory and registration callback are the real ones.
// `Real` gives the real node (null: nothing is registered).
template <class Source, const QoPluginRegistration* (*Real)()>
void PushWrapped(QoPluginRegistration*& head)
{
    static QoPluginRegistration node = {};
    if (Real() == nullptr)
        return;
    node.typeCode = 2;
    node.companyId = 0;
    node.pluginId = 184;
    node.createInstance = [](IQoPluginMemAlloc* allocator) -> IQoSourcePlugin* {
        IQoSourcePlugin* inner = Real()->createInstance(allocator);
        return inner != nullptr ? new Source(inner) : nullptr;
    };
    node.createParams = [](IQoPluginMemAlloc* allocator) { return Real()->createParams(allocator); };
    node.registrationCallback = [](IQoGlobalContext* context, uint32_t reason) {
        if (Real()->registrationCallback != nullptr)
            Real()->registrationCallback(context, reason);
    };
    node.next = head;
    head = &node;
}
}  // namespace wrapped
