// Constants and small helpers shared by the stages of the mode search.
#pragma once

#include <cmath>
#include <cstddef>

namespace bonkel
{
namespace modesearch
{
constexpr double kTwoPi = 2.0 * M_PI;
// Tracking windows: long enough to part close modes, short enough for attacks.
constexpr double kLongestWindowSeconds = 0.5;
constexpr double kShortestWindowSeconds = 0.02;

inline size_t PowerOfTwoAtMost(size_t n)
{
    size_t p = 1;
    while (p * 2 <= n)
        p *= 2;
    return p;
}

inline double WrapPhase(double phase)
{
    phase = std::fmod(phase, kTwoPi);
    return phase < 0.0 ? phase + kTwoPi : phase;
}
}  // namespace modesearch
}  // namespace bonkel
