// A sound to render as the user describes it: files, parameters, voices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QoSoundRenderer.h"

namespace bonkel
{
// Limits of the settings a user may give.
constexpr uint32_t kMaxVoices = 1000;
constexpr double kMaxGapSeconds = 60.0;
constexpr double kMaxRenderSeconds = 86400.0;
constexpr double kDefaultMaxSeconds = 60.0;

struct SoundSettings
{
    std::vector<std::string> files;  // analysis file paths, index i = file i
    QoSoundDescription sound;        // everything but the media
    uint32_t voices = 1;
    double gapSeconds = 0.0;
    SoundSettings() { sound.maxSeconds = kDefaultMaxSeconds; }
};

class JsonFields;

// Reads the keys of a sound (files, parameters, selection, host values; not
// voices and gap) that the object holds into `settings`, keeping the values
// of the keys it lacks; relative file paths are taken from `folder`.
// Throws InputError naming the key.
void ReadSoundFields(JsonFields& fields, SoundSettings& settings, const std::string& folder);

// Reads a JSON sound file (format in docs/FORMATS.md); relative file paths
// are taken from the sound file's folder. Throws InputError.
SoundSettings ReadSoundFile(const std::string& path);

// "random" (1), "fixed" (0) or a number; false for anything else.
bool ParseSelectMode(const std::string& text, int16_t& mode);
// The select mode as text.
std::string SelectModeName(int16_t mode);
}  // namespace bonkel
