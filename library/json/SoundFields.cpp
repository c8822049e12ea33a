// Reading a sound from JSON: the keys of a sound object (sound files, scenes
// and their events) and the sound file of SoundSettings.h.
#include "SoundFields.h"

#include "DemoMedia.h"
#include "FilePaths.h"
#include "JsonFields.h"
#include "ParameterNames.h"

namespace bonkel
{
namespace
{
// Reads a sound's keys from a JSON object over the values already held, passing each current value
// as the fallback so that absent keys change nothing. ReadSoundFields handles the keys that
// several kinds of file share and leaves Finish to its caller, who may have more keys to read.
// ReadSoundFile is such a caller: it adds its own two keys, finishes the object and turns a thrown
// FieldError into a return value.
constexpr double kFloatMax = 3.4028234663852886e38;

float FloatField(JsonFields& fields, const std::string& key, float fallback)
{
    // Limited before the conversion, because a double beyond the float range has no defined result
    // as a float; 1e39 gives an error naming the key.
    return float(fields.Number(key, fallback, -kFloatMax, kFloatMax));
}

int16_t SelectField(JsonFields& fields, const std::string& key, int16_t fallback)
{
    if (!fields.Has(key))
    {
        fields.Allow(key);
        return fallback;
    }
    const nlohmann::json& v = fields.Get(key);
    if (v.is_string())
    {
        int16_t mode = 0;
        if (!ParseSelectMode(v.get<std::string>(), mode))
            fields.Error(key, "expected \"random\", \"fixed\" or a number, got \"" + v.get<std::string>() + "\"");
        return mode;
    }
    // The limits are those of int16_t, so the cast keeps the value. Numbers other than 0 and 1 are
    // accepted here and reported later by CheckSoundValues.
    return int16_t(fields.Integer(key, -32768, 32767));
}
}  // namespace

void ReadSoundFields(JsonFields& fields, SoundSettings& settings, const std::string& folder)
{
    // Fields are written one by one, so an error midway leaves the earlier keys already changed in
    // the settings.
    QoSoundDescription& s = settings.sound;
    if (fields.Has("files"))
    {
        const nlohmann::json& files = fields.Get("files");
        if (!files.is_array())
            fields.Error("files", "expected an array of file names, got " + JsonTypeName(files));
        // A given list replaces the old one rather than adding to it, and an empty array leaves no
        // files.
        settings.files.clear();
        for (size_t i = 0; i < files.size(); ++i)
        {
            if (!files[i].is_string())
                fields.Error("files[" + std::to_string(i) + "]", "expected a file name, got " +
                                                                     JsonTypeName(files[i]));
            if (files[i].get<std::string>().find('\0') != std::string::npos)
                fields.Error("files[" + std::to_string(i) + "]", "the file name holds a NUL character");
            settings.files.push_back(ResolveMediaPath(folder, files[i].get<std::string>()));
        }
    }
    // The plug-in's float parameters, by their keys in the parameter table.
    for (const BonkelParamInfo& row : kBonkelParams)
        if (row.type == BonkelParamType::Float32)
            *s.Float(row.id) = FloatField(fields, ParameterKey(row), *s.Float(row.id));
    // Here and below, the limits given to Integer fit the target type, so the narrowing casts lose
    // nothing.
    s.loopCount = int16_t(fields.Integer("loopCount", s.loopCount, 0, 32767));
    s.exciterMask = fields.Mask("exciterMask", s.exciterMask);
    s.resonatorMask = fields.Mask("resonatorMask", s.resonatorMask);
    s.exciterSelectMode = SelectField(fields, "exciterSelect", s.exciterSelectMode);
    s.resonatorSelectMode = SelectField(fields, "resonatorSelect", s.resonatorSelectMode);
    s.exciterFixedIndex = int16_t(fields.Integer("exciterIndex", s.exciterFixedIndex, -32768, 32767));
    s.resonatorFixedIndex = int16_t(fields.Integer("resonatorIndex", s.resonatorFixedIndex, -32768, 32767));
    s.bufferFrames = uint16_t(fields.Integer("bufferFrames", s.bufferFrames, 4, 4096));
    s.seed = uint32_t(fields.Integer("seed", s.seed, 0, UINT32_MAX));
    // Takes the key in signed or unsigned form: -1 is stored as 4294967295.
    s.selectionKey = uint32_t(fields.Integer("selectionKey", s.selectionKey, INT32_MIN, UINT32_MAX));
    s.maxSeconds = fields.Number("maxSeconds", s.maxSeconds, 0.001, kMaxRenderSeconds);
}

bool ReadSoundFile(const std::string& path, SoundSettings& settings, std::string& error)
{
    // A fresh object serves two ends: keys missing from the file get the defaults rather than the
    // caller's old values, and a failed read leaves the caller's settings untouched.
    SoundSettings read;
    const bool ok = CatchFieldError(error, [&] {
        const nlohmann::json root = ReadJsonFile(path);
        JsonFields fields(root, path);
        ReadSoundFields(fields, read, DirectoryOf(path));
        read.voices = uint32_t(fields.Integer("voices", read.voices, 1, kMaxVoices));
        read.gapSeconds = fields.Number("gap", read.gapSeconds, 0.0, kMaxGapSeconds);
        // Comes after voices and gap, which would otherwise be refused as unknown keys.
        fields.Finish();
    });
    if (ok)
        settings = read;
    return ok;
}
}  // namespace bonkel
