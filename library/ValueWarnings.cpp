// Warnings about the values of a sound that the plug-in will not use as given.
#include "ValueWarnings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>


namespace bonkel
{
const PluginRange kPluginRanges[6] = {
    {"weight", "Weight", 0.01f, 2.0f},
    {"force", "Force", 0.05f, 1.0f},
    {"strikePoint", "StrikePoint", 0.0f, 1.0f},
    {"coarseness", "Coarseness", 0.0f, 1.0f},
    {"outputLevel", "OutputLevel", -96.0f, 24.0f},
    {"loopInterval", "LoopInterval", 0.001f, 10.0f},
};

namespace
{
const PluginRange* RangeOf(const std::string& key)
{
    for (const PluginRange& r : kPluginRanges)
        if (key == r.key)
            return &r;
    return nullptr;
}

using Warnings = std::vector<std::string>;

void CheckRange(Warnings& out, const ValueSource& source, const PluginRange& r, float v)
{
    if (r.key == std::string("loopInterval"))
    {
        // 0 is the usual "as long as the sound"; the plug-in's floor of 1 ms
        // changes nothing audible then.
        if (v < 0.0f)
            out.push_back(source(r.key) + " " + ShortFloat(v) + ": a negative interval is used as 0.001 s (each hit then "
                                                       "lasts as long as its sound)");
        else if (v > r.high)
            out.push_back(source(r.key) + " " + ShortFloat(v) + ": the plug-in waits at most 10 s from hit to hit; 10 is "
                                                       "used");
        return;
    }
    if (r.key == std::string("outputLevel") && v <= r.low)
    {
        out.push_back(source(r.key) + " " + ShortFloat(v) + ": -96 dB and below mute the sound; the output is silent");
        return;
    }
    if (v < r.low || v > r.high)
        out.push_back(source(r.key) + " " + ShortFloat(v) + ": " + r.parameter + " is used from " + ShortFloat(r.low) +
             " to " + ShortFloat(r.high) + "; " + ShortFloat(std::min(r.high, std::max(r.low, v))) + " is used");
}

// A base plus its random offset, which lies between 0 and the range.
void CheckVaried(Warnings& out, const ValueSource& source, const char* key, const char* randomKey, float base, float range)
{
    const PluginRange* r = RangeOf(key);
    if (range == 0.0f || base < r->low || base > r->high)
        return;
    const float reach = base + range;
    if (reach > r->high || reach < r->low)
        out.push_back(source(randomKey) + " " + ShortFloat(range) + ": hits vary " + r->parameter + " from " +
             ShortFloat(base) + " to " + ShortFloat(reach) + ", and varied values beyond " +
             ShortFloat(reach > r->high ? r->high : r->low) + " play " + ShortFloat(reach > r->high ? r->high : r->low));
}

void CheckSelection(Warnings& out, const ValueSource& source, const char* role, const char* modeKey,
                    const char* indexKey, const char* maskKey, int16_t mode, int16_t index, uint64_t mask, size_t fileCount)
{
    if (mode != 0 && mode != 1)
        out.push_back(source(modeKey) + " " + std::to_string(mode) + ": neither random (1) nor fixed (0); the plug-in keeps "
                                                             "the " + role + " it has (file 0 at the start)");
    if (mode == 0 && fileCount > 0 && index >= 0 && size_t(index) >= fileCount)
        out.push_back(source(indexKey) + " " + std::to_string(index) + ": the sound has " + std::to_string(fileCount) +
             " file" + (fileCount == 1 ? "" : "s") + "; file " + std::to_string(fileCount - 1) + " is used");
    if (mode == 0 && index < 0)
        out.push_back(source(indexKey) + " " + std::to_string(index) + ": no such file; the plug-in cannot load the " + role);
    if (mode == 1 && index != 0)
        out.push_back(source(indexKey) + " " + std::to_string(index) + ": used only when the " + role +
             " choice is fixed; the choice is random");
    // Files from 64 on reuse the mask's bits from bit 0.
    uint64_t used = 0;
    for (size_t i = 0; i < fileCount && i < 64; ++i)
        used |= uint64_t(1) << i;
    if (mode == 1 && fileCount > 0 && (mask & used) == 0)
    {
        char text[32];
        std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(mask));
        out.push_back(source(maskKey) + " " + text + ": selects none of the " + std::to_string(fileCount) + " file" +
             (fileCount == 1 ? "" : "s") + "; with no candidates the plug-in keeps the " + role +
             " it has (file 0 at the start)");
    }
}
}  // namespace

