// The real plug-in with one planted fault that depends on how the host cuts
// its buffers: the last (validFrames mod 16) samples of every call are
// 2e-4 too loud. Whole buffers of multiples of 16 never show it; buffers cut
// at other multiples of 4 do, by 2e-4 of the peak at most, a twentieth of
// the 4e-3 the cut-buffer check once allowed. The validator's split cases
// must catch it.
#include <dlfcn.h>

#include <cstdio>

#include "QO/SoundEngine/Common/IQoSourcePlugin.h"
#include "QO/SoundEngine/Common/QoAudioBuffer.h"
#include "QO/SoundEngine/Common/QoPluginRegistration.h"

__attribute__((visibility("default"))) QoPluginRegistration* g_pQOPluginList = nullptr;

namespace
{
const QoPluginRegistration* RealNode()
{
    static const QoPluginRegistration* node = [] {
        const QoPluginRegistration* found = nullptr;
        void* library = dlopen(QOV_REAL_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        auto** head = library != nullptr ? static_cast<QoPluginRegistration**>(dlsym(library, "g_pQOPluginList"))
                                         : nullptr;
        for (const QoPluginRegistration* n = head != nullptr ? *head : nullptr; n != nullptr; n = n->next)
            if (n->typeCode == 2 && n->companyId == 0 && n->pluginId == 184)
                found = n;
        if (found == nullptr)
            std::fprintf(stderr, "cut-fault plug-in: no plug-in in %s\n", QOV_REAL_PLUGIN);
        return found;
    }();
    return node;
}

class CutFaultSource final : public IQoSourcePlugin
{
public:
    explicit CutFaultSource(IQoSourcePlugin* inner) : inner_(inner) {}
    ~CutFaultSource() override = default;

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
    void Execute(QoAudioBuffer* buffer) override
    {
        inner_->Execute(buffer);
        const uint32_t n = buffer->validFrames;
        for (uint32_t i = n - n % 16; i < n; ++i)
            buffer->samples[i] *= 1.0002f;
    }

private:
    IQoSourcePlugin* inner_;
};

IQoSourcePlugin* Create(IQoPluginMemAlloc* allocator)
{
    IQoSourcePlugin* inner = RealNode()->createInstance(allocator);
    return inner != nullptr ? new CutFaultSource(inner) : nullptr;
}

IQoParameterSet* CreateParams(IQoPluginMemAlloc* allocator)
{
    return RealNode()->createParams(allocator);
}

void Registered(IQoGlobalContext* context, uint32_t reason)
{
    if (RealNode()->registrationCallback != nullptr)
        RealNode()->registrationCallback(context, reason);
}

QoPluginRegistration g_node = {};

struct Push
{
    Push()
    {
        if (RealNode() == nullptr)
            return;
        g_node.typeCode = 2;
        g_node.companyId = 0;
        g_node.pluginId = 184;
        g_node.createInstance = &Create;
        g_node.createParams = &CreateParams;
        g_node.registrationCallback = &Registered;
        g_node.next = g_pQOPluginList;
        g_pQOPluginList = &g_node;
    }
} g_push;
}  // namespace
