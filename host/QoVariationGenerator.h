// The voice's variation generator on the host side, replayed to tell which values each hit plays.
#pragma once

#include <cstdint>

// A voice draws its per-hit variation from a 32-bit linear congruential
// generator, x -> x * 214013 + 2531011 modulo 2^32, seeded once with the
// voice's seed. The host repeats those draws to list each hit's values
// without asking the voice; the tests use it as the reference sequence.
class QoVariationGenerator
{
public:
    static constexpr uint32_t kMultiplier = 214013u;
    static constexpr uint32_t kIncrement = 2531011u;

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
