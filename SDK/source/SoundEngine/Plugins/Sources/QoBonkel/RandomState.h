// The instance's variation generator and the per-hit random variation.
#pragma once

#include <cstdint>

#include "DerivedValues.h"

class QoBonkelParams;

// 32-bit linear congruential generator, one per instance. Seeded once at the
// instance's Init and never reseeded. Not thread-safe; no allocation.
class RandomState
{
public:
    uint32_t state = 0;

    void Seed(uint32_t seed) { state = seed; }

    // Advances the state (state * 214013 + 2531011 modulo 2^32) and returns it.
    uint32_t Draw();

    // One draw scaled into [0, range] (into [range, 0] for a negative range).
    float Offset(float range);

    // Four draws, always in the order Weight, Force, StrikePoint, Coarseness,
    // each varying around the snapshot's raw value with the range the
    // parameter object holds at that moment. Every draw advances the state,
    // also for a range of 0. Runs inside the instance's Init and Execute.
    void ApplyRandomVariation(QoBonkelParams& params, const DerivedValues& snapshot);
};
