// Growable array appends and selection-memory lookups and stores.
#include <benchmark/benchmark.h>

#include "QO/SoundEngine/Common/PluginArray.h"
#include "QoHostAllocator.h"
#include "QoMediaSelectionMgr.h"

// Times two building blocks, each on its own host heap: an array grown from empty by single
// appends, and a lookup then a store on keys the selection memory already holds.
static void BM_PluginArrayAppend(benchmark::State& state)
{
    QoHostAllocator heap;
    const int n = int(state.range(0));
    for (auto _ : state)
    {
        PluginArray<int32_t> array;
        array.allocator = &heap;
        for (int i = 0; i < n; ++i)
            array.Append(i);
        benchmark::DoNotOptimize(array.items);
        // Released inside the timed loop, so each pass pays for growth from empty.
        array.Release();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PluginArrayAppend)->Arg(16)->Arg(64)->Arg(1024);

static void BM_SelectionLookupStore(benchmark::State& state)
{
    QoHostAllocator heap;
    QoMediaSelectionMgr* m = QoMediaSelectionMgr::Acquire(&heap);
    const uint32_t keys = uint32_t(state.range(0));
    for (uint32_t k = 0; k < keys; ++k)
        m->Store(k, 0, 0);
    uint32_t i = 0;
    for (auto _ : state)
    {
        // The odd multiplier scatters the order: with 256 keys it gives 0, 177, 98.
        const uint32_t key = (i++ * 2654435761u) % keys;
        int16_t e, r;
        m->Lookup(key, e, r);
        m->Store(key, int16_t(e + 1), r);
        benchmark::DoNotOptimize(e);
    }
    // Must run before `heap`, which the manager was acquired from, goes out of scope.
    QoMediaSelectionMgr::Teardown(nullptr, 0, nullptr);
}
BENCHMARK(BM_SelectionLookupStore)->Arg(1)->Arg(16)->Arg(256);

BENCHMARK_MAIN();
