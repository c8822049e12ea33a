// Builds the 60-byte parameter block a host hands to a parameter object.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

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
        std::vector<uint8_t> b(60);
        auto put = [&](size_t offset, const void* v) { std::memcpy(&b[offset], v, 4); };
        const uint32_t words[4] = {uint32_t(exciterMask), uint32_t(exciterMask >> 32), uint32_t(resonatorMask),
                                   uint32_t(resonatorMask >> 32)};
        put(0, &weight);
        put(4, &force);
        put(8, &loopInterval);
        put(12, &strikePoint);
        put(16, &coarseness);
        put(20, &fileCount);
        put(24, &words[0]);
        put(28, &words[1]);
        put(32, &words[2]);
        put(36, &words[3]);
        put(40, &outputLevel);
        put(44, &weightRandom);
        put(48, &forceRandom);
        put(52, &strikePointRandom);
        put(56, &coarsenessRandom);
        return b;
    }
};
