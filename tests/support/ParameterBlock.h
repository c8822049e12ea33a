// Builds the 60-byte parameter block a host hands to a parameter object.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "QO/SoundEngine/Plugins/QoBonkelWireFormat.h"

// Holds parameter values as plain fields with defaults and packs them into the byte layout a
// parameter object's Init reads. A test changes just the fields it cares about, then Bytes()
// writes each one at its wire offset. Editing a field afterwards has no effect on bytes already
// built.
struct ParameterBlock
{
    float weight = 1.0f;
    float force = 1.0f;
    float loopInterval = 0.0f;
    float strikePoint = 0.0f;
    float coarseness = 0.0f;
    int32_t fileCount = 1;
    uint64_t exciterMask = 0x7FFFFFFFFFFFFFFFull;
    uint64_t resonatorMask = 0x7FFFFFFFFFFFFFFFull;
    float outputLevel = 0.0f;
    float weightRandom = 0.0f;
    float forceRandom = 0.0f;
    float strikePointRandom = 0.0f;
    float coarsenessRandom = 0.0f;

    std::vector<uint8_t> Bytes() const
    {
        // The vector starts zeroed, so a byte that no put covers reads as 0.
        std::vector<uint8_t> b(kParamBlockSize);
        // Copies exactly 4 bytes, so v must point to a 4-byte value; the 64-bit masks are split
        // first.
        auto put = [&](size_t offset, const void* v) { std::memcpy(&b[offset], v, 4); };
        // Low word first: the default mask becomes 0xFFFFFFFF, then 0x7FFFFFFF.
        const uint32_t words[4] = {uint32_t(exciterMask), uint32_t(exciterMask >> 32), uint32_t(resonatorMask),
                                   uint32_t(resonatorMask >> 32)};
        put(kBlockWeight, &weight);
        put(kBlockForce, &force);
        put(kBlockLoopInterval, &loopInterval);
        put(kBlockStrikePoint, &strikePoint);
        put(kBlockCoarseness, &coarseness);
        put(kBlockFileCount, &fileCount);
        put(kBlockExciterMask, &words[0]);
        put(kBlockExciterMask + 4, &words[1]);
        put(kBlockResonatorMask, &words[2]);
        put(kBlockResonatorMask + 4, &words[3]);
        put(kBlockOutputLevel, &outputLevel);
        put(kBlockWeightRandom, &weightRandom);
        put(kBlockForceRandom, &forceRandom);
        put(kBlockStrikePointRandom, &strikePointRandom);
        put(kBlockCoarsenessRandom, &coarsenessRandom);
        return b;
    }
};
