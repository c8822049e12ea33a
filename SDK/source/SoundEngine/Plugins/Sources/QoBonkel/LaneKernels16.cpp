// The sixteen-lane kernels, built for AVX-512F where the target is x86-64.
#include <cstdint>
#include <cstring>

#include "LaneKernels.h"

#if defined(__AVX512F__) && !defined(QOBONKEL_SCALAR_LANES)
namespace
{
#include "LaneTypes.h"
#include "LaneKernelBody.h"
}  // namespace

const LaneKernels* LaneKernels16() { return KernelTable<VectorLane<16>, 4, 2>(16); }
#else
const LaneKernels* LaneKernels16() { return nullptr; }
#endif
