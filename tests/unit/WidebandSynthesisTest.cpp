// Wideband bank: memory, block-form expansion, filtering against a direct form, weights, gains, mixer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "MixScaled.h"
#include "QoHostAllocator.h"
#include "QoRecordingAllocator.h"
#include "WidebandSynthesis.h"

namespace
{
// The fields run b0, b1, b2, then a 1 in every set here, which DirectForm never reads, then a1 and
// a2. With b0 = 1 and the rest of the filter at zero the recurrence gives y = x, so a section's
// output is its input times its weight.
const SectionCoefficients kPassThrough = {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
const SectionCoefficients kSilent = {0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f};

// Hands out blocks full of garbage, so that zeroing is visible.
class DirtyAllocator : public QoHostAllocator
{
public:
    void* AllocateMemory(uint32_t size, const char* sourceName, int32_t line) override
    {
        // The fill comes after the base class has allocated. Four bytes of 0xA5 make a nonzero
        // float, so a field that Allocate leaves unwritten shows up in a comparison with 0. A null
        // answer is passed on untouched.
        void* block = QoHostAllocator::AllocateMemory(size, sourceName, line);
        if (block != nullptr)
            std::memset(block, 0xA5, size);
        return block;
    }
};

// Stable sections with random poles and numerators.
std::vector<SectionCoefficients> RandomSections(std::mt19937& random, size_t count)
{
    // A radius below 1 keeps both poles inside the unit circle, so the sections ring down and
    // rounding errors do not grow without bound over thousands of samples.
    std::uniform_real_distribution<float> radius(0.3f, 0.97f), angle(0.05f, 3.0f), numerator(-1.0f, 1.0f);
    std::vector<SectionCoefficients> sections;
    for (size_t i = 0; i < count; ++i)
    {
        const float r = radius(random), theta = angle(random);
        // The poles r * exp(+-i * theta) are the roots of z^2 - 2 r cos(theta) z + r^2, which
        // gives a1 and a2. Braced initialisers are evaluated left to right, so the three numerator
        // draws keep their order and a seed gives the same sections again.
        sections.push_back({numerator(random), numerator(random), numerator(random), 1.0f,
                            -2.0f * r * std::cos(theta), r * r});
    }
    return sections;
}

std::vector<float> RandomSignal(std::mt19937& random, size_t count)
{
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    std::vector<float> signal(count);
    for (float& x : signal)
        x = sample(random);
    return signal;
}

// The recurrence one sample at a time, in double.
struct DirectForm
{
    // Must stay the first member: `{c}` in the block-form test fills it by position and leaves the
    // four history values at zero.
    SectionCoefficients c;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    double Step(double x)
    {
        const double y = c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
        // The older value has to be shifted before the newer one is overwritten. In the other
        // order x2 would equal x1 and the b2 term would see the wrong sample; the same goes for y2
        // and y1.
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

struct BankFixture : ::testing::Test
{
    QoRecordingAllocator heap;
    WidebandSynthesis bank;

    // A failed ASSERT here returns from Make and not from the test that called it. SetSections
    // takes no count, so the array must hold as many entries as Allocate was asked for.
    void Make(const std::vector<SectionCoefficients>& sections, float directGain)
    {
        ASSERT_EQ(bank.Allocate(&heap, uint32_t(sections.size())), QO_Success);
        bank.SetSections(sections.data(), directGain);
    }

    // Runs after each test body. The bank goes back first, so that a block still live afterwards
    // is a leak; tests on this fixture need no Free of their own.
    void TearDown() override
    {
        bank.Free(&heap);
        EXPECT_EQ(heap.LiveBlockCount(), 0u);
        EXPECT_EQ(heap.BadFreeCount(), 0u);
    }
};

// The weight with which section `index` of an `count`-section bank sounds: that section alone passes
// a unit block through, all others are silent.
float MeasuredWeight(uint32_t count, uint32_t index, float forceShape, float strikePoint)
{
    QoHostAllocator heap;
    WidebandSynthesis bank;
    std::vector<SectionCoefficients> sections(count, kSilent);
    sections[index] = kPassThrough;
    // EXPECT instead of ASSERT, because ASSERT contains a plain return and this function returns a
    // float.
    EXPECT_EQ(bank.Allocate(&heap, count), QO_Success);
    bank.SetSections(sections.data(), 0.0f);
    const float ones[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    float out[4] = {};
    // Allocate leaves lastGain at 1 and the target gain is 1 too, so nothing is ramped. With a
    // direct gain of 0 and a zeroed output, out[0] is the weight itself.
    bank.Render(ones, 4, forceShape, strikePoint, 1.0f, 1.0f, out);
    bank.Free(&heap);
    return out[0];
}
}  // namespace

TEST(WidebandMemory, AllocateAsksForZeroedSectionsUnderItsTag)
{
    DirtyAllocator dirty;
    QoRecordingAllocator heap;
    // A bank of no sections still asks the allocator, for 0 bytes, and must end up with a non-null
    // array: null stands for failure or a freed bank.
    for (const uint32_t count : {3u, 0u})
    {
        WidebandSynthesis bank;
        EXPECT_EQ(bank.lastGain, 0.0f);
        ASSERT_EQ(bank.Allocate(&heap, count), QO_Success);
        EXPECT_EQ(bank.sectionCount, count);
        EXPECT_EQ(bank.lastGain, 1.0f);
        ASSERT_NE(bank.sections, nullptr);
        const auto log = heap.Allocations();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].size, count * uint32_t(sizeof(WidebandSection)));
        EXPECT_EQ(log[0].sourceName, "WidebandSynthesis");
        // Compared as a literal, so the test fails as soon as Allocate passes the allocator a
        // different number.
        EXPECT_EQ(log[0].line, 30);
        bank.Free(&heap);
        EXPECT_EQ(bank.sections, nullptr);
        EXPECT_EQ(bank.sectionCount, 0u);  // no section behind a null array
        bank.Free(&heap);  // nothing left to return
        EXPECT_EQ(heap.LiveBlockCount(), 0u);
        EXPECT_EQ(heap.BadFreeCount(), 0u);
        // The next count expects exactly one logged request again.
        heap.ClearLog();
    }

    WidebandSynthesis bank;
    ASSERT_EQ(bank.Allocate(&dirty, 2), QO_Success);
    // Reads the two sections as one run of 18 floats. This needs x1 to be the first member and a
    // section to be nine floats without padding: four of state and five coefficients.
    const float* floats = &bank.sections[0].x1;
    for (int k = 0; k < 2 * 9; ++k)
        EXPECT_EQ(floats[k], 0.0f) << "float " << k;
    bank.Free(&dirty);
}

TEST(WidebandMemory, NullAnswerFailsAndLeavesAnEmptyBank)
{
    QoRecordingAllocator heap;
    heap.FailAll();
    for (const uint32_t count : {5u, 0u})
    {
        WidebandSynthesis bank;
        EXPECT_EQ(bank.Allocate(&heap, count), QO_Fail);
        EXPECT_EQ(bank.sections, nullptr);
        EXPECT_EQ(bank.sectionCount, 0u);
        // The gain is set to 1 even when the allocation fails.
        EXPECT_EQ(bank.lastGain, 1.0f);
        bank.Free(&heap);
    }
    EXPECT_EQ(heap.Allocations().size(), 2u);  // both were asked for
    EXPECT_EQ(heap.LiveBlockCount(), 0u);

    // A count whose byte size does not fit the allocator's size argument is refused without asking.
    heap.ClearFailures();
    // The requests made above must be gone from the log, or its emptiness at the end would prove
    // nothing.
    heap.ClearLog();
    WidebandSynthesis bank;
    // The smallest count that overflows. At nine floats, 36 bytes a section, it is 119304647 + 1 =
    // 119304648, whose 4294967328 bytes would wrap to 32 in a uint32_t: a small request that could
    // succeed for a huge bank.
    EXPECT_EQ(bank.Allocate(&heap, UINT32_MAX / uint32_t(sizeof(WidebandSection)) + 1u), QO_Fail);
    EXPECT_EQ(bank.sections, nullptr);
    EXPECT_EQ(bank.sectionCount, 0u);
    EXPECT_TRUE(heap.Allocations().empty());
}

TEST_F(BankFixture, SetSectionsStoresCoefficientsAndKeepsState)
{
    const std::vector<SectionCoefficients> coefficients = {kPassThrough, {1.0f, 0.25f, -0.5f, 1.0f, -1.0f, 0.5f}};
    Make(coefficients, 0.75f);
    EXPECT_EQ(bank.directGain, 0.75f);
    // State is written by hand, so that a SetSections which cleared or rebuilt the sections would
    // be noticed.
    bank.sections[1].x1 = 1.0f;
    bank.sections[1].y2 = -2.0f;
    bank.SetSections(coefficients.data(), 0.25f);
    EXPECT_EQ(bank.directGain, 0.25f);
    EXPECT_EQ(bank.sections[1].x1, 1.0f);
    EXPECT_EQ(bank.sections[1].y2, -2.0f);
    const WidebandSection& s = bank.sections[1];
    EXPECT_EQ(s.b0, 1.0f);
    EXPECT_EQ(s.b1, 0.25f);
    EXPECT_EQ(s.b2, -0.5f);
    EXPECT_EQ(s.a1, -1.0f);
    EXPECT_EQ(s.a2, 0.5f);
}

// The block form gives the recurrence's samples, within rounding, for blocks of any length and
// alignment, across calls and across the render's internal passes; a block that is not a whole
// number of groups is completed with zeros, which the state remembers.
TEST_F(BankFixture, BlockFormMatchesTheDirectFormAcrossCalls)
{
    std::mt19937 random(20240611);
    const std::vector<SectionCoefficients> coefficients = RandomSections(random, 3);
    Make(coefficients, 0.3f);
    std::vector<DirectForm> reference;
    for (const SectionCoefficients& c : coefficients)
        reference.push_back({c});

    double worst = 0.0;
    for (const uint32_t frames : {4u, 12u, 7u, 1u, 0u, 64u, 30u, 300u, 1001u, 4096u})
    {
        // Odd offsets: neither pointer is on a 16-byte boundary.
        const std::vector<float> signal = RandomSignal(random, frames + 1);
        // One extra sample on either side of the block; both must still be 0 after the render.
        std::vector<float> out(frames + 2, 0.0f);
        // Full force, strike point 0 and unit gains make every weight 1 and avoid a ramp, so the
        // output is the direct path plus the plain sum of the sections.
        bank.Render(signal.data() + 1, frames, 1.0f, 0.0f, 1.0f, 1.0f, out.data() + 1);
        EXPECT_EQ(out[0], 0.0f);
        EXPECT_EQ(out[frames + 1], 0.0f);

        // Rounds up to whole groups of four: 7 gives 8, 1 gives 4 and 0 stays 0. The reference has
        // to step through the added zeros as well, or its history would part from the bank's at
        // the next block.
        const uint32_t padded = (frames + 3) / 4 * 4;
        for (uint32_t j = 0; j < padded; ++j)
        {
            const double x = j < frames ? signal[j + 1] : 0.0;
            double expected = 0.3 * x;
            for (DirectForm& section : reference)
                expected += section.Step(x);
            if (j < frames)
                worst = std::max(worst, std::abs(out[j + 1] - expected) / (1.0 + std::abs(expected)));
        }
    }
    // Each error is divided by 1 + |expected|, so it counts as absolute for small samples and as
    // relative for large ones.
    EXPECT_LT(worst, 1e-5);
    // The state after the last block is the recurrence's.
    for (size_t i = 0; i < reference.size(); ++i)
    {
        EXPECT_NEAR(bank.sections[i].y1, reference[i].y1, 1e-5);
        EXPECT_NEAR(bank.sections[i].y2, reference[i].y2, 1e-5);
        // Inputs are merely stored, so they match exactly; outputs are computed in float against
        // double and match within rounding.
        EXPECT_EQ(bank.sections[i].x1, float(reference[i].x1));
        EXPECT_EQ(bank.sections[i].x2, float(reference[i].x2));
    }
}

TEST_F(BankFixture, TwoBlocksOfFourEqualOneBlockOfEight)
{
    std::mt19937 random(7);
    const std::vector<SectionCoefficients> coefficients = RandomSections(random, 5);
    const std::vector<float> signal = RandomSignal(random, 8);
    Make(coefficients, 0.4f);
    // Starting from the 1 that Allocate sets, the joined render would ramp to 0.7 and the split
    // ones, coming later, would not.
    bank.lastGain = 0.7f;  // equal to the target: no ramp
    std::vector<float> joined(8, 0.0f), split(8, 0.0f);
    bank.Render(signal.data(), 8, 0.6f, 0.3f, 0.7f, 1.0f, joined.data());
    // Both renderings must start from zero state. The comparison also relies on the coefficients
    // and lastGain surviving this call.
    bank.ResetState();
    bank.Render(signal.data(), 4, 0.6f, 0.3f, 0.7f, 1.0f, split.data());
    bank.Render(signal.data() + 4, 4, 0.6f, 0.3f, 0.7f, 1.0f, split.data() + 4);
    for (int j = 0; j < 8; ++j)
        EXPECT_EQ(split[j], joined[j]) << "sample " << j;
}

TEST_F(BankFixture, ShortBlockIsFilteredOverZerosAndOnlyItsSamplesAreMixed)
{
    Make({kPassThrough}, 0.0f);
    // Exactly six readable samples, one float past an aligned start.
    std::vector<float> exciter = {0.0f, 0.5f, -1.0f, 2.0f, 0.25f, -3.0f, 4.0f};
    // Six samples are completed to eight, so a render that mixed whole groups would write into
    // out[7] and out[8]. These and out[0] hold -9 as guards.
    std::vector<float> out(9, -9.0f);
    std::fill(out.begin() + 1, out.begin() + 7, 0.0f);
    bank.Render(exciter.data() + 1, 6, 1.0f, 0.0f, 1.0f, 1.0f, out.data() + 1);
    for (int j = 0; j < 6; ++j)
        EXPECT_EQ(out[j + 1], exciter[j + 1]);
    EXPECT_EQ(out[0], -9.0f);
    EXPECT_EQ(out[7], -9.0f);
    EXPECT_EQ(out[8], -9.0f);
    // The state has seen the two added zeros.
    EXPECT_EQ(bank.sections[0].x1, 0.0f);
    EXPECT_EQ(bank.sections[0].x2, 0.0f);
    // The section passes its input through, so the added zeros have reached the output history
    // too.
    EXPECT_EQ(bank.sections[0].y1, 0.0f);
    EXPECT_EQ(bank.sections[0].y2, 0.0f);
}

TEST_F(BankFixture, ResetStateClearsOnlyTheMemory)
{
    std::mt19937 random(3);
    const std::vector<SectionCoefficients> coefficients = RandomSections(random, 2);
    const std::vector<float> signal = RandomSignal(random, 64);
    Make(coefficients, 0.5f);
    std::vector<float> first(64, 0.0f), again(64, 0.0f);
    bank.Render(signal.data(), 64, 1.0f, 0.0f, 1.0f, 1.0f, first.data());
    std::vector<WidebandSection> before(bank.sections, bank.sections + 2);
    // Without ringing state beforehand, the zeros checked below would show nothing.
    EXPECT_NE(before[0].y1, 0.0f);

    bank.ResetState();
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(bank.sections[i].x1, 0.0f);
        EXPECT_EQ(bank.sections[i].x2, 0.0f);
        EXPECT_EQ(bank.sections[i].y1, 0.0f);
        EXPECT_EQ(bank.sections[i].y2, 0.0f);
        // Compares b0 to a2 as five adjacent floats, so it depends on their being contiguous in
        // WidebandSection.
        EXPECT_EQ(std::memcmp(&bank.sections[i].b0, &before[i].b0, 5 * sizeof(float)), 0);
    }
    EXPECT_EQ(bank.directGain, 0.5f);
    EXPECT_EQ(bank.lastGain, 1.0f);
    bank.Render(signal.data(), 64, 1.0f, 0.0f, 1.0f, 1.0f, again.data());
    EXPECT_EQ(again, first);
}

TEST(WidebandWeights, ForceKeepsTheLastSectionsOfTheBank)
{
    // The table follows count * forceShape sections counted from the end, with the remainder on
    // the next one. For 4 sections at 0.3 that is 1.2: the last weighs 1, the one before it 0.2
    // and the others 0. For 10 at 0.05 it is 0.5, all on the last.
    const struct
    {
        float forceShape;
        std::vector<float> weights;
    } cases[] = {
        {0.05f, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0.5f}},
        {0.5f, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1}},
        {1.0f, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {0.3f, {0, 0, 0.2f, 1}},
    };
    for (const auto& k : cases)
    {
        const uint32_t count = uint32_t(k.weights.size());
        for (uint32_t i = 0; i < count; ++i)
            EXPECT_NEAR(MeasuredWeight(count, i, k.forceShape, 0.0f), k.weights[i], 1e-6)
                << count << " sections, forceShape " << k.forceShape << ", section " << i;
    }
}

