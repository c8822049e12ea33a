// The budget the jobs of `bonkel analyze -j` share: however the threads are
// scheduled, the jobs running at once never cost more than the limit, and a
// job costing more than the whole limit runs alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "SampleBudget.h"

TEST(SampleBudget, JobsRunningAtOnceStayWithinTheLimit)
{
    bonkel::SampleBudget budget(100);
    // Twelve jobs of 40 and two of 500 on eight threads.
    std::vector<uint64_t> costs(12, 40);
    costs.insert(costs.begin() + 5, 500);
    costs.push_back(500);
    std::atomic<size_t> next{0};
    std::atomic<uint64_t> inUse{0};
    std::atomic<int> running{0};
    std::atomic<uint64_t> mostInUse{0};
    std::atomic<int> bigBesideOthers{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (size_t i = next++; i < costs.size(); i = next++)
            {
                budget.Acquire(costs[i]);
                const uint64_t now = inUse += costs[i];
                const int together = ++running;
                uint64_t seen = mostInUse;
                while (now > seen && !mostInUse.compare_exchange_weak(seen, now))
                {
                }
                if (costs[i] > 100 && together != 1)
                    ++bigBesideOthers;
                std::this_thread::yield();
                --running;
                inUse -= costs[i];
                budget.Release(costs[i]);
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(next.load(), costs.size() + 8);  // every job ran
    EXPECT_EQ(bigBesideOthers.load(), 0);
    // Two jobs of 40 fit at once, three do not; a job of 500 only alone.
    EXPECT_TRUE(mostInUse.load() <= 100 || mostInUse.load() == 500) << mostInUse.load();
}
