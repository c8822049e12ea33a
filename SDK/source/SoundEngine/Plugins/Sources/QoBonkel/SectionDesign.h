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
// (a NaN counts as 0), and for a section that cannot play: a coefficient that is no finite number, or a
// pole on or outside the unit circle; the records before it are already written and the caller
// discards them all.
// Only real parts of the pair's products are used, which is exact for complex-conjugate pairs.
// Allocates nothing.
QoResult DesignSections(const float* poles, const float* residues, uint32_t poleCount, float warp,
                        SectionCoefficients* out);

// The largest bank gain bound that plays: with the largest excitation sample
// that plays (1e9) and the voice's gains, a bank within it stays far inside
// the float range however long the excitation (at most about 1e35).
constexpr double kMaxBankGainBound = 1e24;

// An upper bound of the sum of |h[n]| over the impulse response of
// `count` sections: per section (|b0| + |b1| + |b2|) / ((1 - |p0|)(1 - |p1|))
// for the roots p0, p1 of z^2 + a1 z + a2. No output sample of the bank is
// larger than this bound times the largest input sample. Infinite for a root
// on or outside the unit circle or a coefficient that is no finite number.
double BankGainBound(const SectionCoefficients* sections, uint32_t count);
