// What the instance's sources share: rate and pitch constants, value guards, header words, buffer release.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "BonkelMedia.h"
#include "QO/SoundEngine/Common/IQoPluginMemAlloc.h"

namespace InstanceSupport
{
constexpr float kCentsToOctaves = 0.00083333335f;
// Exciter step per hertz of file rate at the lowest pitch (-480 cents) and
// the output rate 48000: 2^-0.4 / 48000.
constexpr float kLowestStepPerHertz = 1.57887134e-05f;
constexpr uint32_t kOutputRate = 48000;
// Sections designed in one pass on the stack; larger banks go in chunks.
constexpr uint32_t kScratchSections = 128;

// Float to unsigned by truncation, saturating instead of overflowing; NaN
// and anything not above 0 give 0.
inline uint32_t TruncateToU32(float x)
{
    if (!(x > 0.0f))
        return 0;
    if (x >= 4294967296.0f)
        return UINT32_MAX;
    return uint32_t(x);
}

inline uint32_t RoundUpTo(uint32_t x, uint32_t multiple)
{
    const uint64_t r = (uint64_t(x) + multiple - 1) / multiple * multiple;
    return r > UINT32_MAX ? UINT32_MAX / multiple * multiple : uint32_t(r);
}

// A gain or time from an analysis file that is no finite number counts as 0.
// Gains and samples beyond this magnitude are no recording's: they count as
// 0, so that no product on the way to the output can overflow to infinity.
constexpr float kLargestFileValue = 1e9f;

// A file value that can be played: finite and of plausible magnitude.
inline float PlayableOrZero(float x)
{
    return std::fabs(x) <= kLargestFileValue ? x : 0.0f;  // false for NaN too
}

inline float FiniteOrZero(float x)
{
    return std::isfinite(x) ? x : 0.0f;
}

// Sets every subnormal sample to 0. A subnormal reaching the host's buffer
// slows every stage after it on targets without a flush-to-zero mode, and
// the plug-in cannot rely on the host's floating-point mode, so the test is
// made on the values themselves.
inline void FlushSubnormals(float* samples, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
    {
        const float x = samples[i];
        samples[i] = std::fabs(x) < FLT_MIN ? 0.0f : x;
    }
}

// [0, 1], NaN to 0.
inline float Clamp01(float x)
{
    return !(x > 0.0f) ? 0.0f : (x > 1.0f ? 1.0f : x);
}

// The header words the instance keeps: offsets 0 to 35.
inline BonkelMediaHeader HeaderWords(const BonkelMedia& media)
{
    BonkelMediaHeader words = {};
    std::memcpy(&words, &media.Header(), 36);
    return words;
}

inline void FreeBuffer(IQoPluginMemAlloc* allocator, float*& buffer)
{
    if (buffer != nullptr)
        allocator->FreeMemory(buffer);
    buffer = nullptr;
}
}  // namespace InstanceSupport
