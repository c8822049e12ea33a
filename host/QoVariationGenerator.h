// The voice's variation generator on the host side, replayed to tell which values each hit plays.
#pragma once

#include <cstdint>

#include "QO/SoundEngine/Plugins/QoBonkelWireFormat.h"

// A voice draws its per-hit variation from the 32-bit linear congruential
// generator of the wire-format header, seeded once with the voice's seed. The host repeats those draws to list each hit's values
// without asking the voice; the tests use it as the reference sequence.
class QoVariationGenerator
{
public:
    static constexpr uint32_t kMultiplier = kBonkelRandomMultiplier;
    static constexpr uint32_t kIncrement = kBonkelRandomIncrement;

    explicit QoVariationGenerator(uint32_t seed) : state(seed) {}

    // Advances the state by one draw and returns the new state.
    uint32_t Draw();

    // One draw scaled into [0, range] (into [range, 0] for a negative range),
    // in 32-bit floats the way the voice computes it.
    float Offset(float range);

    // Advances the state by `draws` draws at once, in O(log draws) steps.
    void Skip(uint64_t draws);

    uint32_t State() const { return state; }

private:
    uint32_t state;
};
