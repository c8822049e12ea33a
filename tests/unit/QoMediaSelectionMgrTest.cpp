// Selection memory: lookup and store, a bounded table grown only by Reserve, creation, teardown, threads.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "QoHostGlobalContext.h"
#include "QoMediaSelectionMgr.h"
#include "QoRecordingAllocator.h"

namespace
{
struct SelectionFixture : ::testing::Test
{
    QoRecordingAllocator heap;
    void TearDown() override
    {
        QoMediaSelectionMgr::Teardown(nullptr, 0, nullptr);
        EXPECT_EQ(heap.LiveBlockCount(), 0u);
        EXPECT_EQ(heap.BadFreeCount(), 0u);
    }
};
}  // namespace

TEST_F(SelectionFixture, NewManagerKnowsNothing)
{
    QoMediaSelectionMgr* m = QoMediaSelectionMgr::Acquire(&heap);
    ASSERT_NE(m, nullptr);
    const auto log = heap.Allocations();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].sourceName, "QoMediaSelectionMgr");
    EXPECT_EQ(log[0].line, 64);
    EXPECT_EQ(log[0].size, sizeof(QoMediaSelectionMgr));
    int16_t e = 5, r = 5;
    m->Lookup(3, e, r);
    EXPECT_EQ(e, -1);
    EXPECT_EQ(r, -1);
}

TEST_F(SelectionFixture, StoreOverwritesInPlace)
{
    QoMediaSelectionMgr* m = QoMediaSelectionMgr::Acquire(&heap);
    m->Store(7, 2, 3);
    m->Store(9, 1, 1);
    m->Store(7, 4, 0);
    EXPECT_EQ(m->entryCount, 2u);
    int16_t e, r;
    m->Lookup(7, e, r);
    EXPECT_EQ(e, 4);
    EXPECT_EQ(r, 0);
    m->Lookup(9, e, r);
    EXPECT_EQ(e, 1);
    EXPECT_EQ(r, 1);
    m->Store(11, -1, -7);  // negative indices are kept as given
    m->Lookup(11, e, r);
    EXPECT_EQ(e, -1);
    EXPECT_EQ(r, -7);
}

TEST_F(SelectionFixture, SecondAcquireReturnsSameManagerAndIgnoresAllocator)
{
    QoMediaSelectionMgr* first = QoMediaSelectionMgr::Acquire(&heap);
    QoRecordingAllocator other;
    EXPECT_EQ(QoMediaSelectionMgr::Acquire(&other), first);
    EXPECT_EQ(other.RequestCount(), 0u);
}

TEST_F(SelectionFixture, FailedCreationPublishesNothingAndIsRetried)
{
    heap.FailAll();
    EXPECT_EQ(QoMediaSelectionMgr::Acquire(&heap), nullptr);
    heap.ClearFailures();
    QoMediaSelectionMgr* m = QoMediaSelectionMgr::Acquire(&heap);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(heap.AllocationCount(), 2u);
}

TEST_F(SelectionFixture, LookupAndStoreNeverAllocateAndForgetOnlyWhenFull)
{
    // A host with a new key at every hit: without Reserve (no Init between
    // the hits) the table keeps its 64 places, asks the allocator nothing,
    // and always knows the key stored last.
    QoMediaSelectionMgr* m = QoMediaSelectionMgr::Acquire(&heap);
    const size_t requests = heap.RequestCount();
    const size_t bytes = heap.LiveBytes();
    size_t forgottenAtOnce = 0;
    for (uint32_t key = 0; key < 5000; ++key)
    {
        int16_t e, r;
        m->Lookup(key, e, r);
        m->Store(key, int16_t(key % 100), int16_t(key % 7));
        m->Lookup(key, e, r);
        forgottenAtOnce += e != int16_t(key % 100) || r != int16_t(key % 7);
    }
    EXPECT_EQ(forgottenAtOnce, 0u);
    EXPECT_EQ(heap.RequestCount(), requests);
    EXPECT_EQ(heap.LiveBytes(), bytes);
    EXPECT_LE(m->entryCount, kSelectionInitialSlots);
}

TEST_F(SelectionFixture, ReserveGrowsTheTableUpToItsBoundAndKeepsTheKeys)
{
    // One Reserve per new key, as one Init per key would do. Up to half the
    // largest table every key stays known (a few may share a crowded window
    // and replace each other); the memory never passes the bound.
    QoMediaSelectionMgr* m = QoMediaSelectionMgr::Acquire(&heap);
    const size_t base = heap.LiveBytes();
    constexpr uint32_t kKept = kSelectionMaxSlots / 2;
    for (uint32_t key = 0; key < kKept; ++key)
    {
        m->Reserve();
        m->Store(key * 3u + 1000u, int16_t(key % 30000), 1);
    }
    size_t known = 0;
    for (uint32_t key = 0; key < kKept; ++key)
    {
        int16_t e, r;
        m->Lookup(key * 3u + 1000u, e, r);
        known += e == int16_t(key % 30000) && r == 1;
    }
    EXPECT_GE(known, size_t(kKept) * 99 / 100) << "of " << kKept;
    EXPECT_EQ(m->slotCount, kSelectionMaxSlots);

    for (uint32_t key = 0; key < 4 * kSelectionMaxSlots; ++key)
    {
        m->Reserve();
        m->Store(0x80000000u + key, 2, 2);
    }
    EXPECT_EQ(m->slotCount, kSelectionMaxSlots);
    EXPECT_LE(heap.LiveBytes() - base, size_t(kSelectionMaxSlots) * sizeof(SelectionSlot));
    int16_t e, r;
    m->Lookup(0x80000000u + 4 * kSelectionMaxSlots - 1, e, r);
    EXPECT_EQ(e, 2);  // the key stored last is known
}

