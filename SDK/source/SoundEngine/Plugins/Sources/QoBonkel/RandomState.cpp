// The instance's variation generator and the per-hit random variation.
#include "RandomState.h"

#include "QoBonkelParams.h"

namespace
{
constexpr uint32_t kMultiplier = 214013u;
constexpr uint32_t kIncrement = 2531011u;
// 2^-32: maps a state onto [0, 1].
constexpr float kStateScale = 2.32830644e-10f;
}  // namespace

uint32_t RandomState::Draw()
{
    // Unsigned arithmetic wraps modulo 2^32.
    state = state * kMultiplier + kIncrement;
    return state;
}

float RandomState::Offset(float range)
{
    // The scale is formed first so that the product rounds the same way on
    // every target.
    const float scale = range * kStateScale;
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