TEST(WidebandWeights, StrikePointCombsTheSectionsBeforeIt)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Section i sits at position i / (count - 1), and a combed section weighs the distance of that
    // position from 0.5. Of 6 sections, section 1 at 0.2 and section 4 at 0.8 both get 0.3. With
    // strike point 0.1 and 11 sections, positions 0 to 0.4 are combed and those from 0.5 on keep
    // 1.
    const struct
    {
        float forceShape;
        float strikePoint;
        std::vector<float> weights;
    } cases[] = {
        {1.0f, 0.1f, {0.5f, 0.4f, 0.3f, 0.2f, 0.1f, 1, 1, 1, 1, 1, 1}},
        {1.0f, 0.5f, {0.5f, 0.3f, 0.1f, 0.1f, 0.3f, 0.5f}},
        {1.0f, 0.0f, {1, 1, 1, 1, 1, 1}},
        {1.0f, nan, {1, 1, 1, 1, 1, 1}},  // a NaN strike point acts like 0
        {0.5f, 0.5f, {0, 0, 0, 0.1f, 0.3f, 0.5f}},  // force and comb multiply
        {1.0f, 0.7f, {0.5f}},  // a single section sits at position 0
    };
    for (const auto& k : cases)
    {
        const uint32_t count = uint32_t(k.weights.size());
        for (uint32_t i = 0; i < count; ++i)
            EXPECT_NEAR(MeasuredWeight(count, i, k.forceShape, k.strikePoint), k.weights[i], 1e-6)
                << count << " sections, strikePoint " << k.strikePoint << ", section " << i;
    }
}

