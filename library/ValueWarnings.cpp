// Warnings about the values of a sound that the plug-in will not use as given.
#include "ValueWarnings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ParameterNames.h"

namespace bonkel
{
namespace
{
using Warnings = std::vector<std::string>;

// Compares one clamped parameter with its table limits and adds at most one text. Values exactly
// on a limit pass, apart from the output level's low end. CheckSoundValues has already refused NaN
// and infinity by the time this runs.
void CheckRange(Warnings& out, const ValueSource& source, const BonkelParamInfo& r, float v)
{
    const std::string key = ParameterKey(r);
    if (r.id == kParamLoopInterval)
    {
        // 0 is the usual "as long as the sound"; the plug-in's floor of 1 ms
        // changes nothing audible then.
        if (v < 0.0f)
            out.push_back(source(key) + " " + ShortFloat(v) + ": a negative interval is used as " +
                          ShortFloat(r.low) + " s (each hit then lasts as long as its sound)");
        else if (v > r.high)
            out.push_back(source(key) + " " + ShortFloat(v) + ": the plug-in waits at most " + ShortFloat(r.high) +
                          " s from hit to hit; " + ShortFloat(r.high) + " is used");
        // The interval has its own wording above, so the general range text must not be added as
        // well.
        return;
    }
    // This test includes the limit itself, unlike the general one below: a level equal to the low
    // limit is within range but still silent, so it deserves a warning.
    if (r.id == kParamOutputLevel && v <= r.low)
    {
        out.push_back(source(key) + " " + ShortFloat(v) + ": " + ShortFloat(r.low) +
                      " dB and below mute the sound; the output is silent");
        return;
    }
    if (v < r.low || v > r.high)
        out.push_back(source(key) + " " + ShortFloat(v) + ": " + r.name + " is used from " + ShortFloat(r.low) +
                      " to " + ShortFloat(r.high) + "; " + ShortFloat(ClampToRange(r, v)) + " is used");
}

// A base plus its random offset, which lies between 0 and the range.
void CheckVaried(Warnings& out, const ValueSource& source, const BonkelParamInfo& r, float base, float range)
{
    // A base already outside the limits gets no second text about its variation; CheckRange
    // reports it where the parameter is clamped.
    if (range == 0.0f || base < r.low || base > r.high)
        return;
    // The range may be negative, so the far end can pass either limit. With limits 0 to 10, base 8
    // and range 5 reach 13 and the edge is 10; base 2 and range -5 reach -3 and the edge is 0.
    const float reach = base + range;
    const float edge = reach > r.high ? r.high : r.low;
    if (reach > r.high || reach < r.low)
        out.push_back(source(ParameterKey(BonkelParam(r.randomRange))) + " " + ShortFloat(range) + ": hits vary " +
                      r.name + " from " + ShortFloat(base) + " to " + ShortFloat(reach) +
                      ", and varied values beyond " + ShortFloat(edge) + " play " + ShortFloat(edge));
}

// Serves the exciter and the resonator alike; the three ids are used only to look up the keys that
// the messages name. The mode decides which values matter: a fixed choice is checked for its
// index, a random one for its mask and for an index that has no effect.
void CheckSelection(Warnings& out, const ValueSource& source, const char* role, int16_t modeId, int16_t indexId,
                    int16_t maskId, int16_t mode, int16_t index, uint64_t mask, size_t fileCount)
{
    const std::string modeKey = ParameterKey(BonkelParam(modeId));
    const std::string indexKey = ParameterKey(BonkelParam(indexId));
    const std::string maskKey = ParameterKey(BonkelParam(maskId));
    if (mode != 0 && mode != 1)
        out.push_back(source(modeKey) + " " + std::to_string(mode) +
                      ": neither random (1) nor fixed (0); the plug-in keeps the " + role +
                      " it has (file 0 at the start)");
    // The sign is tested before the cast to size_t, since -1 would become a huge number and get
    // this text instead of the next one. With 3 files, index 5 is reported as playing file 2.
    if (mode == 0 && fileCount > 0 && index >= 0 && size_t(index) >= fileCount)
        out.push_back(source(indexKey) + " " + std::to_string(index) + ": the sound has " +
                      std::to_string(fileCount) + " file" + (fileCount == 1 ? "" : "s") + "; file " +
                      std::to_string(fileCount - 1) + " is used");
    if (mode == 0 && index < 0)
        out.push_back(source(indexKey) + " " + std::to_string(index) +
                      ": no such file; the plug-in cannot load the " + role);
    if (mode == 1 && index != 0)
        out.push_back(source(indexKey) + " " + std::to_string(index) + ": used only when the " + role +
                      " choice is fixed; the choice is random");
    // Files from 64 on reuse the mask's bits from bit 0.
    uint64_t used = 0;
    // Builds the mask of bits that have a file: 3 files give binary 111, so mask 0x8 selects none
    // of them. The loop stops at 64 because shifting a 64-bit value by 64 is undefined; with 64
    // files or more every bit counts.
    for (size_t i = 0; i < fileCount && i < 64; ++i)
        used |= uint64_t(1) << i;
    if (mode == 1 && fileCount > 0 && (mask & used) == 0)
    {
        char text[32];
        std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(mask));
        out.push_back(source(maskKey) + " " + text + ": selects none of the " + std::to_string(fileCount) +
                      " file" + (fileCount == 1 ? "" : "s") + "; with no candidates the plug-in keeps the " + role +
                      " it has (file 0 at the start)");
    }
}
}  // namespace

