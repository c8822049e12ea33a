// Selection memory under many keys: lookup and store cost, worst-case probes in a full table, its size.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "QoHostAllocator.h"
#include "QoMediaSelectionMgr.h"
#include "QoRecordingAllocator.h"

namespace
{
// A memory that has seen `keys` distinct keys, one Init (Reserve) per key as
// a host with a new key per voice would cause.
QoMediaSelectionMgr* Filled(IQoPluginMemAlloc& heap, uint32_t keys)
{
    QoMediaSelectionMgr* m = QoMediaSelectionMgr::Acquire(&heap);
    for (uint32_t k = 0; k < keys; ++k)
    {
        m->Reserve();
        m->Store(k * 7919u, int16_t(k % 64), int16_t(k % 63));
    }
    return m;
}
}  // namespace

// A hit start's pair of calls on a key the memory knows, against the number
// of keys seen. Arg 1 is the baseline; with a linear walk the cost grew with
// the keys, here it must stay flat (at and beyond the largest table too).
static void BM_SelectionHitStartKnownKey(benchmark::State& state)
{
    QoHostAllocator heap;
    const uint32_t keys = uint32_t(state.range(0));
    QoMediaSelectionMgr* m = Filled(heap, keys);
    uint32_t i = 0;
    for (auto _ : state)
    {
        const uint32_t key = ((i++ * 2654435761u) % keys) * 7919u;
        int16_t e, r;
        m->Lookup(key, e, r);
        m->Store(key, int16_t(e + 1), r);
        benchmark::DoNotOptimize(e);
    }
    state.counters["slots"] = double(m->slotCount);
    QoMediaSelectionMgr::Teardown(nullptr, 0, nullptr);
}
BENCHMARK(BM_SelectionHitStartKnownKey)->Arg(1)->Arg(64)->Arg(4096)->Arg(16384)->Arg(334746);

// The worst case: a key never seen, in a table filled far past its largest
// size, so that every probe window is full and a lookup looks at all of its
// places before the store replaces one.
static void BM_SelectionHitStartNewKeyInFullTable(benchmark::State& state)
{
    QoHostAllocator heap;
    QoMediaSelectionMgr* m = Filled(heap, uint32_t(state.range(0)));
    uint32_t key = 0x9E000000u;
    for (auto _ : state)
    {
        int16_t e, r;
        m->Lookup(key, e, r);
        m->Store(key, 1, 1);
        ++key;
        benchmark::DoNotOptimize(e);
    }
    state.counters["slots"] = double(m->slotCount);
    QoMediaSelectionMgr::Teardown(nullptr, 0, nullptr);
}
BENCHMARK(BM_SelectionHitStartNewKeyInFullTable)->Arg(1)->Arg(334746);

// The memory the table holds after `keys` distinct keys: the bytes live on
// the allocator beyond the manager's own block. Bounded by 16384 places.
static void BM_SelectionMemoryBytes(benchmark::State& state)
{
    const uint32_t keys = uint32_t(state.range(0));
    double bytes = 0.0;
    for (auto _ : state)
    {
        QoRecordingAllocator heap;
        benchmark::DoNotOptimize(Filled(heap, keys));
        bytes = double(heap.LiveBytes());
        QoMediaSelectionMgr::Teardown(nullptr, 0, nullptr);
    }
    state.counters["bytes"] = bytes;
    state.counters["manager_bytes"] = double(sizeof(QoMediaSelectionMgr));
}
BENCHMARK(BM_SelectionMemoryBytes)->Arg(1)->Arg(64)->Arg(16384)->Arg(334746)->Iterations(1);

BENCHMARK_MAIN();