// Without a ramp every term carries the last gain and outputGain, so outputGain enters twice.
TEST(WidebandGains, SteadyGainScalesEveryTerm)
{
    // In each row lastGain equals fadeGain * outputGain, the target of the render, so no ramp
    // starts. Second row: direct gain 1 times last gain 2 times outputGain 2 gives 4.
    const struct
    {
        bool section;
        float directGain;
        float outputGain;
        float lastGain;
        float fadeGain;
        float factor;
    } cases[] = {
        {false, 0.5f, 1.0f, 1.0f, 1.0f, 0.5f},
        {false, 1.0f, 2.0f, 2.0f, 1.0f, 4.0f},
        {true, 0.0f, 2.0f, 2.0f, 1.0f, 4.0f},
        {true, 0.5f, 0.5f, 0.25f, 0.5f, 0.1875f},  // 0.25 * 0.5 * 0.5 + 0.5 * 0.25
    };
    const std::vector<float> exciter = {1.0f, -2.0f, 0.5f, 3.0f};
    for (const auto& k : cases)
    {
        QoHostAllocator heap;
        WidebandSynthesis bank;
        // With no sections the direct path is heard alone. One coefficient set is enough for
        // SetSections in either case.
        ASSERT_EQ(bank.Allocate(&heap, k.section ? 1 : 0), QO_Success);
        bank.SetSections(&kPassThrough, k.directGain);
        bank.lastGain = k.lastGain;
        std::vector<float> out(4, 0.0f);
        bank.Render(exciter.data(), 4, 1.0f, 0.0f, k.fadeGain, k.outputGain, out.data());
        for (int j = 0; j < 4; ++j)
            EXPECT_FLOAT_EQ(out[j], k.factor * exciter[j]) << "outputGain " << k.outputGain;
        EXPECT_EQ(bank.lastGain, k.lastGain);
        bank.Free(&heap);
    }
}