float PluginValue(const char* key, float value)
{
    // The lookup yields null for a key without a table row, and the value then passes through
    // unchanged.
    const BonkelParamInfo* r = ParameterByKey(key);
    return r ? ClampToRange(*r, value) : value;
}

bool CheckSoundValues(const QoSoundDescription& sound, size_t fileCount, const ValueSource& source,
                      std::vector<std::string>& out, std::string& error)
{
    // This pass must finish before any warning is made. NaN compares false with both limits, so
    // CheckRange would let it through without a word, and a failure here leaves the caller's list
    // as it was.
    for (const BonkelParamInfo& p : kBonkelParams)
        if (p.type == BonkelParamType::Float32 && !std::isfinite(*sound.Float(p.id)))
        {
            error = source(ParameterKey(p)) + ": " + ShortFloat(*sound.Float(p.id)) + " is not a finite number";
            return false;
        }
    for (const BonkelParamInfo& p : kBonkelParams)
        if (p.clamped)
            CheckRange(out, source, p, *sound.Float(p.id));
    // The variation pass follows the range pass, so the warnings are grouped by kind, in table
    // order within each group.
    for (const BonkelParamInfo& p : kBonkelParams)
    {
        if (p.randomRange == kNoParam)
            continue;
        // A range of 0 also goes to CheckVaried, which returns at once. Only a loopCount of
        // exactly 1 makes the range useless; other counts, 0 included, have their reach checked.
        const float range = *sound.Float(p.randomRange);
        // A voice's first hit plays the values as set; the variation starts
        // with its second.
        if (sound.loopCount == 1 && range != 0.0f)
            out.push_back(source(ParameterKey(BonkelParam(p.randomRange))) + " " + ShortFloat(range) +
                          ": a voice varies its hits after the first; with one hit per voice (loopCount 1) the "
                          "range changes nothing");
        else
            CheckVaried(out, source, p, *sound.Float(p.id), range);
    }
    CheckSelection(out, source, "exciter", kParamExciterSelectMode, kParamExciterFixedIndex, kParamExciterFileMask,
                   sound.exciterSelectMode, sound.exciterFixedIndex, sound.exciterMask, fileCount);
    CheckSelection(out, source, "resonator", kParamResonatorSelectMode, kParamResonatorFixedIndex,
                   kParamResonatorFileMask, sound.resonatorSelectMode, sound.resonatorFixedIndex, sound.resonatorMask,
                   fileCount);
    return true;
}
}  // namespace bonkel
