// The voice's variation generator on the host side, replayed to tell which values each hit plays.
#include "QoVariationGenerator.h"

uint32_t QoVariationGenerator::Draw()
{
    state = state * kMultiplier + kIncrement;
    return state;
}

float QoVariationGenerator::Offset(float range)
{
    const float scale = range * kBonkelRandomScale;
    return float(Draw()) * scale;
}

void QoVariationGenerator::Skip(uint64_t draws)
{
    // Squares the one-draw map x -> a x + c while halving the count, keeping
    // the composition of the maps whose bit is set.
    uint32_t multiplier = 1;
    uint32_t increment = 0;
    uint32_t stepMultiplier = kMultiplier;
    uint32_t stepIncrement = kIncrement;
    while (draws != 0)
    {
        if (draws & 1u)
        {
            multiplier = multiplier * stepMultiplier;
            increment = increment * stepMultiplier + stepIncrement;
        }
        stepIncrement = stepIncrement * stepMultiplier + stepIncrement;
        stepMultiplier = stepMultiplier * stepMultiplier;
        draws >>= 1;
    }
    state = multiplier * state + increment;
}