TEST_F(SelectionFixture, ReserveWithoutMemoryLeavesAWorkingTable)
{
    QoMediaSelectionMgr* m = QoMediaSelectionMgr::Acquire(&heap);
    for (uint32_t key = 0; key < 40; ++key)
        m->Store(key, 1, 1);
    heap.FailAll();
    m->Reserve();  // wants to grow: fails, nothing changes
    heap.ClearFailures();
    EXPECT_EQ(m->slotCount, kSelectionInitialSlots);
    m->Store(77, 5, 6);
    int16_t e, r;
    m->Lookup(77, e, r);
    EXPECT_EQ(e, 5);
    EXPECT_EQ(r, 6);
    m->Lookup(3, e, r);
    EXPECT_EQ(e, 1);
}

TEST_F(SelectionFixture, TeardownThenAcquireGivesNewEmptyManager)
{
    QoMediaSelectionMgr::Teardown(nullptr, 0, nullptr);  // no manager: nothing
    QoMediaSelectionMgr* m = QoMediaSelectionMgr::Acquire(&heap);
    m->Store(7, 1, 2);
    QoMediaSelectionMgr::Teardown(nullptr, 128, nullptr);
    EXPECT_EQ(heap.LiveBlockCount(), 0u);

    QoRecordingAllocator second;
    QoMediaSelectionMgr* fresh = QoMediaSelectionMgr::Acquire(&second);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(second.AllocationCount(), 1u);
    int16_t e, r;
    fresh->Lookup(7, e, r);
    EXPECT_EQ(e, -1);
    QoMediaSelectionMgr::Teardown(nullptr, 0, nullptr);
    EXPECT_EQ(second.LiveBlockCount(), 0u);
}

TEST_F(SelectionFixture, RegisterTeardownOnlyForReasonOne)
{
    for (uint32_t reason : {0u, 2u, 7u})
    {
        QoHostGlobalContext host;
        QoMediaSelectionMgr::RegisterTeardown(&host, reason);
        EXPECT_TRUE(host.Registrations().empty()) << reason;
    }
    QoHostGlobalContext host;
    QoMediaSelectionMgr::RegisterTeardown(&host, 1);
    const auto regs = host.Registrations();
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0].typeCode, 2u);
    EXPECT_EQ(regs[0].companyId, 0u);
    EXPECT_EQ(regs[0].pluginId, 184u);
    EXPECT_EQ(regs[0].location, 128u);
    EXPECT_EQ(regs[0].cookie, nullptr);

    // The registered callback frees the manager.
    QoMediaSelectionMgr::Acquire(&heap);
    host.RunProcessCallbacks(128);
    EXPECT_EQ(heap.LiveBlockCount(), 0u);
}

TEST_F(SelectionFixture, ConcurrentVoicesCreateOneManagerAndSeeWholePairs)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 4000;
    constexpr uint32_t kKeys = 5;
    std::atomic<int> ready{0};
    std::atomic<bool> torn{false};
    std::vector<QoMediaSelectionMgr*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads)
            {
            }
            QoMediaSelectionMgr* m = QoMediaSelectionMgr::Acquire(&heap);
            seen[t] = m;
            for (int i = 0; i < kRounds; ++i)
            {
                const uint32_t key = uint32_t(i) % kKeys;
                // Every writer stores a pair whose halves agree, so a torn
                // read shows as a pair that does not.
                const int16_t v = int16_t((t * kRounds + i) % 30000);
                m->Store(key, v, int16_t(-v));
                int16_t e, r;
                m->Lookup(key, e, r);
                if (e != -r)
                    torn = true;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_FALSE(torn.load());
    EXPECT_EQ(std::set<QoMediaSelectionMgr*>(seen.begin(), seen.end()).size(), 1u);
    // One manager: no creation was duplicated.
    size_t managers = 0;
    for (const auto& r : heap.Allocations())
        managers += r.sourceName == "QoMediaSelectionMgr";
    EXPECT_EQ(managers, 1u);
    EXPECT_EQ(seen[0]->entryCount, kKeys);
}

TEST_F(SelectionFixture, GrowthWhileOtherVoicesLookUpAndStoreKeepsEveryPairWhole)
{
    // Voices starting (Reserve, then a store under a new key) on some
    // threads while playing voices look up and store known keys on others:
    // no pair is torn, the known keys survive every doubling, and each new
    // key is found right after its store.
    QoMediaSelectionMgr* m = QoMediaSelectionMgr::Acquire(&heap);
    constexpr uint32_t kKnown = 8;
    for (uint32_t key = 0; key < kKnown; ++key)
        m->Store(key, int16_t(key), int16_t(-int32_t(key)));
    std::atomic<bool> torn{false};
    std::atomic<int> lostKnown{0};
    std::atomic<int> lostNew{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < 1500; ++i)
            {
                const uint32_t key = 1000u + uint32_t(t) * 100000u + i;
                m->Reserve();
                m->Store(key, int16_t(i % 20000), int16_t(-int32_t(i % 20000)));
                int16_t e, r;
                m->Lookup(key, e, r);
                lostNew += e != int16_t(i % 20000);
                torn = torn || e != -r;
            }
        });
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i)
            {
                const uint32_t key = uint32_t(i) % kKnown;
                int16_t e, r;
                m->Lookup(key, e, r);
                lostKnown += e == -1 && r == -1;
                torn = torn || e != -r;
                m->Store(key, e, r);
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_FALSE(torn.load());
    EXPECT_EQ(lostKnown.load(), 0);
    EXPECT_EQ(lostNew.load(), 0);
    EXPECT_GE(m->slotCount, 8192u);
}
