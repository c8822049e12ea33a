// A sound to render as the user describes it: files, parameters, voices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QoSoundDescription.h"
#include "ValueText.h"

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

// Reads a JSON sound file (format in docs/FORMATS.md) into `settings`;
// relative file paths are taken from the sound file's folder. False with
// `error` naming the file and the key. (Defined with the JSON readers, in
// json/SoundFields.cpp.)
bool ReadSoundFile(const std::string& path, SoundSettings& settings, std::string& error);
}  // namespace bonkel
