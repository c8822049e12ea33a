// Host-side variation generator: its sequence, its jump ahead, and the voice's own generator draw for draw.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "QoVariationGenerator.h"
#include "RandomState.h"

namespace
{
// The recurrence worked in 64 bits with an explicit modulo, apart from the
// 32-bit wrap the generator relies on.
uint32_t Next(uint32_t x)
{
    return uint32_t((uint64_t(x) * 214013u + 2531011u) % 4294967296ull);
}
}  // namespace

TEST(QoVariationGenerator, SequenceFollowsTheRecurrence)
{
    // The first states after seed 0, worked by hand: 2531011, then
    // 2531011 * 214013 + 2531011 mod 2^32, and so on.
    QoVariationGenerator zero(0);
    const uint32_t firstStates[] = {2531011u, 505908858u, 3539360597u, 159719620u};
    for (uint32_t expected : firstStates)
        EXPECT_EQ(zero.Draw(), expected);

    QoVariationGenerator random(0xDEADBEEFu);
    uint32_t x = 0xDEADBEEFu;
    for (int i = 0; i < 5000; ++i)
    {
        x = Next(x);
        ASSERT_EQ(random.Draw(), x) << i;
    }
}

TEST(QoVariationGenerator, SkipLandsWhereTheDrawsLand)
{
    const uint64_t counts[] = {0, 1, 2, 3, 4, 7, 8, 255, 1000, 4 * 39};
    for (uint64_t n : counts)
    {
        QoVariationGenerator jumped(12345);
        jumped.Skip(n);
        QoVariationGenerator walked(12345);
        for (uint64_t i = 0; i < n; ++i)
            walked.Draw();
        EXPECT_EQ(jumped.State(), walked.State()) << n;
    }
    // The increment is odd and the multiplier is 1 modulo 4, so the period is
    // the full 2^32: that many draws come back to the seed, one fewer does not.
    QoVariationGenerator full(777);
    full.Skip(uint64_t(1) << 32);
    EXPECT_EQ(full.State(), 777u);
    QoVariationGenerator almost(777);
    almost.Skip((uint64_t(1) << 32) - 1);
    EXPECT_NE(almost.State(), 777u);
    EXPECT_EQ(Next(almost.State()), 777u);
}

TEST(QoVariationGenerator, OffsetsStayInsideTheRangeOnItsSide)
{
    const struct
    {
        float range;
        float low;
        float high;
    } cases[] = {{2.0f, 0.0f, 2.0f}, {-0.5f, -0.5f, 0.0f}, {0.0f, 0.0f, 0.0f}, {1.0e-6f, 0.0f, 1.0e-6f}};
    for (const auto& c : cases)
    {
        QoVariationGenerator random(99);
        float smallest = c.high;
        float largest = c.low;
        for (int i = 0; i < 4000; ++i)
        {
            const float offset = random.Offset(c.range);
            ASSERT_GE(offset, c.low) << c.range;
            ASSERT_LE(offset, c.high) << c.range;
            smallest = std::min(smallest, offset);
            largest = std::max(largest, offset);
        }
        // Spread over the range, not stuck at one end.
        EXPECT_LE(smallest - c.low, 0.01f * (c.high - c.low)) << c.range;
        EXPECT_GE(largest - c.low, 0.99f * (c.high - c.low)) << c.range;
    }
}

TEST(QoVariationGenerator, ReplaysTheVoicesGeneratorDrawForDraw)
{
    // The host lists each hit's values from its own generator; they must be
    // the voice's to the bit.
    const float ranges[] = {0.5f, 0.25f, 1.0f, 0.0f, -2.0f, 3.0e-3f};
    for (uint32_t seed : {0u, 1u, 5u, 12345u, 0xFFFFFFFFu})
    {
        QoVariationGenerator host(seed);
        RandomState voice;
        voice.Seed(seed);
        for (int i = 0; i < 600; ++i)
        {
            const float range = ranges[i % 6];
            ASSERT_EQ(host.Offset(range), voice.Offset(range)) << seed << " draw " << i;
            ASSERT_EQ(host.State(), voice.state) << seed << " draw " << i;
        }
    }
}
