// Reading the keys of a sound from a JSON object: what sound files, scenes
// and their events share. Private to the library (throws FieldError).
#pragma once

#include <string>

#include "SoundSettings.h"

namespace bonkel
{
class JsonFields;

// Reads the keys of a sound (files, parameters, selection, host values; not
// voices and gap) that the object holds into `settings`, keeping the values
// of the keys it lacks; relative file paths are taken from `folder`.
// Throws FieldError naming the key.
void ReadSoundFields(JsonFields& fields, SoundSettings& settings, const std::string& folder);
}  // namespace bonkel
