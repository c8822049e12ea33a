// The parameter table of the wire-format header as the programs spell it:
// sound-file keys, command-line options, ranges as text.
#pragma once

#include <string>

#include "QO/SoundEngine/Plugins/QoBonkelWireFormat.h"

namespace bonkel
{
// "strike_point" -> "strikePoint": the key in sound and scene files.
std::string ParameterKey(const BonkelParamInfo& parameter);
// "strike_point" -> "--strike-point": the command-line option.
std::string ParameterOption(const BonkelParamInfo& parameter);
// Whether the row is another row's random range (WeightRandom).
bool IsRandomRange(const BonkelParamInfo& parameter);
// The row whose sound-file key is `key`; null when none is.
const BonkelParamInfo* ParameterByKey(const std::string& key);

// "0.01 to 2", with the unit when it has one ("-96 to 24 dB"); empty for
// an unclamped parameter.
std::string RangeText(const BonkelParamInfo& parameter);
// The command line's help of a parameter: its name (and unit), the table's
// line, and the range the plug-in uses:
// "Weight: how heavy ... (the plug-in uses 0.01 to 2)".
std::string ParameterHelp(const BonkelParamInfo& parameter);

// `value` as the plug-in uses it: clamped to the parameter's range.
float ClampToRange(const BonkelParamInfo& parameter, float value);
}  // namespace bonkel
