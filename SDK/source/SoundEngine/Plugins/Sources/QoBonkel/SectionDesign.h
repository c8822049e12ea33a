// Section design: pole and residue pairs to frequency-warped second-order sections.
#pragma once

#include <cstdint>

#include "QO/SoundEngine/Common/QoTypes.h"
#include "WidebandSynthesis.h"

// Turns pole pair k (poles 2k and 2k + 1, with residues 2k and 2k + 1) into record k of `out`, for
// k < poleCount / 2, with the unit delay replaced by the allpass (z^-1 - warp) / (1 - warp z^-1):
//   record k = r0 / (1 - p0 A) + r1 / (1 - p1 A).
// Poles and residues are complex values stored as (re, im) float pairs; `residues` holds at least
// 2 * (poleCount / 2) of them and `out` room for poleCount / 2 records. Fewer than two poles write
// nothing. QO_Fail for a pair whose residues' real parts sum to 0 or that would need a division by 0
// (a NaN counts as 0); the records before it are already written and the caller discards them all.
// Only real parts of the pair's products are used, which is exact for complex-conjugate pairs.
// Allocates nothing.
QoResult DesignSections(const float* poles, const float* residues, uint32_t poleCount, float warp,
                        SectionCoefficients* out);
