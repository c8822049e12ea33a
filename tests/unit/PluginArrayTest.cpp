// Growable array: growth sizes and tags, failures, copies, mask walks.
#include <gtest/gtest.h>

#include <vector>

#include "QO/SoundEngine/Common/PluginArray.h"
#include "QoRecordingAllocator.h"

namespace
{
using Kind = QoRecordingAllocator::Kind;

// Copies the contents only, so capacity and storage need checks of their own. An array without
// storage has null items and a count of 0, which gives an empty range.
std::vector<int32_t> Items(const PluginArray<int32_t>& a)
{
    return std::vector<int32_t>(a.items, a.items + a.count);
}

// One array on a recording heap. TearDown demands that all blocks are back, so a test that adds
// local arrays with storage on the same heap has to release them itself.
struct ArrayFixture : ::testing::Test
{
    QoRecordingAllocator heap;
    PluginArray<int32_t> array;
    // Growth requests go through this pointer, so it is set before the test body can append.
    void SetUp() override { array.allocator = &heap; }
    void TearDown() override
    {
        // Released before the checks, since storage still held here would count as a live block.
        array.Release();
        EXPECT_EQ(heap.LiveBlockCount(), 0u);
        EXPECT_EQ(heap.BadFreeCount(), 0u);
    }
};
}  // namespace

TEST_F(ArrayFixture, SixAppendsGrowOneTwoFiveTwelveWithTags)
{
    // Storage grows only when count reaches capacity: at 0, 1, 2 and 5 items, giving capacities 1,
    // 2, 5 and 12.
    for (int32_t i = 0; i < 6; ++i)
        ASSERT_TRUE(array.Append(i * 10));
    EXPECT_EQ(array.count, 6u);
    EXPECT_EQ(array.capacity, 12u);
    EXPECT_EQ(Items(array), (std::vector<int32_t>{0, 10, 20, 30, 40, 50}));

    const auto log = heap.Allocations();
    ASSERT_EQ(log.size(), 4u);
    // Sizes are in bytes, capacity times the 4 of an int32_t: 12 items make 48. The first request
    // carries tag 204, and each later one resizes that block under 205.
    const struct { Kind kind; uint32_t size; int32_t line; } expected[] = {
        {Kind::Allocate, 4, 204}, {Kind::Reallocate, 8, 205}, {Kind::Reallocate, 20, 205}, {Kind::Reallocate, 48, 205}};
    for (size_t i = 0; i < log.size(); ++i)
    {
        EXPECT_EQ(log[i].kind, expected[i].kind) << i;
        EXPECT_EQ(log[i].size, expected[i].size) << i;
        EXPECT_EQ(log[i].line, expected[i].line) << i;
        EXPECT_EQ(log[i].sourceName, "IQoPluginMemAlloc") << i;
    }
}

TEST_F(ArrayFixture, GrowthRuleContinues)
{
    std::vector<uint32_t> capacities;
    for (int i = 0; i < 7; ++i)
    {
        // Grow is called directly, with no item added, to follow the rule further than appends
        // would. After the first step each capacity is the last times 2.5, cut to an integer: 5
        // gives 12.5, so 12, and 75 gives 187.
        ASSERT_TRUE(array.Grow());
        capacities.push_back(array.capacity);
    }
    EXPECT_EQ(capacities, (std::vector<uint32_t>{1, 2, 5, 12, 30, 75, 187}));
}

TEST_F(ArrayFixture, FailedGrowthLeavesArrayUnchanged)
{
    ASSERT_TRUE(array.Append(1));
    ASSERT_TRUE(array.Append(2));
    // Two items fill capacity 2, so the third append must grow. The address is kept to show that
    // the old block stays in use when the request is refused.
    int32_t* before = array.items;
    heap.FailAll();
    EXPECT_FALSE(array.Append(3));
    EXPECT_EQ(array.items, before);
    EXPECT_EQ(array.count, 2u);
    EXPECT_EQ(array.capacity, 2u);
    EXPECT_EQ(Items(array), (std::vector<int32_t>{1, 2}));

    // The same failure on the very first request: nothing exists to fall back on, so the array
    // must remain without storage.
    PluginArray<int32_t> empty;
    empty.allocator = &heap;
    EXPECT_FALSE(empty.Append(7));
    EXPECT_EQ(empty.items, nullptr);
    EXPECT_EQ(empty.capacity, 0u);
}

TEST_F(ArrayFixture, CopyFromTakesExactSizeOrReusesStorage)
{
    PluginArray<int32_t> source;
    source.allocator = &heap;
    for (int32_t v : {4, 5, 6})
        source.Append(v);  // capacity 5

    heap.ClearLog();
    array.CopyFrom(source);
    ASSERT_EQ(heap.Allocations().size(), 1u);
    // Three items of 4 bytes. The copy is sized by the source's count, not by its capacity of 5,
    // which would be 20 bytes.
    EXPECT_EQ(heap.Allocations()[0].size, 12u);
    EXPECT_EQ(heap.Allocations()[0].line, 204);
    EXPECT_EQ(array.capacity, 3u);
    EXPECT_EQ(Items(array), (std::vector<int32_t>{4, 5, 6}));

    // Into a capacity of 5: no request at all.
    PluginArray<int32_t> roomy;
    roomy.allocator = &heap;
    for (int i = 0; i < 5; ++i)
        roomy.Append(0);
    heap.ClearLog();
    roomy.CopyFrom(source);
    EXPECT_TRUE(heap.Log().empty());
    EXPECT_EQ(roomy.capacity, 5u);
    EXPECT_EQ(Items(roomy), (std::vector<int32_t>{4, 5, 6}));

    // Growing storage that exists reallocates to exactly n (line 205).
    PluginArray<int32_t> small;
    small.allocator = &heap;
    // One item gives capacity 1, too small for the three to come.
    small.Append(9);
    heap.ClearLog();
    small.CopyFrom(source);
    ASSERT_EQ(heap.Allocations().size(), 1u);
    EXPECT_EQ(heap.Allocations()[0].kind, Kind::Reallocate);
    EXPECT_EQ(heap.Allocations()[0].line, 205);
    EXPECT_EQ(small.capacity, 3u);

    // An empty source asks for nothing.
    PluginArray<int32_t> none, target;
    none.allocator = target.allocator = &heap;
    heap.ClearLog();
    target.CopyFrom(none);
    EXPECT_TRUE(heap.Log().empty());
    EXPECT_EQ(target.items, nullptr);

    // TearDown releases only the fixture's array.
    source.Release();
    roomy.Release();
    small.Release();
}

