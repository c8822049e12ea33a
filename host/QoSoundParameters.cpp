// One sound's parameter object in the plug-in, filled from a description.
#include "QoSoundParameters.h"

#include "QO/SoundEngine/Common/IQoParameterSet.h"
#include "QO/SoundEngine/Common/QoPluginRegistration.h"
#include "QO/SoundEngine/Plugins/QoBonkelWireFormat.h"
#include "QoSoundDescription.h"

namespace
{
// Parameter ids of the select values, in the order they are set.
constexpr int16_t kSelectIds[4] = {kParamExciterSelectMode, kParamExciterFixedIndex, kParamResonatorSelectMode,
                                   kParamResonatorFixedIndex};

}  // namespace

QoSoundParameters::QoSoundParameters(const QoPluginRegistration& plugin, IQoPluginMemAlloc& allocator)
    : plugin_(plugin), allocator_(allocator)
{
}

QoSoundParameters::~QoSoundParameters()
{
    // Null when Create was not called or the factory made nothing. Term gets the same allocator
    // the object was created with.
    if (object_ != nullptr)
        object_->Term(&allocator_);
}

bool QoSoundParameters::Create(const QoSoundDescription& sound)
{
    if (plugin_.createParams == nullptr)
    {
        error_ = "the plug-in's registration node has no parameter factory";
        return false;
    }
    // Stored before Init runs, so the destructor ends the object even when a value is refused
    // later.
    object_ = plugin_.createParams(&allocator_);
    if (object_ == nullptr)
    {
        error_ = "the plug-in could not create a parameter object";
        return false;
    }
    // The block and the select values are kept as members because Reapply sends them again.
    block_ = sound.ParameterBlock();
    // The slots must follow the order of kSelectIds, which pairs them with their ids by index.
    select_[0] = sound.exciterSelectMode;
    select_[1] = sound.exciterFixedIndex;
    select_[2] = sound.resonatorSelectMode;
    select_[3] = sound.resonatorFixedIndex;
    return SetSelectParameters(object_->Init(&allocator_, block_.data(), kParamBlockSize));
}

bool QoSoundParameters::Reapply()
{
    return SetSelectParameters(object_->SetFromBlock(block_.data(), kParamBlockSize));
}

// Takes the result of the block call that came before it, so a refused block skips the select
// values and is reported through the same message. The loop stops at the first refusal, and that
// result code ends up in the error.
bool QoSoundParameters::SetSelectParameters(QoResult firstResult)
{
    QoResult r = firstResult;
    for (int i = 0; i < 4 && r == QO_Success; ++i)
        r = object_->SetParameter(kSelectIds[i], &select_[i], sizeof(select_[i]));
    if (r != QO_Success)
        error_ = "the plug-in's parameter object refused the parameters (result " + std::to_string(int(r)) + ")";
    return r == QO_Success;
}
