// Reading a scene: named sounds and a timeline of events that trigger them.
#include "SceneFile.h"

#include <map>

#include "FilePaths.h"
#include "JsonFields.h"
#include "ParameterNames.h"
#include "SoundFields.h"

namespace bonkel
{
namespace
{
// The keys of a sound besides the plug-in's float parameters (the parameter
// table's), which an event may set on top of its sound.
const char* const kHostKeys[] = {
    "files",        "loopCount",      "exciterMask",  "resonatorMask", "exciterSelect", "resonatorSelect",
    "exciterIndex", "resonatorIndex", "bufferFrames", "seed",          "selectionKey",  "maxSeconds",
};

// Turns a scene's JSON into a list of events that each carry a complete sound. ReadScene first
// reads the named sounds into a map; ReadEvent then copies one of them, or reads a sound object
// written in the event, and lays the event's own keys on top. Failures travel as exceptions up to
// ReadSceneFile, which reports them as an error text. Each event keeps `where` and `ownKeys` so
// that SceneKeySource can later say which place set a value.
std::map<std::string, SoundSettings> ReadSounds(JsonFields& top, const std::string& path, const std::string& folder)
{
    std::map<std::string, SoundSettings> sounds;
    if (!top.Has("sounds"))
        return sounds;
    const nlohmann::json& all = top.Get("sounds");
    if (!all.is_object())
        top.Error("sounds", "expected an object of named sounds, got " + JsonTypeName(all));
    for (auto it = all.begin(); it != all.end(); ++it)
    {
        JsonFields fields(it.value(), path, "sounds." + it.key());
        SoundSettings settings;
        ReadSoundFields(fields, settings, folder);
        fields.Finish();
        sounds[it.key()] = settings;
    }
    return sounds;
}

// Relies on fields.Error not returning: the iterator below is used right after the check that it
// is not the end. The sound is read first and the event's keys second, since ReadSoundFields falls
// back to the value already present for an absent key.
SceneEventSettings ReadEvent(const nlohmann::json& value, size_t index, const std::string& path,
                             const std::string& folder, const std::map<std::string, SoundSettings>& sounds)
{
    SceneEventSettings event;
    event.where = "events[" + std::to_string(index) + "]";
    JsonFields fields(value, path, event.where);
    if (!fields.Has("time"))
        fields.Error("time", "missing (seconds from the start of the scene)");
    event.time = fields.Number("time", 0.0, 0.0, kMaxSceneSeconds);
    event.gainDb = fields.Number("gain", 0.0, kMinEventGainDb, kMaxEventGainDb);
    event.pan = fields.Number("pan", 0.0, -1.0, 1.0);
    if (!fields.Has("sound"))
        fields.Error("sound", "missing (the name of a sound in \"sounds\", or a sound object)");
    const nlohmann::json& sound = fields.Get("sound");
    bool ownSeed = fields.Has("seed");
    if (sound.is_string())
    {
        event.soundName = sound.get<std::string>();
        const auto it = sounds.find(event.soundName);
        if (it == sounds.end())
            fields.Error("sound", "no sound named \"" + event.soundName + "\" in \"sounds\"");
        event.settings = it->second;
    }
    else if (sound.is_object())
    {
        JsonFields inner(sound, path, event.where + ".sound");
        // A seed in the sound object counts as given; one in a named sound does not, as several
        // events may share that sound.
        ownSeed = ownSeed || inner.Has("seed");
        ReadSoundFields(inner, event.settings, folder);
        inner.Finish();
    }
    else
        fields.Error("sound", "expected the name of a sound or a sound object, got " + JsonTypeName(sound));

    // Each event is its own voice; unless the event (or the sound written
    // in it) gives a seed, the seed of a named sound plus the event's index
    // seeds it, so repeated sounds vary.
    const uint32_t baseSeed = event.settings.sound.seed;
    for (const char* key : kHostKeys)
        if (fields.Has(key))
            event.ownKeys.insert(key);
    for (const BonkelParamInfo& row : kBonkelParams)
        if (row.type == BonkelParamType::Float32 && fields.Has(ParameterKey(row)))
            event.ownKeys.insert(ParameterKey(row));
    ReadSoundFields(fields, event.settings, folder);
    // baseSeed was taken before the event's keys were read. A named sound with seed 100 gives the
    // event at index 3 the seed 103; the sum wraps at 2^32.
    if (!ownSeed)
        event.settings.sound.seed = baseSeed + uint32_t(index);
    fields.Finish();
    // Checked only now, because a named sound may leave out its files when the event supplies
    // them.
    if (event.settings.files.empty())
        fields.Error("sound", "the sound has no files");
    return event;
}

// The reader proper; throws FieldError.
SceneSettings ReadScene(const std::string& path, const std::string& mediaFolder)
{
    const nlohmann::json root = ReadJsonFile(path);
    JsonFields top(root, path);
    const std::string folder = mediaFolder.empty() ? DirectoryOf(path) : mediaFolder;
    SceneSettings scene;
    scene.path = path;
    top.Allow("$schema");
    top.Allow("description");
    if (top.Has("channels"))
    {
        scene.channels = uint32_t(top.Integer("channels", 1, 2));
        scene.channelsGiven = true;
    }
    // Must come before the events, which copy their named sounds from this map.
    const std::map<std::string, SoundSettings> sounds = ReadSounds(top, path, folder);
    if (!top.Has("events"))
        top.Error("events", "missing (the list of hits)");
    const nlohmann::json& events = top.Get("events");
    if (!events.is_array())
        top.Error("events", "expected an array of events, got " + JsonTypeName(events));
    // Events keep the order of the file, not of their times. The index goes into `where` and into
    // derived seeds, so moving an event in the file can change its seed.
    for (size_t i = 0; i < events.size(); ++i)
        scene.events.push_back(ReadEvent(events[i], i, path, folder, sounds));
    top.Finish();
    return scene;
}
}  // namespace

// `scene` is assigned only once ReadScene has returned, so a read that throws leaves it as it was.
bool ReadSceneFile(const std::string& path, const std::string& mediaFolder, SceneSettings& scene, std::string& error)
{
    return CatchFieldError(error, [&] { scene = ReadScene(path, mediaFolder); });
}

// Looks at the event's own keys first. For weight in events[3] the text ends in "events[3].weight"
// if the event set it, "events[3].sound.weight" for a sound object, and "events[3]
// (sounds.kick.weight)" for a sound named kick, even if that sound left the key at its default.
std::string SceneKeySource(const SceneSettings& scene, const SceneEventSettings& event, const std::string& key)
{
    if (event.ownKeys.count(key) != 0 || (key == "seed" && event.soundName.empty()))
        return scene.path + ": " + event.where + "." + key;
    if (event.soundName.empty())
        return scene.path + ": " + event.where + ".sound." + key;
    return scene.path + ": " + event.where + " (sounds." + event.soundName + "." + key + ")";
}
}  // namespace bonkel