TEST_F(ArrayFixture, FailedCopyLeavesArrayEmptyWithOldStorage)
{
    PluginArray<int32_t> source;
    source.allocator = &heap;
    for (int32_t v : {1, 2, 3})
        source.Append(v);
    // Capacity 1 cannot hold three items, so the copy has to ask for memory. Unlike a failed
    // Append, a failed copy loses the old item 42, while the block stays for later use.
    array.Append(42);
    int32_t* old = array.items;
    heap.FailAll();
    array.CopyFrom(source);
    EXPECT_EQ(array.count, 0u);
    EXPECT_EQ(array.capacity, 1u);
    EXPECT_EQ(array.items, old);
    heap.ClearFailures();
    source.Release();
}

TEST_F(ArrayFixture, RemoveAtClosesTheGap)
{
    for (int32_t v : {0, 1, 2, 3})
        array.Append(v);
    array.RemoveAt(1);
    EXPECT_EQ(Items(array), (std::vector<int32_t>{0, 2, 3}));
    // After the first removal index 2 is the last item, so nothing has to move up.
    array.RemoveAt(2);
    EXPECT_EQ(Items(array), (std::vector<int32_t>{0, 2}));
    array.RemoveAt(5);  // out of range: nothing
    EXPECT_EQ(Items(array), (std::vector<int32_t>{0, 2}));
}

TEST_F(ArrayFixture, ReleaseReturnsStorageOnce)
{
    array.Append(1);
    array.Release();
    EXPECT_EQ(array.items, nullptr);
    EXPECT_EQ(array.count, 0u);
    EXPECT_EQ(array.capacity, 0u);
    array.Release();  // nothing left to return
    EXPECT_EQ(heap.BadFreeCount(), 0u);
}

TEST_F(ArrayFixture, FillFromMaskCases)
{
    // Bit i of low selects index i and bit i of high selects index 32 + i, with n as the exclusive
    // end. For 0x16, binary 10110, the result is 1, 2 and 4. A zero or negative n selects nothing.
    const struct
    {
        uint32_t low, high;
        int32_t n;
        std::vector<int32_t> expected;
    } cases[] = {
        {0x80000001u, 0x00000001u, 40, {0, 31, 32}},
        {0x21u, 0, 70, {0, 5, 64, 69}},  // indices from 64 reuse bits from 0
        {0x16u, 0, 5, {1, 2, 4}},
        {0xFFFFFFFFu, 0x7FFFFFFFu, 64, {}},  // filled below: 0..62
        {0, 0, 200, {}},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0, {}},
        {0xFFFFFFFFu, 0xFFFFFFFFu, -3, {}},
    };
    for (const auto& c : cases)
    {
        std::vector<int32_t> expected = c.expected;
        // High word 0x7FFFFFFF lacks its top bit, so index 63 is left out although n is 64.
        if (c.low == 0xFFFFFFFFu && c.high == 0x7FFFFFFFu)
            for (int32_t i = 0; i < 63; ++i)
                expected.push_back(i);
        // The array is not released between cases, so each fill must first drop what the last one
        // left.
        FillFromMask(array, c.low, c.high, c.n);
        EXPECT_EQ(Items(array), expected) << std::hex << c.low << " " << c.high << std::dec << " n=" << c.n;
    }
}

TEST_F(ArrayFixture, FillFromMaskKeepsStorageAndSkipsFailedAppends)
{
    FillFromMask(array, 0xFFu, 0, 8);
    // Eight indices took the capacity to 12, enough for the four of the later fill.
    const uint32_t capacity = array.capacity;
    heap.ClearLog();
    FillFromMask(array, 0xFFu, 0, 0);
    EXPECT_EQ(array.count, 0u);
    EXPECT_EQ(array.capacity, capacity);
    FillFromMask(array, 0x0Fu, 0, 8);
    EXPECT_TRUE(heap.Log().empty());  // storage reused
    // Back to no storage, so that the next fill has to request capacities 1, 2 and 5 again.
    array.Release();

    // The third append needs the first growth past 2: fail just that one.
    heap.FailNth(heap.AllocationCount() + 2);
    FillFromMask(array, 0xFFu, 0, 5);
    // 0 and 1 fit (capacities 1, 2); 2 fails; 3 grows to 5 and fits; 4 fits.
    EXPECT_EQ(Items(array), (std::vector<int32_t>{0, 1, 3, 4}));
}