TEST_F(BankFixture, NewGainIsRampedOverTheBlock)
{
    // Direct path and section each carry half of a unit block.
    Make({{0.5f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f}}, 0.5f);
    const float ones[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    float out[4] = {};
    // The gain goes from 1 to 0.5 in four steps of 0.125. The first sample is already one step
    // down and the last one lands on the target. These values are exact in binary, hence
    // EXPECT_EQ.
    bank.Render(ones, 4, 1.0f, 0.0f, 0.5f, 1.0f, out);
    EXPECT_EQ(out[0], 0.875f);
    EXPECT_EQ(out[1], 0.75f);
    EXPECT_EQ(out[2], 0.625f);
    EXPECT_EQ(out[3], 0.5f);
    EXPECT_EQ(bank.lastGain, 0.5f);

    // The same target again: no ramp, every term at the gain reached.
    float steady[4] = {};
    bank.Render(ones, 4, 1.0f, 0.0f, 0.5f, 1.0f, steady);
    for (float x : steady)
        EXPECT_EQ(x, 0.5f);

    // A ramp from there mixes at unit gain and scales from the gain reached.
    float down[4] = {};
    // From 0.5 to 0.25 in steps of 0.0625. Had the terms also been mixed at the old gain, it would
    // count twice and the first sample would be 0.21875.
    bank.Render(ones, 4, 1.0f, 0.0f, 0.25f, 1.0f, down);
    EXPECT_EQ(down[0], 0.4375f);
    EXPECT_EQ(down[1], 0.375f);
    EXPECT_EQ(down[2], 0.3125f);
    EXPECT_EQ(down[3], 0.25f);

    // An empty block mixes nothing, keeps the state and still takes the new target.
    const WidebandSection state = bank.sections[0];
    float untouched = -9.0f;
    // With no samples to ramp over, lastGain jumps to the target, so a following block with the
    // same target would play without a ramp.
    bank.Render(ones, 0, 1.0f, 0.0f, 0.125f, 1.0f, &untouched);
    EXPECT_EQ(untouched, -9.0f);
    EXPECT_EQ(bank.lastGain, 0.125f);
    EXPECT_EQ(std::memcmp(&state, &bank.sections[0], sizeof(state)), 0);
}

TEST(MixScaledTest, MixesExactlyNSamplesAtAnyAlignment)
{
    std::mt19937 random(11);
    for (const uint32_t n : {0u, 1u, 3u, 4u, 7u, 32u, 37u, 64u, 96u})
    {
        const std::vector<float> source = RandomSignal(random, n + 1);
        // One guard sample on each side of the n mixed ones; the offset of one float also moves
        // both pointers off the start of their blocks.
        const std::vector<float> start = RandomSignal(random, n + 2);
        std::vector<float> destination = start;
        // The first gain scales what the destination already holds, the second the source. The
        // results are compared exactly, so a version that rounds differently, for instance with a
        // fused multiply-add, could fail in the last bit.
        MixScaled(destination.data() + 1, source.data() + 1, 0.5f, -1.5f, n);
        for (uint32_t j = 0; j < n; ++j)
            EXPECT_EQ(destination[j + 1], start[j + 1] * 0.5f + source[j + 1] * -1.5f) << "n " << n << ", j " << j;
        EXPECT_EQ(destination[0], start[0]);
        EXPECT_EQ(destination[n + 1], start[n + 1]);
    }
}
