// The eight-lane kernels, built for AVX2 and FMA where the target is x86-64.
#include <cstdint>
#include <cstring>

#include "LaneKernels.h"

#if defined(__AVX2__) && !defined(QOBONKEL_SCALAR_LANES)
namespace
{
#include "LaneTypes.h"
#include "LaneKernelBody.h"
}  // namespace

const LaneKernels* LaneKernels8() { return KernelTable<VectorLane<8>, 2, 2>(8); }
#else
const LaneKernels* LaneKernels8() { return nullptr; }
#endif
