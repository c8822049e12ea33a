// Warnings about the values of a sound that the plug-in will not use as given.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ValueText.h"
#include "QoSoundDescription.h"

namespace bonkel
{
// Names where a value came from, by its key in a sound file ("weight",
// "exciterIndex", ...): "--weight", or "\"weight\" in kit.json".
using ValueSource = std::function<std::string(const std::string& key)>;

// Appends to `warnings` one text per value the plug-in will not use as
// given, each naming the value's source, the value and what is used
// instead: a value beyond the range the parameter table clamps it to (a
// LoopInterval outside 0.001 to 10 s, an OutputLevel that mutes), a base
// plus its random range beyond the clamp, a fixed index beyond the files,
// an index given for a random choice, a select mode neither random nor
// fixed, a mask that selects none of the files. False with `error` set (and no warnings added after it) for a
// value that is not a finite number. Pure; thread-safe.
bool CheckSoundValues(const QoSoundDescription& sound, size_t fileCount, const ValueSource& source,
                      std::vector<std::string>& warnings, std::string& error);

// The value a parameter plays: `value` clamped to its plug-in range (the
// parameter table's), by its sound-file key; unchanged for other keys.
float PluginValue(const char* key, float value);
}  // namespace bonkel
