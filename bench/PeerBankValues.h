// The bank every engine of the peer benchmark renders, and its excitation: shared by the benchmark and the
// writer of the Faust peers' sources.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "NarrowbandMode.h"
#include "WidebandSynthesis.h"

namespace peerbank
{
constexpr double kRate = 48000.0;

// Modes (frequency in radians per sample, start phase, gain 1) and sections,
// with the direct path.
struct Bank
{
    std::vector<float> increment;  // the plug-in's own rounding of each mode's increment
    std::vector<float> phase;
    std::vector<float> frequency;
    std::vector<SectionCoefficients> sections;
    float direct = 0.2f;
};

inline Bank MakeBank(int modes, int sections)
{
    Bank b;
    for (int j = 0; j < modes; ++j)
    {
        b.frequency.push_back(180.0f * std::pow(float(j + 1), 1.3f) / (j > 60 ? 3.0f : 1.0f));
        b.phase.push_back(0.3f * float(j));
        // The increment as the plug-in tunes it.
        NarrowbandMode mode{};
        mode.Load(uint32_t(kRate), b.frequency.back(), b.phase.back(), 0.0f);
        b.increment.push_back(mode.carrierIncrement);
    }
    for (int k = 0; k < sections; ++k)
    {
        const double r = 0.99;
        const double theta = 0.05 + 2.8 * double(k) / double(sections);
        b.sections.push_back({0.02f, -0.01f, 0.004f, 1.0f, float(-2.0 * r * std::cos(theta)), float(r * r)});
    }
    return b;
}

// A mode as a resonator on the unit circle rung by one impulse: b0, b1 and
// a1 of y = b0 x + b1 x' - a1 y' - y'', whose impulse response is
// cos(phase + n w).
struct Resonator
{
    double b0, b1, a1;
};

inline Resonator ModeResonator(const Bank& b, size_t i)
{
    const double w = b.increment[i], p = b.phase[i];
    return {std::cos(p), -std::cos(p - w), -2.0 * std::cos(w)};
}

inline std::vector<float> Excitation(size_t n)
{
    std::vector<float> x(n);
    uint32_t noise = 1;
    for (size_t i = 0; i < n; ++i)
    {
        noise = noise * 1664525u + 1013904223u;
        x[i] = (float(noise >> 8) / 8388608.0f - 1.0f) * 0.5f;
    }
    return x;
}
}  // namespace peerbank
