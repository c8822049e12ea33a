// Renders a scope's kernels at one lane width, and gives the choice back to the CPU when it ends.
#pragma once

#include "LaneDispatch.h"

struct ActiveWidth
{
    explicit ActiveWidth(const LaneKernels* kernels) { OverrideLaneKernels(kernels); }
    ~ActiveWidth() { OverrideLaneKernels(nullptr); }
    ActiveWidth(const ActiveWidth&) = delete;
    ActiveWidth& operator=(const ActiveWidth&) = delete;
};
