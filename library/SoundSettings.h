// A sound to render as the user describes it: files, parameters, voices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QoSoundDescription.h"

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
// `error` naming the file and the key.
bool ReadSoundFile(const std::string& path, SoundSettings& settings, std::string& error);

// "random" (1), "fixed" (0) or a number; false for anything else.
bool ParseSelectMode(const std::string& text, int16_t& mode);
// A 64-bit mask written as text: "0x...", "0b..." or decimal digits, with
// '_' or '\'' between digits allowed; false when it is not one.
bool ParseMask(const std::string& text, uint64_t& mask);
// The select mode as text.
std::string SelectModeName(int16_t mode);
}  // namespace bonkel
