// The instance's variation generator and the per-hit random variation.
#include "RandomState.h"

#include "QoBonkelParams.h"

uint32_t RandomState::Draw()
{
    // Unsigned arithmetic wraps modulo 2^32.
    state = state * kBonkelRandomMultiplier + kBonkelRandomIncrement;
    return state;
}

float RandomState::Offset(float range)
{
    // The scale is formed first so that the product rounds the same way on
    // every target.
    const float scale = range * kBonkelRandomScale;
    const uint32_t u = Draw();
    return float(u) * scale;
}

void RandomState::ApplyRandomVariation(QoBonkelParams& params, const DerivedValues& snapshot)
{
    params.VaryWeight(snapshot.weightRaw, Offset(params.weightRandomRange));
    params.VaryForce(snapshot.forceRaw, Offset(params.forceRandomRange));
    params.VaryStrikePoint(snapshot.strikePointRaw, Offset(params.strikePointRandomRange));
    params.VaryCoarseness(snapshot.coarsenessRaw, Offset(params.coarsenessRandomRange));
}
