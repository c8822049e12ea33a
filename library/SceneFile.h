// Reading a scene: named sounds and a timeline of events that trigger them.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "SoundSettings.h"

namespace bonkel
{
constexpr double kMaxSceneSeconds = 86400.0;
constexpr double kMinEventGainDb = -120.0;
constexpr double kMaxEventGainDb = 24.0;

// One event as read: its sound with the event's own values on top.
struct SceneEventSettings
{
    std::string where;      // "events[3]"
    std::string soundName;  // the named sound, or "" for one written in the event
    double time = 0.0;      // seconds from the start of the scene
    double gainDb = 0.0;
    double pan = 0.0;       // -1 left .. +1 right
    SoundSettings settings;
    std::set<std::string> ownKeys;  // sound keys the event itself sets
};

struct SceneSettings
{
    std::string path;
    uint32_t channels = 1;
    bool channelsGiven = false;
    std::vector<SceneEventSettings> events;
};

// Reads a scene file (format in docs/FORMATS.md). Relative file paths are
// taken from `mediaFolder`, or from the scene file's folder when it is
// empty. False with `error` naming the file, the event and the key.
bool ReadSceneFile(const std::string& path, const std::string& mediaFolder, SceneSettings& scene, std::string& error);

// Where a sound key of an event came from, for messages:
// "scene.json: events[3].weight" or "scene.json: sounds.kick.weight".
std::string SceneKeySource(const SceneSettings& scene, const SceneEventSettings& event, const std::string& key);
}  // namespace bonkel
