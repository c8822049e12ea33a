// Wideband render cost per section-sample, next to a plain direct-form biquad bank on the same sections.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "QoHostAllocator.h"
#include "QoVariationGenerator.h"
#include "WidebandSynthesis.h"

namespace
{
// Stable resonant sections spread over the band, as a body filter gives them.
std::vector<SectionCoefficients> BenchSections(size_t count)
{
    std::vector<SectionCoefficients> sections;
    for (size_t i = 0; i < count; ++i)
    {
        const float r = 0.9f + 0.09f * float(i % 7) / 7.0f;
        const float theta = 0.05f + 3.0f * float(i) / float(count);
        sections.push_back({0.3f, -0.2f, 0.05f, 1.0f, -2.0f * r * std::cos(theta), r * r});
    }
    return sections;
}

std::vector<float> Noise(size_t count)
{
    std::vector<float> signal(count);
    QoVariationGenerator random(22695477u);
    for (float& x : signal)
        x = float((random.Draw() >> 16) & 0x7FFF) / 16384.0f - 1.0f;
    return signal;
}

void SetCounters(benchmark::State& state, int64_t sections, int64_t frames)
{
    state.SetItemsProcessed(state.iterations() * sections * frames);
    // Seconds per section-sample, shown with an SI prefix (n = nanoseconds).
    state.counters["per_section_sample"] = benchmark::Counter(
        double(sections * frames), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The bank as the render loop drives it: steady gain (no ramp), weights from force and strike point.
void BM_WidebandRender(benchmark::State& state)
{
    const uint32_t count = uint32_t(state.range(0));
    const uint32_t frames = uint32_t(state.range(1));
    const std::vector<SectionCoefficients> coefficients = BenchSections(count);
    const std::vector<float> exciter = Noise(frames);
    std::vector<float> output(frames, 0.0f);
    QoHostAllocator heap;
    WidebandSynthesis bank;
    if (bank.Allocate(&heap, count) != QO_Success)
    {
        state.SkipWithError("allocation failed");
        return;
    }
    bank.SetSections(coefficients.data(), 0.5f);
    for (auto _ : state)
    {
        bank.Render(exciter.data(), frames, 0.7f, 0.3f, 1.0f, 1.0f, output.data());
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    bank.Free(&heap);
    SetCounters(state, count, frames);
}

// The same sections one sample at a time, each mixed into the output with its weight.
void BM_DirectFormBank(benchmark::State& state)
{
    const uint32_t count = uint32_t(state.range(0));
    const uint32_t frames = uint32_t(state.range(1));
    const std::vector<SectionCoefficients> coefficients = BenchSections(count);
    const std::vector<float> exciter = Noise(frames);
    std::vector<float> output(frames, 0.0f);
    std::vector<float> weights(count, 0.8f);
    std::vector<float> memory(4 * size_t(count), 0.0f);
    for (auto _ : state)
    {
        for (uint32_t j = 0; j < frames; ++j)
            output[j] += 0.5f * exciter[j];
        for (uint32_t i = 0; i < count; ++i)
        {
            const SectionCoefficients& c = coefficients[i];
            float x1 = memory[4 * i], x2 = memory[4 * i + 1], y1 = memory[4 * i + 2], y2 = memory[4 * i + 3];
            const float w = weights[i];
            for (uint32_t j = 0; j < frames; ++j)
            {
                const float x = exciter[j];
                const float y = c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
                x2 = x1;
                x1 = x;
                y2 = y1;
                y1 = y;
                output[j] += w * y;
            }
            memory[4 * i] = x1;
            memory[4 * i + 1] = x2;
            memory[4 * i + 2] = y1;
            memory[4 * i + 3] = y2;
        }
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    SetCounters(state, count, frames);
}
}  // namespace

BENCHMARK(BM_WidebandRender)->ArgNames({"sections", "frames"})->ArgsProduct({{1, 8, 32, 64}, {64, 512, 4096}});
BENCHMARK(BM_DirectFormBank)->ArgNames({"sections", "frames"})->ArgsProduct({{1, 8, 32, 64}, {64, 512, 4096}});

BENCHMARK_MAIN();
