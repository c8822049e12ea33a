// The instance's own computations: onset alignment, iteration length,
// plug-in information.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "QO/SoundEngine/Common/QoPluginInfo.h"
#include "QoBonkel.h"
#include "QoHostAllocator.h"

namespace
{
// Checks two timing computations on plain numbers and the information calls on a live voice.
// OnsetDelay and IterationFrames are static, so their tests need no instance. The fixture is for
// the last test: it creates a voice on a host allocator and returns it through Term with that same
// allocator.
struct InstanceFixture : ::testing::Test
{
    QoHostAllocator heap;
    QoBonkel* voice = nullptr;
    void SetUp() override
    {
        voice = static_cast<QoBonkel*>(CreateBonkel(&heap));
        ASSERT_NE(voice, nullptr);
    }
    void TearDown() override { voice->Term(&heap); }
};
}  // namespace

TEST(InstanceTiming, OnsetAlignmentDelaysOnlyALaterExciter)
{
    // The delay is the onset difference in frames, rounded down to a multiple of 4: 0.05 s less
    // 0.02 s is 1440 frames at 48000 Hz. At -480 cents the onset 0.05 s becomes 0.05 / 0.757858,
    // which gives 3166 frames and then 3164.
    const struct
    {
        float exciterOnset, resonatorOnset, cents;
        uint32_t delay;
    } cases[] = {
        {0.05f, 0.02f, 0.0f, 1440},
        {0.1f, 0.04994f, 0.0f, 2400},  // 2402.88 truncated, then down to a multiple of 4
        {0.02f, 0.05f, 0.0f, 0},
        {0.055f, 0.05f, 0.0f, 0},   // within 10 ms
        {0.05f, 0.0f, -480.0f, 3164},  // the onset stretches to about 0.066 s
    };
    for (const auto& c : cases)
    {
        const uint32_t delay = QoBonkel::OnsetDelay(c.exciterOnset, c.resonatorOnset, c.cents, 48000);
        EXPECT_EQ(delay, c.delay) << c.exciterOnset << " " << c.resonatorOnset;
        EXPECT_EQ(delay % 4, 0u);
    }
}

TEST(InstanceTiming, IterationLengthCoversSoundAndInterval)
{
    // The longer of sound and interval wins: 0.2 s is 9600 frames, less than 24000, while 1 s is
    // 48000. A delay adds to the sound, 1000 + 1440 = 2440. The shortest interval, 0.001 s, gives
    // the 48 frames, and 0xFFFFFFFC is the largest 32-bit multiple of 4.
    const struct
    {
        uint32_t endTime;
        float step;
        uint32_t exciterLength, delay;
        float interval, cents;
        uint32_t expected;
    } cases[] = {
        {24000, 1.0f, 4800, 0, 0.2f, 0.0f, 24000},
        {24000, 1.0f, 4800, 0, 1.0f, 0.0f, 48000},
        {24000, 1.0f, 4800, 0, 50.0f, 0.0f, 480000},  // interval clamped to 10 s
        {24000, 1.0f, 4800, 0, 0.0f, 0.0f, 24000},
        {0, 0.0f, 0, 0, 0.0f, 0.0f, 48},  // no sound at all: the shortest iteration
        {24000, 1.0f, 4800, 0, NAN, 0.0f, 24000},  // NaN interval counts as 0.001 s
        {24000, NAN, 48000, 0, 0.0f, 0.0f, 48000},  // no usable step: the exciter decides
        {1000, 1.0f, 0, 1440, 0.0f, 0.0f, 2440},
        {0xFFFFFFFFu, 1e-30f, 0, 0, 0.0f, 0.0f, 0xFFFFFFFCu},  // saturates, never wraps to 0
    };
    for (const auto& c : cases)
    {
        // The delay goes in before the exciter length, the reverse of the table's order.
        const QoBonkel::IterationInputs in = {c.endTime,  c.step,  c.delay, c.exciterLength,
                                              c.cents,    c.cents, c.interval, 48000};
        EXPECT_EQ(QoBonkel::IterationFrames(in), c.expected) << c.endTime << " " << c.interval;
    }
    // A lowered pitch lengthens the iteration once more: 24000 / 2^-0.4.
    const QoBonkel::IterationInputs lowered = {24000, 1.0f, 0, 0, -480.0f, -480.0f, 0.0f, 48000};
    // 24000 / 0.757858 is about 31668; the tolerance of 4 covers the rounding.
    EXPECT_NEAR(double(QoBonkel::IterationFrames(lowered)), 24000 / 0.757858283, 4.0);
}

TEST_F(InstanceFixture, PluginInfoWritesOnlyItsFields)
{
    QoPluginInfo info;
    // The fill pattern shows which bytes the call leaves alone: the three after the type code and
    // those from offset 9 on.
    std::memset(&info, 0xAB, sizeof(info));
    EXPECT_EQ(voice->GetPluginInfo(info), QO_Success);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
    EXPECT_EQ(info.typeCode, 2);
    EXPECT_EQ(info.buildVersion, 517889u);
    EXPECT_EQ(info.infoFlag, 1);
    EXPECT_EQ(bytes[1], 0xAB);
    EXPECT_EQ(bytes[2], 0xAB);
    EXPECT_EQ(bytes[3], 0xAB);
    for (size_t i = 9; i < sizeof(info); ++i)
        EXPECT_EQ(bytes[i], 0xAB) << i;
    EXPECT_EQ(voice->ReservedSlot5(), 0);
    EXPECT_EQ(voice->ReservedSlot6(), 0);
    EXPECT_EQ(voice->ReservedSlot9(), 1.0f);
    EXPECT_EQ(voice->ReservedSlot11(), 1);
    EXPECT_EQ(voice->ReservedSlot12(), 0);
}