std::string ShortFloat(float v)
{
    if (std::isnan(v))
        return "nan";
    if (std::isinf(v))
        return v < 0 ? "-inf" : "inf";
    // The fewest digits that read back as the same float; plain notation
    // for everyday magnitudes ("50", not "5e+01").
    const bool plain = v == 0.0f || (std::fabs(v) >= 1e-4f && std::fabs(v) < 1e9f);
    char text[48];
    for (int digits = 1; digits <= 9; ++digits)
    {
        std::snprintf(text, sizeof(text), "%.*g", digits, double(v));
        if (std::strtof(text, nullptr) != v)
            continue;
        if (plain && std::strchr(text, 'e') != nullptr)
        {
            // Exponent only because the digits are few: as many decimals
            // as the value needs.
            for (int decimals = 0; decimals <= 12; ++decimals)
            {
                std::snprintf(text, sizeof(text), "%.*f", decimals, double(v));
                if (std::strtof(text, nullptr) == v)
                    return text;
            }
        }
        return text;
    }
    std::snprintf(text, sizeof(text), "%.9g", double(v));
    return text;
}

float PluginValue(const char* key, float value)
{
    const PluginRange* r = RangeOf(key);
    return r ? std::min(r->high, std::max(r->low, value)) : value;
}

bool CheckSoundValues(const QoSoundDescription& sound, size_t fileCount, const ValueSource& source,
                      std::vector<std::string>& out, std::string& error)
{
    const struct
    {
        const char* key;
        float value;
    } values[] = {
        {"weight", sound.weight},
        {"force", sound.force},
        {"strikePoint", sound.strikePoint},
        {"coarseness", sound.coarseness},
        {"outputLevel", sound.outputLevel},
        {"loopInterval", sound.loopInterval},
        {"weightRandom", sound.weightRandom},
        {"forceRandom", sound.forceRandom},
        {"strikePointRandom", sound.strikePointRandom},
        {"coarsenessRandom", sound.coarsenessRandom},
    };
    for (const auto& v : values)
        if (!std::isfinite(v.value))
        {
            error = source(v.key) + ": " + ShortFloat(v.value) + " is not a finite number";
            return false;
        }
    for (const auto& v : values)
        if (const PluginRange* r = RangeOf(v.key))
            CheckRange(out, source, *r, v.value);
    const struct
    {
        const char* key;
        const char* randomKey;
        float base;
        float range;
    } varied[] = {
        {"weight", "weightRandom", sound.weight, sound.weightRandom},
        {"force", "forceRandom", sound.force, sound.forceRandom},
        {"strikePoint", "strikePointRandom", sound.strikePoint, sound.strikePointRandom},
        {"coarseness", "coarsenessRandom", sound.coarseness, sound.coarsenessRandom},
    };
    for (const auto& v : varied)
    {
        // A voice's first hit plays the values as set; the variation starts
        // with its second.
        if (sound.loopCount == 1 && v.range != 0.0f)
            out.push_back(source(v.randomKey) + " " + ShortFloat(v.range) + ": a voice varies its hits after the first; "
                 "with one hit per voice (loopCount 1) the range changes nothing");
        else
            CheckVaried(out, source, v.key, v.randomKey, v.base, v.range);
    }
    CheckSelection(out, source, "exciter", "exciterSelect", "exciterIndex", "exciterMask", sound.exciterSelectMode,
                   sound.exciterFixedIndex, sound.exciterMask, fileCount);
    CheckSelection(out, source, "resonator", "resonatorSelect", "resonatorIndex", "resonatorMask",
                   sound.resonatorSelectMode, sound.resonatorFixedIndex, sound.resonatorMask, fileCount);
    return true;
}
}  // namespace bonkel
