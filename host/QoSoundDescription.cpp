// The vocabulary every host part shares: the parameter block, the checks and
// the per-hit values of a sound's description.
#include "QoSoundDescription.h"

#include <cmath>
#include <cstring>

#include "QO/SoundEngine/Plugins/QoBonkelWireFormat.h"
#include "QoVariationGenerator.h"

namespace
{
void PutU32(std::vector<uint8_t>& out, size_t offset, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[offset + size_t(i)] = uint8_t(v >> (8 * i));
}

void PutF32(std::vector<uint8_t>& out, size_t offset, float f)
{
    uint32_t v;
    std::memcpy(&v, &f, 4);
    PutU32(out, offset, v);
}

}  // namespace

std::vector<uint8_t> QoSoundDescription::ParameterBlock() const
{
    std::vector<uint8_t> block(kParamBlockSize, 0);
    PutF32(block, kBlockWeight, weight);
    PutF32(block, kBlockForce, force);
    PutF32(block, kBlockLoopInterval, loopInterval);
    PutF32(block, kBlockStrikePoint, strikePoint);
    PutF32(block, kBlockCoarseness, coarseness);
    PutU32(block, kBlockFileCount, uint32_t(int32_t(files.size())));
    PutU32(block, kBlockExciterMask, uint32_t(exciterMask));
    PutU32(block, kBlockExciterMask + 4, uint32_t(exciterMask >> 32));
    PutU32(block, kBlockResonatorMask, uint32_t(resonatorMask));
    PutU32(block, kBlockResonatorMask + 4, uint32_t(resonatorMask >> 32));
    PutF32(block, kBlockOutputLevel, outputLevel);
    PutF32(block, kBlockWeightRandom, weightRandom);
    PutF32(block, kBlockForceRandom, forceRandom);
    PutF32(block, kBlockStrikePointRandom, strikePointRandom);
    PutF32(block, kBlockCoarsenessRandom, coarsenessRandom);
    return block;
}

std::string QoSoundDescription::Check() const
{
    if (bufferFrames < 4 || bufferFrames > kQoMaxBufferFrames || bufferFrames % 4 != 0)
        return "buffer size " + std::to_string(bufferFrames) +
               " is not a multiple of 4 between 4 and 4096 frames";
    if (files.size() > 32767)
        return "a sound holds at most 32767 files, not " + std::to_string(files.size());
    if (loopCount < 0)
        return "loop count " + std::to_string(loopCount) + " is negative (0 means endless)";
    if (!(maxSeconds > 0.0) || !std::isfinite(maxSeconds))
        return "the longest render must be a positive number of seconds";
    const struct
    {
        const char* name;
        float value;
    } values[] = {
        {"Weight", weight},
        {"Force", force},
        {"StrikePoint", strikePoint},
        {"Coarseness", coarseness},
        {"OutputLevel", outputLevel},
        {"LoopInterval", loopInterval},
        {"WeightRandom", weightRandom},
        {"ForceRandom", forceRandom},
        {"StrikePointRandom", strikePointRandom},
        {"CoarsenessRandom", coarsenessRandom},
    };
    for (const auto& v : values)
        if (!std::isfinite(v.value))
            return std::string(v.name) + " is not a finite number";
    return {};
}

QoHitValues QoSoundDescription::HitValues(uint32_t voiceSeed, uint32_t hitNumber) const
{
    QoHitValues values{weight, force, strikePoint, coarseness};
    if (hitNumber < 2)
        return values;
    QoVariationGenerator random(voiceSeed);
    random.Skip(4 * uint64_t(hitNumber - 2));
    values.weight = weight + random.Offset(weightRandom);
    values.force = force + random.Offset(forceRandom);
    values.strikePoint = strikePoint + random.Offset(strikePointRandom);
    values.coarseness = coarseness + random.Offset(coarsenessRandom);
    return values;
}

