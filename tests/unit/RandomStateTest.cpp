// Variation generator: state sequence, offsets, and the four variations on a parameter object.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "QoBonkelParams.h"
#include "QoRecordingAllocator.h"
#include "QoVariationGenerator.h"
#include "RandomState.h"

namespace
{
// The generator's states after `seed`, from the host's generator (checked on
// its own against the recurrence).
std::vector<uint32_t> States(uint32_t seed, int n)
{
    // Element k holds the state after k + 1 draws, and the seed itself is not in the list. A test
    // that uses four draws a hit therefore finds draw j of hit h at index 4 * h + j.
    std::vector<uint32_t> states;
    QoVariationGenerator random(seed);
    for (int i = 0; i < n; ++i)
        states.push_back(random.Draw());
    return states;
}

// Maps a state to its place in [0, 1) by dividing by 2^32. A double holds all 32 bits exactly, so
// the expected values carry no rounding from here: state 2531011 gives about 0.000589297.
double Fraction(uint32_t state)
{
    return double(state) / 4294967296.0;
}

// Keeps each object Make returns, so that a test can create several and leave without ending them
// itself.
struct VariationFixture : ::testing::Test
{
    QoRecordingAllocator heap;
    std::vector<QoBonkelParams*> objects;

    // An object holding Weight 1, Force 0.5, StrikePoint 0.3, Coarseness 0.2
    // and the given ranges.
    QoBonkelParams* Make(float weightRange, float forceRange, float strikeRange, float coarseRange)
    {
        auto* p = static_cast<QoBonkelParams*>(CreateBonkelParams(&heap));
        EXPECT_NE(p, nullptr);
        p->Init(&heap, nullptr, 0);
        // Ids and values share one float table; each id is cast back to int16_t for the call.
        const float values[][2] = {{kParamWeight, 1.0f},          {kParamForce, 0.5f},
                                   {kParamStrikePoint, 0.3f},     {kParamCoarseness, 0.2f},
                                   {kParamWeightRandom, weightRange}, {kParamForceRandom, forceRange},
                                   {kParamStrikePointRandom, strikeRange}, {kParamCoarsenessRandom, coarseRange}};
        for (const auto& v : values)
            EXPECT_EQ(p->SetParameter(int16_t(v[0]), &v[1], sizeof(float)), QO_Success);
        objects.push_back(p);
        return p;
    }
    void TearDown() override
    {
        // Term has to run before the counts are read, or the blocks of objects still in use would
        // show up as live.
        for (QoBonkelParams* p : objects)
            p->Term(&heap);
        EXPECT_EQ(heap.LiveBlockCount(), 0u);
        EXPECT_EQ(heap.BadFreeCount(), 0u);
    }
};

// The fourteen values up to outputGain, which synthesis reads.
void ExpectSameDerived(const DerivedValues& a, const DerivedValues& b)
{
    // Walks the struct as fourteen adjacent floats starting at forceShape. Moving forceShape, or
    // putting a field among those that follow it, changes what is compared here and in the
    // finiteness check below.
    const float* x = &a.forceShape;
    const float* y = &b.forceShape;
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(x[i], y[i]) << "value " << i;
}
}  // namespace

TEST(RandomState, StateSequenceAndFirstOffset)
{
    RandomState random;
    random.Seed(0);
    const uint32_t expected[] = {2531011u, 505908858u, 3539360597u, 159719620u};
    for (uint32_t e : expected)
        EXPECT_EQ(random.Draw(), e);
    EXPECT_EQ(random.state, 159719620u);

    // Seeding again restarts the sequence, so this offset comes from the first state: 2531011 /
    // 2^32 * 1.0 = 0.000589297.
    random.Seed(0);
    EXPECT_NEAR(random.Offset(1.0f), 0.000589297f, 1e-9f);
    EXPECT_EQ(random.state, 2531011u);
}

TEST(RandomState, OffsetsStayInsideTheRangeOnItsSide)
{
    RandomState random;
    random.Seed(0xDEADBEEFu);
    const std::vector<uint32_t> states = States(0xDEADBEEFu, 3000);
    for (int i = 0; i < 3000; ++i)
    {
        // Cycles through a positive, a negative and a zero range, one for each branch below. The
        // state is compared on every pass, so a zero range must use up a draw as well.
        const float range = (i % 3 == 0) ? 2.0f : (i % 3 == 1 ? -0.5f : 0.0f);
        const float offset = random.Offset(range);
        EXPECT_EQ(random.state, states[i]);
        EXPECT_NEAR(offset, Fraction(states[i]) * range, 1e-6) << i;
        if (range > 0.0f)
            EXPECT_TRUE(offset >= 0.0f && offset <= range) << i;
        else if (range < 0.0f)
            EXPECT_TRUE(offset >= range && offset <= 0.0f) << i;
        else
            EXPECT_EQ(offset, 0.0f) << i;
    }
}

TEST_F(VariationFixture, VaryKeepsTheBaseAsRawValue)
{
    QoBonkelParams* p = Make(0, 0, 0, 0);
    p->VaryWeight(1.0f, 0.5f);
    EXPECT_FLOAT_EQ(p->nextHit.weightClamped, 1.5f);
    EXPECT_EQ(p->nextHit.weightRaw, 1.0f);
    // The offset is added to the base passed in, not to the last result: 1.25 here, where adding
    // to the previous 1.5 would give 1.75.
    p->VaryWeight(1.0f, 0.25f);
    EXPECT_FLOAT_EQ(p->nextHit.weightClamped, 1.25f);
    // 0.5 + 0.7 = 1.2 stops at 1, and 0.3 - 0.5 = -0.2 further down stops at 0, while the raw
    // fields keep the unvaried base.
    p->VaryForce(0.5f, 0.7f);
    EXPECT_EQ(p->nextHit.forceClamped, 1.0f);
    EXPECT_EQ(p->nextHit.forceRaw, 0.5f);
    p->VaryStrikePoint(0.3f, -0.5f);
    EXPECT_EQ(p->nextHit.strikePoint, 0.0f);
    EXPECT_EQ(p->nextHit.strikePointRaw, 0.3f);
    p->VaryCoarseness(0.2f, 0.1f);
    EXPECT_FLOAT_EQ(p->nextHit.coarseness, 0.3f);
    EXPECT_EQ(p->nextHit.coarsenessRaw, 0.2f);
}

