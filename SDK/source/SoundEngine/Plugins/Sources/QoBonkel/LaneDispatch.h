// The width the render kernels run at: chosen once per process from the CPU, or forced.
#pragma once

#include <cstdint>

#include "LaneKernels.h"

// The kernels in use. The first call decides: the environment variable
// QOBONKEL_LANES (scalar, 4, 8 or 16), else the build's forced width, else
// the widest unit the CPU runs. A forced width the CPU cannot run falls back
// to the widest it can. Safe from several threads.
const LaneKernels* ActiveLaneKernels();

// The kernels of `width` (1 for the scalar twin, 4, 8, 16) when this build
// and CPU run them, else null.
const LaneKernels* LaneKernelsForWidth(uint32_t width);

// Makes `kernels` the active ones from now on (tests and benchmarks; not
// while another thread renders). Null restores the first choice.
void OverrideLaneKernels(const LaneKernels* kernels);
