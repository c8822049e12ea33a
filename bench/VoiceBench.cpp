// A whole voice through the shared object: real-time factor and voices per
// core for reference sounds.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "BonkelFile.h"
#include "QO/SoundEngine/Common/IQoParameterSet.h"
#include "QO/SoundEngine/Common/IQoSourcePlugin.h"
#include "QO/SoundEngine/Common/QoAudioBuffer.h"
#include "QO/SoundEngine/Common/QoAudioFormat.h"
#include "QoHostAllocator.h"
#include "QoHostGlobalContext.h"
#include "QoHostSourceContext.h"
#include "QoPluginLibrary.h"

#ifndef QOBONKEL_PLUGIN_PATH
#define QOBONKEL_PLUGIN_PATH "libQoBonkel.so"
#endif

namespace
{
// A metal-like reference: `modes` inharmonic modes, `sections` resonances.
bonkel::BonkelFile Reference(int modes, int sections)
{
    bonkel::BonkelFile f;
    f.sampleRate = 48000.0f;
    f.directGain = 0.2f;
    f.endTime = 96000;  // 2 s of modes
    for (int k = 0; k < sections; ++k)
    {
        const float angle = 0.05f + 2.8f * float(k) / float(sections);
        const std::complex<float> p = std::polar(0.995f, angle);
        f.poles.push_back(p);
        f.poles.push_back(std::conj(p));
        f.residues.push_back({0.02f, -0.01f});
        f.residues.push_back({0.02f, 0.01f});
    }
    f.excitation.resize(4800);
    uint32_t noise = 1;
    for (size_t i = 0; i < f.excitation.size(); ++i)
    {
        noise = noise * 1664525u + 1013904223u;
        f.excitation[i] = (float(noise >> 8) / 8388608.0f - 1.0f) * std::exp(-float(i) / 400.0f);
    }
    for (int j = 0; j < modes; ++j)
    {
        bonkel::Mode m;
        m.baseFrequency = 180.0f * std::pow(float(j + 1), 1.3f);
        m.initialPhase = 0.3f * float(j);
        for (uint32_t t = 0; t < 12; ++t)
            m.breakpoints.push_back({100 + t * 7000, 0.2f * std::exp(-float(t) * 0.4f) / float(j + 1)});
        f.modes.push_back(m);
    }
    return f;
}

void RenderVoice(benchmark::State& state, int modes, int sections, float coarseness)
{
    static QoPluginLibrary library;
    static const QoPluginRegistration* node =
        library.Open(QOBONKEL_PLUGIN_PATH) ? library.Find(2, 0, 184) : nullptr;
    if (node == nullptr)
    {
        state.SkipWithError(library.Error().c_str());
        return;
    }
    // Outlives every voice: the selection memory is taken from it once.
    static QoHostAllocator heap;
    QoHostGlobalContext process(7);
    QoHostSourceContext context(&process);
    context.SetMedia(0, bonkel::Encode(Reference(modes, sections)));
    context.SetLoopCount(0);

    // Weight 1, Force 1, the given coarseness, one file.
    uint8_t block[60] = {};
    const float one = 1.0f;
    const int32_t files = 1;
    const uint32_t all = 0xFFFFFFFFu, most = 0x7FFFFFFFu;
    std::memcpy(block + 0, &one, 4);
    std::memcpy(block + 4, &one, 4);
    std::memcpy(block + 16, &coarseness, 4);
    std::memcpy(block + 20, &files, 4);
    std::memcpy(block + 24, &all, 4);
    std::memcpy(block + 28, &most, 4);
    std::memcpy(block + 32, &all, 4);
    std::memcpy(block + 36, &most, 4);
    IQoParameterSet* params = node->createParams(&heap);
    params->Init(&heap, block, sizeof(block));
    IQoSourcePlugin* voice = node->createInstance(&heap);
    QoAudioFormat format{0, 1};
    if (voice->Init(&heap, &context, params, format) != QO_Success)
    {
        state.SkipWithError("Init failed");
        return;
    }

    constexpr uint16_t kFrames = 512;
    constexpr size_t kCalls = 48000 * 10 / kFrames;  // 10 s of audio
    std::vector<float> samples(kFrames);
    for (auto _ : state)
    {
        for (size_t i = 0; i < kCalls; ++i)
        {
            QoAudioBuffer buffer{samples.data(), nullptr, 0, kFrames, 0};
            voice->Execute(&buffer);
            benchmark::DoNotOptimize(samples.data());
        }
    }
    const double audioSeconds = double(kCalls) * kFrames / 48000.0 * double(state.iterations());
    // Rate counters over CPU time: audio seconds per CPU second is the
    // real-time factor, which is also the voices one core sustains.
    state.counters["realtime_factor"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
    state.counters["voices_per_core"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
    voice->Term(&heap);
    params->Term(&heap);
}
}  // namespace

static void BM_Voice64Modes16Sections(benchmark::State& state)
{
    RenderVoice(state, 64, 16, 0.0f);
}
BENCHMARK(BM_Voice64Modes16Sections)->Unit(benchmark::kMillisecond);

static void BM_Voice127Modes16Sections(benchmark::State& state)
{
    RenderVoice(state, 127, 16, 0.0f);
}
BENCHMARK(BM_Voice127Modes16Sections)->Unit(benchmark::kMillisecond);

static void BM_Voice64Modes16SectionsCoarse(benchmark::State& state)
{
    RenderVoice(state, 64, 16, 1.0f);
}
BENCHMARK(BM_Voice64Modes16SectionsCoarse)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