TEST_F(VariationFixture, VariesAroundTheSnapshotWithoutAccumulating)
{
    QoBonkelParams* p = Make(0.5f, 0.4f, 0.3f, 0.2f);
    // A copy by value, so neither the SetParameter below nor the variations can change it.
    const DerivedValues snapshot = p->nextHit;
    // The host changes Weight after the snapshot: the base stays the snapshot's.
    const float later = 0.2f;
    p->SetParameter(kParamWeight, &later, sizeof(later));

    // Two hits of four draws each, in the order weight, force, strike point, coarseness.
    const std::vector<uint32_t> s = States(7u, 8);
    RandomState random;
    random.Seed(7u);
    for (int hit = 0; hit < 2; ++hit)
    {
        SCOPED_TRACE(hit);
        random.ApplyRandomVariation(*p, snapshot);
        EXPECT_EQ(random.state, s[4 * hit + 3]);
        // Both hits start again from 1.0 and 0.5. With these ranges the sums stay within 1 to 1.5
        // and 0.5 to 0.9, so no limit cuts in and the plain formula holds.
        const float weight = float(1.0 + 0.5 * Fraction(s[4 * hit]));
        const float force = float(0.5 + 0.4 * Fraction(s[4 * hit + 1]));
        EXPECT_NEAR(p->nextHit.weightClamped, weight, 1e-6f);
        EXPECT_NEAR(p->nextHit.forceClamped, force, 1e-6f);
        EXPECT_NEAR(p->nextHit.strikePoint, 0.3 + 0.3 * Fraction(s[4 * hit + 2]), 1e-6);
        EXPECT_NEAR(p->nextHit.coarseness, 0.2 + 0.2 * Fraction(s[4 * hit + 3]), 1e-6);
        EXPECT_EQ(p->nextHit.weightRaw, 1.0f);
        EXPECT_EQ(p->nextHit.forceRaw, 0.5f);
        EXPECT_EQ(p->nextHit.strikePointRaw, 0.3f);
        EXPECT_EQ(p->nextHit.coarsenessRaw, 0.2f);

        // Every dependent value follows, as if the host had set the varied values.
        QoBonkelParams* direct = Make(0, 0, 0, 0);
        // Weight and force go through SetParameter so that their dependent values are worked out
        // again; strike point and coarseness are simply copied across.
        const float w = p->nextHit.weightClamped, f = p->nextHit.forceClamped;
        direct->SetParameter(kParamWeight, &w, sizeof(w));
        direct->SetParameter(kParamForce, &f, sizeof(f));
        direct->nextHit.strikePoint = p->nextHit.strikePoint;
        direct->nextHit.coarseness = p->nextHit.coarseness;
        ExpectSameDerived(p->nextHit, direct->nextHit);
    }
}

TEST_F(VariationFixture, ZeroRangesStillAdvanceTheGenerator)
{
    QoBonkelParams* all = Make(0.5f, 0.4f, 0.3f, 0.2f);
    QoBonkelParams* some = Make(0.0f, 0.4f, 0.0f, 0.2f);
    // One snapshot serves both objects: the base values come from it, the ranges from the object
    // being varied.
    const DerivedValues snapshot = all->nextHit;
    RandomState a, b;
    a.Seed(12345u);
    b.Seed(12345u);
    a.ApplyRandomVariation(*all, snapshot);
    b.ApplyRandomVariation(*some, snapshot);
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(a.state, States(12345u, 4)[3]);
    EXPECT_EQ(some->nextHit.weightClamped, 1.0f);
    EXPECT_EQ(some->nextHit.strikePoint, 0.3f);
    // Force and Coarseness drew the same states in both.
    EXPECT_EQ(some->nextHit.forceClamped, all->nextHit.forceClamped);
    EXPECT_EQ(some->nextHit.coarseness, all->nextHit.coarseness);
    // Shows that this seed does move the weight, so the unchanged 1.0 above is due to the zero
    // range and not to a draw of nothing.
    EXPECT_NE(some->nextHit.weightClamped, all->nextHit.weightClamped);
}

TEST_F(VariationFixture, NonFiniteRangesNeverReachTheDerivedValues)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    QoBonkelParams* p = Make(nan, inf, -inf, nan);
    const DerivedValues snapshot = p->nextHit;
    RandomState random;
    random.Seed(99u);
    random.ApplyRandomVariation(*p, snapshot);
    const float* d = &p->nextHit.forceShape;
    for (int i = 0; i < 14; ++i)
        EXPECT_TRUE(std::isfinite(d[i])) << "value " << i;
    EXPECT_EQ(p->nextHit.weightClamped, 0.01f);  // NaN goes to the lower bound
    // An infinite range times a positive fraction stays infinite, so force stops at its upper
    // limit and strike point, with the negative range, at its lower one.
    EXPECT_EQ(p->nextHit.forceClamped, 1.0f);
    EXPECT_EQ(p->nextHit.strikePoint, 0.0f);
}
