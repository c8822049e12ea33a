// Candidate lists at the largest file counts: the cost of a FileCount update (time, allocator requests) and of
// hit starts that choose from working lists of up to 32768 files.
#include <benchmark/benchmark.h>

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BonkelFile.h"
#include "QO/SoundEngine/Common/IQoParameterSet.h"
#include "QO/SoundEngine/Common/IQoSourcePlugin.h"
#include "QO/SoundEngine/Common/QoAudioBuffer.h"
#include "QO/SoundEngine/Common/QoAudioFormat.h"
#include "QO/SoundEngine/Plugins/QoBonkelWireFormat.h"
#include "QoHostAllocator.h"
#include "QoHostGlobalContext.h"
#include "QoHostSourceContext.h"
#include "QoPluginLibrary.h"
#include "QoRecordingAllocator.h"

#ifndef QOBONKEL_PLUGIN_PATH
#define QOBONKEL_PLUGIN_PATH "libQoBonkel.so"
#endif

namespace
{
const QoPluginRegistration* Node(std::string& error)
{
    static QoPluginLibrary library;
    static const QoPluginRegistration* node =
        library.Open(QOBONKEL_PLUGIN_PATH) ? library.Find(2, 0, 184) : nullptr;
    if (node == nullptr)
        error = library.Error();
    return node;
}

// A parameter object with every mask bit set for both roles and no files yet.
IQoParameterSet* FullMaskParams(const QoPluginRegistration* node, IQoPluginMemAlloc* heap)
{
    IQoParameterSet* params = node->createParams(heap);
    params->Init(heap, nullptr, 0);
    const uint64_t all = ~0ull;
    params->SetParameter(kParamExciterFileMask, &all, 8);
    params->SetParameter(kParamResonatorFileMask, &all, 8);
    return params;
}

// A short resonant file: two sections, four modes, 0.01 s (shorter than the
// loop interval, so a hit starts every interval).
std::vector<uint8_t> SmallFile()
{
    bonkel::BonkelFile f;
    f.sampleRate = 48000.0f;
    f.directGain = 0.1f;
    f.endTime = 480;
    const std::complex<float> p = std::polar(0.99f, 0.3f);
    f.poles = {p, std::conj(p)};
    f.residues = {{0.02f, -0.01f}, {0.02f, 0.01f}};
    f.excitation.assign(240, 0.0f);
    f.excitation[0] = 1.0f;
    for (int j = 0; j < 4; ++j)
    {
        bonkel::Mode m;
        m.baseFrequency = 300.0f * float(j + 1);
        m.breakpoints = {{50, 0.1f}, {300, 0.05f}};
        f.modes.push_back(m);
    }
    return bonkel::Encode(f);
}
}  // namespace

// SetParameter(FileCount, n) on lists that have never held storage: the
// first rebuild after the masks, every bit set. Arg 64 is the baseline (the
// largest list one mask bit per file allows); from 32768 on the walk stops at
// the first index a voice cannot load, so 0x7FFFFFFF costs what 32768 costs.
static void BM_FileCountFirstRebuild(benchmark::State& state)
{
    std::string error;
    const QoPluginRegistration* node = Node(error);
    if (node == nullptr)
    {
        state.SkipWithError(error.c_str());
        return;
    }
    const int32_t count = int32_t(state.range(0));
    size_t requests = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        QoRecordingAllocator heap;
        IQoParameterSet* params = FullMaskParams(node, &heap);
        const size_t before = heap.RequestCount();
        state.ResumeTiming();
        params->SetParameter(kParamFileCount, &count, 4);
        state.PauseTiming();
        requests = heap.RequestCount() - before;
        params->Term(&heap);
        state.ResumeTiming();
    }
    state.counters["requests"] = double(requests);
}
BENCHMARK(BM_FileCountFirstRebuild)->Arg(64)->Arg(32768)->Arg(0x7FFFFFFF)->Unit(benchmark::kMicrosecond);

// The same update again on lists that already hold the storage: no requests.
static void BM_FileCountRebuildKeptStorage(benchmark::State& state)
{
    std::string error;
    const QoPluginRegistration* node = Node(error);
    if (node == nullptr)
    {
        state.SkipWithError(error.c_str());
        return;
    }
    QoRecordingAllocator heap;
    IQoParameterSet* params = FullMaskParams(node, &heap);
    const int32_t count = int32_t(state.range(0));
    params->SetParameter(kParamFileCount, &count, 4);
    const size_t before = heap.RequestCount();
    for (auto _ : state)
        params->SetParameter(kParamFileCount, &count, 4);
    state.counters["requests_per_update"] =
        double(heap.RequestCount() - before) / double(state.iterations() > 0 ? state.iterations() : 1);
    params->Term(&heap);
}
BENCHMARK(BM_FileCountRebuildKeptStorage)->Arg(64)->Arg(32768)->Arg(0x7FFFFFFF)->Unit(benchmark::kMicrosecond);

// One voice on a sound of `files` files (every mask bit set, every index
// served the same small file), playing a hit every 0.02 s in buffers of 256
// frames: the time per hit, everything of the hit included (choice from the
// working lists of `files` entries, both loads, the render of the hit's
// frames). Arg 2 is the baseline; 32768 is the largest working list.
static void BM_HitStartWithWorkingListOf(benchmark::State& state)
{
    std::string error;
    const QoPluginRegistration* node = Node(error);
    if (node == nullptr)
    {
        state.SkipWithError(error.c_str());
        return;
    }
    static QoHostAllocator heap;  // outlives the selection memory taken from it
    const int32_t files = int32_t(state.range(0));
    QoHostGlobalContext process(7);
    QoHostSourceContext context(&process);
    const auto shared = std::make_shared<const std::vector<uint8_t>>(SmallFile());
    for (int32_t i = 0; i < files; ++i)
        context.SetMedia(i, shared);
    context.SetLoopCount(0);
    IQoParameterSet* params = FullMaskParams(node, &heap);
    params->SetParameter(kParamFileCount, &files, 4);
    const float interval = 0.02f;
    params->SetParameter(kParamLoopInterval, &interval, 4);
    IQoSourcePlugin* voice = node->createInstance(&heap);
    QoAudioFormat format{0, 1};
    if (voice->Init(&heap, &context, params, format) != QO_Success)
    {
        state.SkipWithError("Init failed");
        return;
    }
    std::vector<float> samples(256);
    size_t calls = 0;
    const size_t mediaBefore = context.MediaRequestCount();
    for (auto _ : state)
    {
        // 0.02 s is 960 frames: 15 buffers hold 4 hits.
        for (int i = 0; i < 15; ++i)
        {
            QoAudioBuffer buffer{samples.data(), nullptr, 0, 256, 0};
            voice->Execute(&buffer);
            benchmark::DoNotOptimize(samples.data());
        }
        calls += 15;
    }
    const double hits = double(calls) * 256.0 / 960.0;
    state.counters["seconds_per_hit"] =
        benchmark::Counter(hits, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["media_requests_per_hit"] = double(context.MediaRequestCount() - mediaBefore) / hits;
    voice->Term(&heap);
    params->Term(&heap);
}
BENCHMARK(BM_HitStartWithWorkingListOf)->Arg(2)->Arg(64)->Arg(32768)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
