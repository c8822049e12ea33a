// File choice: working-list removal, random/fixed/kept picks, repeat avoidance over hits.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "MediaChoice.h"
#include "QoHostGlobalContext.h"
#include "QoRecordingAllocator.h"

namespace
{
std::vector<int32_t> Items(const PluginArray<int32_t>& a)
{
    return std::vector<int32_t>(a.items, a.items + a.count);
}

struct ChoiceFixture : ::testing::Test
{
    QoRecordingAllocator heap;
    QoHostGlobalContext process{7};
    PluginArray<int32_t> exciters;
    PluginArray<int32_t> resonators;
    PluginArray<int32_t> working;
    PluginArray<int32_t> resonatorWorking;

    void SetUp() override
    {
        for (PluginArray<int32_t>* a : {&exciters, &resonators, &working, &resonatorWorking})
            a->allocator = &heap;
        // The parameter object reserves the working lists; the choice itself
        // never allocates.
        for (PluginArray<int32_t>* a : {&working, &resonatorWorking})
            while (a->capacity < 64 && a->Grow())
            {
            }
    }
    void TearDown() override
    {
        for (PluginArray<int32_t>* a : {&exciters, &resonators, &working, &resonatorWorking})
            a->Release();
        EXPECT_EQ(heap.LiveBlockCount(), 0u);
        EXPECT_EQ(heap.BadFreeCount(), 0u);
    }
    static void Fill(PluginArray<int32_t>& a, std::initializer_list<int32_t> items)
    {
        a.count = 0;
        for (int32_t v : items)
            ASSERT_TRUE(a.Append(v));
    }
    int16_t Random(std::initializer_list<int32_t> list, uint32_t v)
    {
        Fill(working, list);
        process.QueueRandomIntegers({v});
        return ChooseIndex(working, 1, 0, 64, -5, &process);
    }
};
}  // namespace

