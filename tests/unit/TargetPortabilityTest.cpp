// Target properties the synthesis relies on: float arithmetic, lanes, word size.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "FourLane.h"
#include "QoHostAllocator.h"
#include "QoRecordingAllocator.h"

namespace
{
uint32_t Bits(float x)
{
    uint32_t b;
    std::memcpy(&b, &x, sizeof(b));
    return b;
}

// Inputs the compiler cannot fold, so the target's arithmetic is measured.
float Opaque(float x)
{
    volatile float v = x;
    return v;
}
}  // namespace

// Every operation rounds to 32 bits, nothing is fused and subnormals are kept:
// an x87 build (80-bit intermediates), a contracting build (fused multiply-add)
// or a flush-to-zero build would each drift from the other targets.
TEST(TargetArithmetic, FloatsRoundEveryOperationAndKeepSubnormals)
{
    const float big = Opaque(3.0e38f);
    EXPECT_EQ(big * Opaque(10.0f) / Opaque(10.0f), INFINITY) << "intermediate kept beyond float range";

    // x*y is inexact; with the product rounded first, x*y - p is exactly 0.
    const float x = Opaque(1.0f + 0x1p-12f + 0x1p-20f), y = Opaque(1.0f - 0x1p-13f);
    const float p = Opaque(Opaque(x) * Opaque(y));
    EXPECT_EQ(x * y - p, 0.0f) << "product kept wider than float (fused or extended)";

    EXPECT_GT(Opaque(FLT_MIN) * Opaque(0.25f), 0.0f) << "subnormal flushed to zero";
    EXPECT_EQ(FLT_EVAL_METHOD, 0);
}

// A decaying two-pole recursion run in four lanes matches the same recursion
// in plain floats bit for bit, down into the subnormal range where lanes that
// flush to zero or carry wider intermediates would part ways.
TEST(TargetArithmetic, LanesMatchScalarFloatsIntoSubnormals)
{
    const float a1[4] = {1.9f, 1.2f, -0.5f, 0.0f};
    const float a2[4] = {-0.95f, -0.6f, -0.3f, -0.01f};
    float s1[4] = {0, 0, 0, 0}, s2[4] = {0, 0, 0, 0};
    FourLane v1 = FourLane::Splat(0.0f), v2 = FourLane::Splat(0.0f);
    const FourLane c1 = FourLane::Set(a1[0], a1[1], a1[2], a1[3]);
    const FourLane c2 = FourLane::Set(a2[0], a2[1], a2[2], a2[3]);

    bool reachedSubnormal = false;
    for (int n = 0; n < 6000; ++n)
    {
        const float in = n == 0 ? Opaque(1.0f) : Opaque(0.0f);
        const FourLane out = c1 * v1 + c2 * v2 + FourLane::Splat(in);
        v2 = v1;
        v1 = out;
        for (int k = 0; k < 4; ++k)
        {
            const float o = a1[k] * s1[k] + a2[k] * s2[k] + in;
            s2[k] = s1[k];
            s1[k] = o;
            ASSERT_EQ(Bits(out.Lane(k)), Bits(o)) << "lane " << k << " step " << n;
            if (o != 0.0f && o > -FLT_MIN && o < FLT_MIN)
                reachedSubnormal = true;
        }
    }
    EXPECT_TRUE(reachedSubnormal);
}

// Aligned four-lane loads and stores work on the host's blocks of every size;
// on 32-bit ARM a misaligned one traps.
TEST(TargetMemory, HostBlocksTakeAlignedLaneAccess)
{
    QoHostAllocator heap;
    for (uint32_t size : {16u, 20u, 48u, 4096u * 4u})
    {
        auto* block = static_cast<float*>(heap.AllocateMemory(size, "t", 1));
        ASSERT_NE(block, nullptr);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u) << size;
        FourLane::Set(1.0f, 2.0f, 3.0f, 4.0f).Store(block);
        EXPECT_EQ((FourLane::Load(block) + FourLane::Splat(1.0f)).Lane(3), 5.0f);
        heap.FreeMemory(block);
    }
}

// Sizes near 4 GB cannot be met where pointers are 32 bits wide: the heap
// answers null instead of a block shorter than asked for (its bookkeeping
// prefix must not wrap the size around).
TEST(TargetMemory, HugeRequestsFailCleanlyOnNarrowPointers)
{
    if (sizeof(void*) != 4)
        GTEST_SKIP() << "only a 32-bit address space makes these sizes impossible";
    QoHostAllocator heap;
    for (uint32_t size : {UINT32_MAX, UINT32_MAX - 8u, UINT32_MAX - 15u, 0xF0000000u})
    {
        void* block = heap.AllocateMemory(size, "t", 1);
        EXPECT_EQ(block, nullptr) << size;
        heap.FreeMemory(block);
    }
    void* small = heap.AllocateMemory(32, "t", 2);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(heap.ReallocateMemory(small, UINT32_MAX - 8u, "t", 3), nullptr);
    heap.FreeMemory(small);

    QoRecordingAllocator recording;
    EXPECT_EQ(recording.AllocateMemory(UINT32_MAX - 8u, "t", 4), nullptr);
    EXPECT_EQ(recording.LiveBlockCount(), 0u);
}
