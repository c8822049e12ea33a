// The four-lane kernels (SSE2 on x86-64, NEON on ARM) and the scalar twin.
#include <cstdint>
#include <cstring>

#include "LaneKernels.h"

namespace
{
#include "LaneTypes.h"
#include "LaneKernelBody.h"
}  // namespace

const LaneKernels* ScalarLaneKernels() { return KernelTable<ArrayLane, 2, 4>(1); }

#if defined(QOBONKEL_SCALAR_LANES)
const LaneKernels* LaneKernels4() { return nullptr; }
#else
const LaneKernels* LaneKernels4() { return KernelTable<VectorLane<4>, 2, 4>(4); }
#endif
