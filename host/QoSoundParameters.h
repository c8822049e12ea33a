// One sound's parameter object in the plug-in, filled from a description.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QO/SoundEngine/Common/QoTypes.h"

struct QoPluginRegistration;
struct QoSoundDescription;
class IQoParameterSet;
class IQoPluginMemAlloc;

// Creates the parameter object through the registration node, hands it the
// 60-byte block and then the four select parameters the block does not
// carry, and ends it through its own Term. The description must outlive the
// object (its values are set again by Reapply).
class QoSoundParameters
{
public:
    QoSoundParameters(const QoPluginRegistration& plugin, IQoPluginMemAlloc& allocator);
    QoSoundParameters(const QoSoundParameters&) = delete;
    QoSoundParameters& operator=(const QoSoundParameters&) = delete;
    ~QoSoundParameters();

    // False with Error() set when the node has no factory, the object cannot
    // be made, or it refuses a value.
    bool Create(const QoSoundDescription& sound);

    // Sets the block and the select parameters again: a voice leaves the
    // variation it drew last in the object, and the next voice starts from
    // the values as set.
    bool Reapply();

    IQoParameterSet* Object() const { return object_; }
    const std::string& Error() const { return error_; }

private:
    bool SetSelectParameters(QoResult firstResult);

    const QoPluginRegistration& plugin_;
    IQoPluginMemAlloc& allocator_;
    IQoParameterSet* object_ = nullptr;
    std::vector<uint8_t> block_;
    int16_t select_[4] = {};
    std::string error_;
};
