// The exciter on its own: its window of resampled samples equals the running-sum interpolation of the whole file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "BonkelFile.h"
#include "BonkelMedia.h"
#include "Exciter.h"
#include "PluginHarness.h"
#include "QoRecordingAllocator.h"
#include "RunningSumInterpolation.h"

// File rates whose steps round differently as the position grows: below,
// at and above the output rate, steps that are no short binary fraction,
// and 2 Hz, whose sum stops moving once its grid is more than twice the
// step (at 1024). Every block the render asks for is the running sum's,
// to the bit, and the window never holds more than its size.
TEST(ExciterWindow, BlocksAreTheRunningSumInterpolation)
{
    struct Case
    {
        float rate;
        uint32_t samples;
        uint32_t frames;  // per block
        uint32_t blocks;  // at most
    };
    const Case cases[] = {
        {44100.0f, 3000, 512, 100},  {32000.0f, 3000, 64, 1000},   {96000.0f, 20000, 4096, 100},
        {48000.0f, 3000, 512, 100},  {22050.5f, 3000, 333, 100},   {47999.99f, 30000, 4096, 100},
        {48000.01f, 30000, 4000, 100}, {2.0f, 1100, 4096, 6200},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.frames << " frames");
        bonkel::BonkelFile f = testfiles::Exciter(c.samples, 0.0f, 1.0f, c.rate);
        uint32_t noise = 5;
        for (float& x : f.excitation)
        {
            noise = noise * 1664525u + 1013904223u;
            x = float(noise >> 8) / 8388608.0f - 1.0f;
        }
        const std::vector<uint8_t> bytes = bonkel::Encode(f);
        BonkelMedia media;
        ASSERT_TRUE(BonkelMedia::Parse(bytes.data(), uint32_t(bytes.size()), media));
        QoRecordingAllocator heap;
        Exciter exciter;
        ASSERT_EQ(exciter.Allocate(&heap, c.samples, c.rate), QO_Success);
        exciter.Load(nullptr, media, 0, c.samples, c.rate, 0.0f, 48000, true, c.frames);
        const uint32_t total = std::min(exciter.Length(), c.frames * c.blocks);
        const std::vector<float> expected = RunningSumInterpolation(f.excitation, exciter.Step(), total);
        uint32_t differing = 0, first = total;
        while (exciter.ReadPosition() < total)
        {
            const uint32_t n = std::min(c.frames, total - exciter.ReadPosition());
            const float* block = exciter.Block(n, n);
            for (uint32_t i = 0; i < n; ++i)
                if (block[i] != expected[exciter.ReadPosition() + i])
                {
                    ++differing;
                    first = std::min(first, exciter.ReadPosition() + i);
                }
            EXPECT_LE(exciter.SamplesResampled() - exciter.WindowStart(), exciter.WindowCapacity());
            exciter.Advance(n);
        }
        EXPECT_EQ(differing, 0u) << "first at " << first;
        exciter.Free(&heap);
        EXPECT_EQ(heap.LiveBlockCount(), 0u);
    }
}
