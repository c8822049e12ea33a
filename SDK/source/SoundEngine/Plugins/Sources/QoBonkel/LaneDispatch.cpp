// The width the render kernels run at: the CPU's widest unit, or the one the environment or build forces.
#include "LaneDispatch.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace
{
// Picks one table of render kernels and caches it in an atomic pointer, null until the first
// request or override. A request that finds null tries the forced width, then the widths from 16
// downwards. Both ways go through LaneKernelsForWidth, which checks the CPU before it hands out a
// table.
std::atomic<const LaneKernels*> g_pActiveLanes{nullptr};

// Widths other than 8 and 16 pass untested, even unknown ones; the switch in LaneKernelsForWidth
// turns those into null.
bool CpuRuns(uint32_t width)
{
#if defined(__x86_64__) || defined(__i386__)
    if (width == 8)
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (width == 16)
        return __builtin_cpu_supports("avx512f");
#else
    if (width == 8 || width == 16)
        return false;
#endif
    return true;
}

const LaneKernels* Widest()
{
    // Widest first, as the first non-null table wins: with AVX2 and FMA but no AVX-512F, 16 yields
    // null and 8 is tried next.
    const uint32_t widths[] = {16u, 8u, 4u, 1u};
    for (uint32_t width : widths)
        if (const LaneKernels* kernels = LaneKernelsForWidth(width))
            return kernels;
    return ScalarLaneKernels();
}

// The width asked for by QOBONKEL_LANES or the build, 0 for none.
uint32_t ForcedWidth()
{
    if (const char* text = std::getenv("QOBONKEL_LANES"))
    {
        if (std::strcmp(text, "scalar") == 0 || std::strcmp(text, "1") == 0)
            return 1;
        // Text without a leading number parses as 0 and falls through to the build's width; "8x"
        // still counts as 8.
        const long width = std::strtol(text, nullptr, 10);
        if (width == 4 || width == 8 || width == 16)
            return uint32_t(width);
    }
#if defined(QOBONKEL_FORCE_LANES)
    return QOBONKEL_FORCE_LANES;
#else
    return 0;
#endif
}

const LaneKernels* FirstChoice()
{
    const uint32_t forced = ForcedWidth();
    if (forced != 0)
        if (const LaneKernels* kernels = LaneKernelsForWidth(forced))
            return kernels;
    return Widest();
}
}  // namespace

const LaneKernels* LaneKernelsForWidth(uint32_t width)
{
    if (width == 1)
        return ScalarLaneKernels();
    if (!CpuRuns(width))
        return nullptr;
    switch (width)
    {
    case 4:
        return LaneKernels4();
    case 8:
        return LaneKernels8();
    case 16:
        return LaneKernels16();
    default:
        return nullptr;
    }
}

const LaneKernels* ActiveLaneKernels()
{
    // Acquire pairs with the release stores, so a thread that sees the pointer also sees the table
    // behind it.
    const LaneKernels* kernels = g_pActiveLanes.load(std::memory_order_acquire);
    if (kernels != nullptr)
        return kernels;
    // Two first callers may both decide; they decide alike.
    kernels = FirstChoice();
    g_pActiveLanes.store(kernels, std::memory_order_release);
    return kernels;
}

void OverrideLaneKernels(const LaneKernels* kernels)
{
    g_pActiveLanes.store(kernels != nullptr ? kernels : FirstChoice(), std::memory_order_release);
}