// One working list serves every row, so a removal never carries over.
TEST_F(ChoiceFixture, WorkingListRemovesTheLastChoiceOnlyWhenAllowed)
{
    const struct
    {
        std::vector<int32_t> candidates;
        int16_t mode, last;
        bool mayRemove;
        std::vector<int32_t> expected;
    } cases[] = {
        {{0, 1, 2}, 1, 1, true, {0, 2}},
        {{0, 1, 2}, 1, 1, false, {0, 1, 2}},  // the resonator while the exciter can change
        {{0, 1, 2}, 0, 1, true, {0, 1, 2}},   // fixed mode removes nothing
        {{0, 1, 2}, 2, 2, true, {0, 1}},      // any non-fixed mode removes
        {{0, 1, 2}, 1, -1, true, {0, 1, 2}},  // nothing stored under the key
        {{4}, 1, 4, true, {4}},               // a single candidate stays
        {{3, 5, 3, 5}, 1, 5, true, {3, 3, 5}},  // only the first match goes
        {{65535, 7}, 1, -1, true, {65535, 7}},  // compared as 32 bits: -1 is not 0xFFFF
        {{}, 1, 0, true, {}},
        {{0, 1, 2, 3, 4, 5}, 1, 0, true, {1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases)
    {
        exciters.count = 0;
        for (int32_t v : c.candidates)
            ASSERT_TRUE(exciters.Append(v));
        RebuildWorkingList(working, exciters, c.mode, c.last, c.mayRemove);
        EXPECT_EQ(Items(working), c.expected) << c.candidates.size() << " mode " << c.mode << " last " << c.last;
        EXPECT_EQ(Items(exciters), c.candidates);
    }
}

TEST_F(ChoiceFixture, WorkingListWithoutRoomStaysEmptyAndAllocatesNothing)
{
    Fill(exciters, {3, 4, 5});
    PluginArray<int32_t> small;
    small.allocator = &heap;
    ASSERT_TRUE(small.Grow());
    ASSERT_TRUE(small.Grow());  // room for 2 of the 3
    const size_t requests = heap.RequestCount();
    EXPECT_FALSE(RebuildWorkingList(small, exciters, 1, 4, true));
    EXPECT_EQ(small.count, 0u);
    EXPECT_TRUE(RebuildWorkingList(working, exciters, 1, 4, true));
    EXPECT_EQ(Items(working), (std::vector<int32_t>{3, 5}));
    EXPECT_EQ(heap.RequestCount(), requests);
    small.Release();
}

TEST_F(ChoiceFixture, RandomPickStaysInsideTheList)
{
    EXPECT_EQ(Random({0, 2}, 0x40000000u), 2);      // r = 0.5
    EXPECT_EQ(Random({0, 2}, 1052266987u), 0);      // r = 0.49
    EXPECT_EQ(Random({10, 11, 12}, 0u), 10);
    EXPECT_EQ(Random({10, 11, 12}, 2147483647u), 12);  // converts to 2^31: r = 1.0
    EXPECT_EQ(Random({10, 11, 12}, 2147483520u), 12);  // r just below 1
    EXPECT_EQ(Random({10, 11, 12}, 0x80000000u), 12);  // outside the host's range
    EXPECT_EQ(Random({10, 11, 12}, 0xFFFFFFFFu), 12);  // r = 2.0
    EXPECT_EQ(Random({10, 11, 12}, 0xC0000000u), 12);  // r = 1.5
    EXPECT_EQ(Random({10, 11, 12}, 0x2AAAAAABu), 11);  // r just above 1/3
    EXPECT_EQ(Random({10, 11, 12}, 0x2AAAAAA0u), 10);  // r just below 1/3
    EXPECT_EQ(process.RandomIntegerCount(), 10u);      // one integer per pick

    // Every item is reachable and nothing outside the list is ever picked.
    std::vector<int> seen(5, 0);
    for (uint32_t i = 0; i < 2000; ++i)
    {
        const int16_t index = Random({0, 1, 2, 3, 4}, i * 1073741u + (i & 1 ? 0xF0000000u : 0u));
        ASSERT_GE(index, 0);
        ASSERT_LE(index, 4);
        ++seen[size_t(index)];
    }
    for (int count : seen)
        EXPECT_GT(count, 0);
}

TEST_F(ChoiceFixture, FixedKeptAndEmptyChoicesTakeNoRandomInteger)
{
    Fill(working, {0, 1, 2});
    EXPECT_EQ(ChooseIndex(working, 0, 9, 4, 0, &process), 3);   // clamped to fileCount - 1
    EXPECT_EQ(ChooseIndex(working, 0, 1, 4, 0, &process), 1);
    EXPECT_EQ(ChooseIndex(working, 0, -2, 4, 0, &process), -2);  // not raised to 0
    EXPECT_EQ(ChooseIndex(working, 2, 1, 4, 0, &process), 0);    // kept: the Init value
    EXPECT_EQ(ChooseIndex(working, 2, 1, 4, 2, &process), 2);
    EXPECT_EQ(ChooseIndex(working, -1, 1, 4, 5, &process), 5);
    working.count = 0;
    for (int16_t mode : {0, 1, 2})
        EXPECT_EQ(ChooseIndex(working, mode, 3, 4, 2, &process), 0) << mode;
    EXPECT_EQ(process.RandomIntegerCount(), 0u);
}

// Hits under one key: the last pair is fed back as the next choice's last
// indices, the way the selection memory does it.
TEST_F(ChoiceFixture, ConsecutiveHitsChangeAtLeastOneFile)
{
    auto play = [&](int hits, int& exciterRepeats, int& resonatorRepeats) {
        int16_t lastExciter = -1, lastResonator = -1, exciter = 0, resonator = 0;
        exciterRepeats = resonatorRepeats = 0;
        for (int hit = 0; hit < hits; ++hit)
        {
            RebuildWorkingList(working, exciters, 1, lastExciter, true);
            exciter = ChooseIndex(working, 1, 0, 8, exciter, &process);
            RebuildWorkingList(resonatorWorking, resonators, 1, lastResonator, exciters.count <= 1);
            resonator = ChooseIndex(resonatorWorking, 1, 0, 8, resonator, &process);
            if (hit > 0)
            {
                exciterRepeats += exciter == lastExciter;
                resonatorRepeats += resonator == lastResonator;
                EXPECT_FALSE(exciter == lastExciter && resonator == lastResonator) << hit;
            }
            lastExciter = exciter;
            lastResonator = resonator;
        }
    };
    int exciterRepeats = 0, resonatorRepeats = 0;

    // A single exciter: it always plays, and the resonator avoids repeating.
    Fill(exciters, {4});
    Fill(resonators, {0, 1, 2});
    play(200, exciterRepeats, resonatorRepeats);
    EXPECT_EQ(exciterRepeats, 199);
    EXPECT_EQ(resonatorRepeats, 0);

    // Both lists can change: the exciter never repeats, the resonator may.
    Fill(exciters, {0, 1, 2});
    play(200, exciterRepeats, resonatorRepeats);
    EXPECT_EQ(exciterRepeats, 0);
    EXPECT_GT(resonatorRepeats, 0);
}
