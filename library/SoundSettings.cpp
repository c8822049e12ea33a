// Reading a sound to render from its JSON file.
#include "SoundSettings.h"

#include <cstdlib>

#include "DemoMedia.h"
#include "FilePaths.h"
#include "JsonFields.h"
#include "SoundFields.h"

namespace bonkel
{
namespace
{
// Reads a sound's fields from JSON on top of settings that already hold values, and parses select
// modes and masks from text. ReadSoundFields hands the present values to the field readers as
// fallbacks, so the same call fills in defaults and layers one set of keys over another.
// ReadSoundFile runs it on a fresh SoundSettings and also reads voices and gap, which
// ReadSoundFields does not.
constexpr double kFloatMax = 3.4028234663852886e38;

float FloatField(JsonFields& fields, const std::string& key, float fallback)
{
    // The limits are the largest finite float, so the narrowing cast stays in range.
    return float(fields.Number(key, fallback, -kFloatMax, kFloatMax));
}

// Takes a name or a number: text goes through ParseSelectMode, so "random" gives 1 and "7" gives
// 7, while a JSON number is read with the limits of int16_t.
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
    return int16_t(fields.Integer(key, -32768, 32767));
}
}  // namespace

bool ParseSelectMode(const std::string& text, int16_t& mode)
{
    if (text == "random")
        mode = 1;
    else if (text == "fixed")
        mode = 0;
    else
    {
        char* end = nullptr;
        const long v = std::strtol(text.c_str(), &end, 10);
        // strtol stops at the first character it cannot use, so "12x" leaves `end` on the 'x'.
        // Empty text needs its own test, as `end` then sits on the terminator. A number too big
        // for long comes back as LONG_MAX or LONG_MIN; where long is 64 bits or 32, the range test
        // refuses both.
        if (text.empty() || *end != 0 || v < -32768 || v > 32767)
            return false;
        mode = int16_t(v);
    }
    return true;
}

bool ParseMask(const std::string& text, uint64_t& mask)
{
    if (text.empty())
        return false;
    int base = 10;
    size_t at = 0;
    // A bare "0x" has no digits after the prefix, so it is read as decimal and fails on the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        base = 16, at = 2;
    else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B'))
        base = 2, at = 2;
    uint64_t value = 0;
    for (; at < text.size(); ++at)
    {
        const char c = text[at];
        if (c == '_' || c == '\'')
            continue;  // digit separators
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        // Letters are decoded as 10 to 15 whatever the base; here they are refused outside
        // hexadecimal, as is a 2 in binary.
        if (digit >= base)
            return false;
        // Tested before multiplying, since an unsigned product would wrap unnoticed. In decimal,
        // 1844674407370955161 can still take a 5, which gives 2^64 - 1; with a 6 the bound drops
        // to 1844674407370955160 and the text is refused.
        if (value > (UINT64_MAX - uint64_t(digit)) / uint64_t(base))
            return false;
        value = value * uint64_t(base) + uint64_t(digit);
    }
    mask = value;
    return true;
}

// The reverse of ParseSelectMode: other numbers are written in decimal, so 5 gives "5" and reads
// back as 5.
std::string SelectModeName(int16_t mode)
{
    if (mode == 1)
        return "random";
    if (mode == 0)
        return "fixed";
    return std::to_string(mode);
}

void ReadSoundFields(JsonFields& fields, SoundSettings& settings, const std::string& folder)
{
    QoSoundDescription& s = settings.sound;
    if (fields.Has("files"))
    {
        const nlohmann::json& files = fields.Get("files");
        if (!files.is_array())
            fields.Error("files", "expected an array of file names, got " + JsonTypeName(files));
        // A given list replaces the earlier one; its names are not added to it.
        settings.files.clear();
        for (size_t i = 0; i < files.size(); ++i)
        {
            if (!files[i].is_string())
                fields.Error("files[" + std::to_string(i) + "]", "expected a file name, got " +
                                                                     JsonTypeName(files[i]));
            // The path is handed to access() as a C string, which would end at the NUL and name a
            // different file.
            if (files[i].get<std::string>().find('\0') != std::string::npos)
                fields.Error("files[" + std::to_string(i) + "]", "the file name holds a NUL character");
            settings.files.push_back(ResolveMediaPath(folder, files[i].get<std::string>()));
        }
    }
    s.weight = FloatField(fields, "weight", s.weight);
    s.force = FloatField(fields, "force", s.force);
    s.strikePoint = FloatField(fields, "strikePoint", s.strikePoint);
    s.coarseness = FloatField(fields, "coarseness", s.coarseness);
    s.outputLevel = FloatField(fields, "outputLevel", s.outputLevel);
    s.loopInterval = FloatField(fields, "loopInterval", s.loopInterval);
    s.weightRandom = FloatField(fields, "weightRandom", s.weightRandom);
    s.forceRandom = FloatField(fields, "forceRandom", s.forceRandom);
    s.strikePointRandom = FloatField(fields, "strikePointRandom", s.strikePointRandom);
    s.coarsenessRandom = FloatField(fields, "coarsenessRandom", s.coarsenessRandom);
    s.loopCount = int16_t(fields.Integer("loopCount", s.loopCount, 0, 32767));
    s.exciterMask = fields.Mask("exciterMask", s.exciterMask);
    s.resonatorMask = fields.Mask("resonatorMask", s.resonatorMask);
    s.exciterSelectMode = SelectField(fields, "exciterSelect", s.exciterSelectMode);
    s.resonatorSelectMode = SelectField(fields, "resonatorSelect", s.resonatorSelectMode);
    s.exciterFixedIndex = int16_t(fields.Integer("exciterIndex", s.exciterFixedIndex, -32768, 32767));
    s.resonatorFixedIndex = int16_t(fields.Integer("resonatorIndex", s.resonatorFixedIndex, -32768, 32767));
    s.bufferFrames = uint16_t(fields.Integer("bufferFrames", s.bufferFrames, 4, 4096));
    s.seed = uint32_t(fields.Integer("seed", s.seed, 0, UINT32_MAX));
    // Takes signed and unsigned spellings of the same 32 bits: -1 is stored as 4294967295.
    s.selectionKey = uint32_t(fields.Integer("selectionKey", s.selectionKey, INT32_MIN, UINT32_MAX));
    s.maxSeconds = fields.Number("maxSeconds", s.maxSeconds, 0.001, kMaxRenderSeconds);
}

bool ReadSoundFile(const std::string& path, SoundSettings& settings, std::string& error)
{
    SoundSettings read;
    const bool ok = CatchFieldError(error, [&] {
        const nlohmann::json root = ReadJsonFile(path);
        JsonFields fields(root, path);
        ReadSoundFields(fields, read, DirectoryOf(path));
        read.voices = uint32_t(fields.Integer("voices", read.voices, 1, kMaxVoices));
        read.gapSeconds = fields.Number("gap", read.gapSeconds, 0.0, kMaxGapSeconds);
        fields.Finish();
    });
    // `read` is copied out only after the whole file was accepted, so a failed read leaves the
    // caller's settings as they were.
    if (ok)
        settings = read;
    return ok;
}
}  // namespace bonkel
