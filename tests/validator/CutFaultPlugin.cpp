// The real plug-in with one planted fault that depends on how the host cuts
// its buffers: the last (validFrames mod 16) samples of every call are
// 2e-4 too loud. Whole buffers of multiples of 16 never show it; buffers cut
// at other multiples of 4 do, by 2e-4 of the peak at most, a twentieth of
// the 4e-3 the cut-buffer check once allowed. The validator's split cases
// must catch it.
#include "QO/SoundEngine/Common/QoAudioBuffer.h"
#include "WrappedPlugin.h"

__attribute__((visibility("default"))) QoPluginRegistration* g_pQOPluginList = nullptr;

namespace
{
const QoPluginRegistration* RealNode()
{
    static const QoPluginRegistration* node = wrapped::FindRealNode(QOV_REAL_PLUGIN, "cut-fault plug-in");
    return node;
}

class CutFaultSource final : public wrapped::WrappedSource
{
public:
    using WrappedSource::WrappedSource;

    void Execute(QoAudioBuffer* buffer) override
    {
        inner_->Execute(buffer);
        const uint32_t n = buffer->validFrames;
        for (uint32_t i = n - n % 16; i < n; ++i)
            buffer->samples[i] *= 1.0002f;
    }
};

struct Push
{
    Push() { wrapped::PushWrapped<CutFaultSource, &RealNode>(g_pQOPluginList); }
} g_push;
}  // namespace
