// Mode bank render cost per mode-sample: 16, 64 and 127 modes, 512-frame buffers, fast and modulated paths.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "NarrowbandSynthesis.h"
#include "QoHostAllocator.h"

namespace
{
// Times the mode bank alone, on made-up modes. BenchBank allocates and fills the bank and starts a
// hit; Run then renders buffer after buffer, starting a new hit long before the envelopes reach
// kEnd. The two benchmarks differ in coarseness and depth: both are zero for the fast path and
// nonzero for the modulated one.
constexpr uint32_t kFrames = 512;
constexpr uint32_t kEnd = 1u << 22;

// A bank of `count` modes spread over the spectrum with a few envelope
// corners, started as a hit would start it.
struct BenchBank
{
    QoHostAllocator heap;
    NarrowbandSynthesis bank;
    DerivedValues values = kDefaultDerivedValues;

    explicit BenchBank(int count, float coarseness)
    {
        values.coarseness = coarseness;
        // The count is passed as int8_t, so 127 is the largest that fits. A failed allocation is
        // left for Run to report.
        if (bank.Allocate(&heap, int8_t(count)) != QO_Success)
            return;
        bank.modeCount = uint32_t(count);
        const uint32_t corners[4][2] = {{0, 0}, {400, 0}, {20000, 0}, {200000, 0}};
        const float gains[4] = {0.2f, 1.0f, 0.5f, 0.1f};
        uint8_t packed[32];
        for (int j = 0; j < 4; ++j)
        {
            // A packed record is 8 bytes, a 32-bit position and then a float gain, so the four
            // fill `packed` exactly.
            std::memcpy(packed + 8 * j, &corners[j][0], 4);
            std::memcpy(packed + 8 * j + 4, &gains[j], 4);
        }
        for (int i = 0; i < count; ++i)
        {
            // At 127 modes the top frequency is 60 + 150 * 126 = 18960, still under half of 48000.
            bank.modes[i].Load(48000, 60.0f + 150.0f * float(i), 0.1f * float(i), 0.0f);
            bank.modes[i].SetBreakpoints(4, kEnd, packed);
        }
        Restart();
    }

    ~BenchBank() { bank.Free(&heap); }

    void Restart()
    {
        bank.Retune(0.0f);
        bank.StartHit(values);
    }

    void Run(benchmark::State& state, float depth)
    {
        if (bank.modes == nullptr)
        {
            state.SkipWithError("allocation failed");
            return;
        }
        std::vector<float> out(kFrames + 1, 0.0f);
        for (auto _ : state)
        {
            // The host buffer plus an offset, as the render loop passes it.
            bank.Render(NarrowbandControls{1.0f, 0.3f, depth, 0.3f, 1.0f, 1.0f, 1.0f}, kFrames, out.data() + 1);
            benchmark::DoNotOptimize(out.data());
            if (bank.modes[0].envelopePosition > float(kEnd / 2))
                Restart();  // a new hit, rarely
        }
        state.SetItemsProcessed(int64_t(state.iterations()) * kFrames * int64_t(bank.modeCount));
        state.counters["ns_per_mode_sample"] = benchmark::Counter(
            double(state.iterations()) * kFrames * double(bank.modeCount),
            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }
};
}  // namespace

static void BM_NarrowbandRenderFast(benchmark::State& state)
{
    BenchBank b(int(state.range(0)), 0.0f);
    b.Run(state, 0.0f);
}
BENCHMARK(BM_NarrowbandRenderFast)->Arg(16)->Arg(64)->Arg(127);

static void BM_NarrowbandRenderModulated(benchmark::State& state)
{
    BenchBank b(int(state.range(0)), 0.5f);
    b.Run(state, 0.5f * kFullCoarsenessDepth);
}
BENCHMARK(BM_NarrowbandRenderModulated)->Arg(16)->Arg(64)->Arg(127);

BENCHMARK_MAIN();
