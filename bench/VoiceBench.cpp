// A whole voice through the shared object at each lane width: voices per core, the worst Execute over many
// hits, memory per voice, and many voices round-robin.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BonkelFile.h"
#include "QO/SoundEngine/Common/IQoParameterSet.h"
#include "QO/SoundEngine/Common/IQoSourcePlugin.h"
#include "QO/SoundEngine/Common/QoAudioBuffer.h"
#include "QO/SoundEngine/Common/QoAudioFormat.h"
#include "QoBonkel.h"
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
constexpr double kRate = 48000.0;

// A metal-like reference: `modes` inharmonic modes sounding for `seconds`,
// `sections` resonances, an excitation of `exciterSeconds` at `exciterRate`.
bonkel::BonkelFile Reference(int modes, int sections, double seconds, double exciterSeconds = 0.1,
                             float exciterRate = 48000.0f)
{
    bonkel::BonkelFile f;
    f.sampleRate = exciterRate;
    f.directGain = 0.2f;
    f.endTime = uint32_t(seconds * exciterRate);
    for (int k = 0; k < sections; ++k)
    {
        const float angle = 0.05f + 2.8f * float(k) / float(sections);
        const std::complex<float> p = std::polar(0.995f, angle);
        f.poles.push_back(p);
        f.poles.push_back(std::conj(p));
        f.residues.push_back({0.02f, -0.01f});
        f.residues.push_back({0.02f, 0.01f});
    }
    f.excitation.resize(size_t(exciterSeconds * exciterRate));
    uint32_t noise = 1;
    for (size_t i = 0; i < f.excitation.size(); ++i)
    {
        noise = noise * 1664525u + 1013904223u;
        f.excitation[i] = (float(noise >> 8) / 8388608.0f - 1.0f) * std::exp(-float(i) / 4000.0f);
    }
    for (int j = 0; j < modes; ++j)
    {
        bonkel::Mode m;
        m.baseFrequency = 180.0f * std::pow(float(j + 1), 1.3f);
        m.initialPhase = 0.3f * float(j);
        const uint32_t corners = 12;
        for (uint32_t t = 0; t < corners; ++t)
            m.breakpoints.push_back({100 + 37 * uint32_t(j) + t * (f.endTime - 1000) / corners,
                                     0.2f * std::exp(-float(t) * 0.4f) / float(j + 1)});
        f.modes.push_back(m);
    }
    return f;
}

// The shared object under test: QOBONKEL_BENCH_PLUGIN names another build's
// (to measure two builds side by side), else this build's.
const char* PluginPath()
{
    const char* path = std::getenv("QOBONKEL_BENCH_PLUGIN");
    return path != nullptr && *path != 0 ? path : QOBONKEL_PLUGIN_PATH;
}

const QoPluginRegistration* Node(std::string& error)
{
    static QoPluginLibrary library;
    static const QoPluginRegistration* node = library.Open(PluginPath()) ? library.Find(2, 0, 184) : nullptr;
    if (node == nullptr)
        error = library.Error();
    return node;
}

std::vector<uint8_t> Block(float coarseness, float weightRandom = 0.0f, int32_t files = 1)
{
    std::vector<uint8_t> block(60, 0);
    const float one = 1.0f;
    const uint32_t all = 0xFFFFFFFFu, most = 0x7FFFFFFFu;
    std::memcpy(&block[0], &one, 4);
    std::memcpy(&block[4], &one, 4);
    std::memcpy(&block[16], &coarseness, 4);
    std::memcpy(&block[20], &files, 4);
    std::memcpy(&block[24], &all, 4);
    std::memcpy(&block[28], &most, 4);
    std::memcpy(&block[32], &all, 4);
    std::memcpy(&block[36], &most, 4);
    std::memcpy(&block[44], &weightRandom, 4);
    return block;
}

// The host context with a counter in place of the request log: a log that
// grows would time its own reallocations (a copy of half a million entries
// at times) inside the plug-in's Execute.
class CountingContext : public QoHostSourceContext
{
public:
    using QoHostSourceContext::QoHostSourceContext;

    void Keep(int32_t index, const std::vector<uint8_t>& bytes)
    {
        if (size_t(index) >= blocks_.size())
            blocks_.resize(size_t(index) + 1);
        blocks_[size_t(index)] = bytes;
    }
    size_t Requests() const { return requests_; }

    void GetMediaBlock(int32_t index, const uint8_t*& data, uint32_t& size) override
    {
        ++requests_;
        if (index < 0 || size_t(index) >= blocks_.size() || blocks_[size_t(index)].empty())
            return;
        data = blocks_[size_t(index)].data();
        size = uint32_t(blocks_[size_t(index)].size());
    }

private:
    std::vector<std::vector<uint8_t>> blocks_;
    size_t requests_ = 0;
};

// One voice of a sound on its own contexts.
struct Voice
{
    QoHostGlobalContext process{7};
    CountingContext context{&process};
    IQoParameterSet* params = nullptr;
    IQoSourcePlugin* plugin = nullptr;
    IQoPluginMemAlloc* heap = nullptr;

    bool Start(const QoPluginRegistration* node, IQoPluginMemAlloc* allocator, const std::vector<uint8_t>& media,
               const std::vector<uint8_t>& block)
    {
        return Start(node, allocator, std::vector<std::vector<uint8_t>>{media}, block);
    }

    // A sound of several files, file i at index i.
    bool Start(const QoPluginRegistration* node, IQoPluginMemAlloc* allocator,
               const std::vector<std::vector<uint8_t>>& files, const std::vector<uint8_t>& block)
    {
        heap = allocator;
        for (size_t i = 0; i < files.size(); ++i)
            context.Keep(int32_t(i), files[i]);
        context.SetLoopCount(0);
        params = node->createParams(heap);
        params->Init(heap, block.data(), uint32_t(block.size()));
        plugin = node->createInstance(heap);
        QoAudioFormat format{0, 1};
        return plugin->Init(heap, &context, params, format) == QO_Success;
    }

    void Execute(float* samples, uint16_t frames)
    {
        QoAudioBuffer buffer{samples, nullptr, 0, frames, 0};
        plugin->Execute(&buffer);
    }

    ~Voice()
    {
        if (plugin != nullptr)
            plugin->Term(heap);
        if (params != nullptr)
            params->Term(heap);
    }
};

// Outlives every voice: the selection memory is taken from it once.
QoHostAllocator& Heap()
{
    static QoHostAllocator heap;
    return heap;
}

// Voices per core: 10 s of one voice in buffers of `frames`, its excitation
// `exciterSeconds` long (0.1 s, or as long as the hit, 11 s, as analysis
// files hold it).
void RenderVoice(benchmark::State& state, int modes, int sections, uint16_t frames, float coarseness,
                 double exciterSeconds = 0.1)
{
    std::string error;
    const QoPluginRegistration* node = Node(error);
    if (node == nullptr)
    {
        state.SkipWithError(error.c_str());
        return;
    }
    Voice voice;
    if (!voice.Start(node, &Heap(), bonkel::Encode(Reference(modes, sections, 11.0, exciterSeconds)),
                     Block(coarseness)))
    {
        state.SkipWithError("Init failed");
        return;
    }
    const size_t calls = size_t(10.0 * kRate) / frames;
    std::vector<float> samples(frames);
    for (auto _ : state)
    {
        for (size_t i = 0; i < calls; ++i)
        {
            voice.Execute(samples.data(), frames);
            benchmark::DoNotOptimize(samples.data());
        }
    }
    const double audioSeconds = double(calls) * frames / kRate * double(state.iterations());
    // Audio seconds per CPU second: the real-time factor, which is also the
    // voices one core sustains.
    state.counters["voices_per_core"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
    const double modeSamples = double(calls) * frames * modes * double(state.iterations());
    state.counters["ns_per_mode_sample"] =
        benchmark::Counter(modeSamples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

#define VOICE_CASE(modes, sections, frames)                                                                 \
    void BM_Voice_##modes##_##sections##_##frames(benchmark::State& s) { RenderVoice(s, modes, sections, frames, 0.0f); } \
    void BM_VoiceCoarse_##modes##_##sections##_##frames(benchmark::State& s)                               \
    {                                                                                                       \
        RenderVoice(s, modes, sections, frames, 1.0f);                                                      \
    }                                                                                                       \
    BENCHMARK(BM_Voice_##modes##_##sections##_##frames)->Unit(benchmark::kMillisecond);                     \
    BENCHMARK(BM_VoiceCoarse_##modes##_##sections##_##frames)->Unit(benchmark::kMillisecond);

VOICE_CASE(16, 8, 512)
VOICE_CASE(64, 16, 512)
VOICE_CASE(127, 32, 512)
VOICE_CASE(64, 16, 64)
VOICE_CASE(64, 16, 4096)

// The same voices with an excitation as long as the hit (11 s): plain,
// at Coarseness 0.5 and 1.
#define LONG_VOICE_CASE(modes, sections, frames)                                                            \
    void BM_VoiceLong_##modes##_##sections##_##frames(benchmark::State& s)                                  \
    {                                                                                                       \
        RenderVoice(s, modes, sections, frames, 0.0f, 11.0);                                                \
    }                                                                                                       \
    void BM_VoiceLongHalfCoarse_##modes##_##sections##_##frames(benchmark::State& s)                        \
    {                                                                                                       \
        RenderVoice(s, modes, sections, frames, 0.5f, 11.0);                                                \
    }                                                                                                       \
    void BM_VoiceLongCoarse_##modes##_##sections##_##frames(benchmark::State& s)                            \
    {                                                                                                       \
        RenderVoice(s, modes, sections, frames, 1.0f, 11.0);                                                \
    }                                                                                                       \
    BENCHMARK(BM_VoiceLong_##modes##_##sections##_##frames)->Unit(benchmark::kMillisecond);                 \
    BENCHMARK(BM_VoiceLongHalfCoarse_##modes##_##sections##_##frames)->Unit(benchmark::kMillisecond);       \
    BENCHMARK(BM_VoiceLongCoarse_##modes##_##sections##_##frames)->Unit(benchmark::kMillisecond);

LONG_VOICE_CASE(16, 8, 512)
LONG_VOICE_CASE(64, 16, 512)
LONG_VOICE_CASE(127, 32, 512)
LONG_VOICE_CASE(64, 16, 64)
LONG_VOICE_CASE(64, 16, 4096)

// Cost against the mode count, 16 sections, 512 frames, long excitation.
void BM_VoiceLongModes(benchmark::State& state)
{
    RenderVoice(state, int(state.range(0)), 16, 512, 0.0f, 11.0);
}
BENCHMARK(BM_VoiceLongModes)->Arg(16)->Arg(32)->Arg(48)->Arg(64)->Arg(80)->Arg(96)->Arg(127)->Unit(benchmark::kMillisecond);

// The worst single Execute against the median over many hits of a sound
// whose excitations last 10 s at 44.1 kHz; the pitch varies per hit, so no
// hit can reuse the last one's resampled exciter. With two files every hit
// start loads a file again (the exciters change from hit to hit). The
// argument is the file count; QOBONKEL_BENCH_HITS sets the hit count (1000
// unless told).
void BM_WorstExecute(benchmark::State& state)
{
    std::string error;
    const QoPluginRegistration* node = Node(error);
    if (node == nullptr)
    {
        state.SkipWithError(error.c_str());
        return;
    }
    const char* text = std::getenv("QOBONKEL_BENCH_HITS");
    const int hits = text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 1000;
    const int32_t files = int32_t(state.range(0));
    constexpr uint16_t kFrames = 512;
    std::vector<std::vector<uint8_t>> media;
    for (int32_t i = 0; i < files; ++i)
    {
        bonkel::BonkelFile f = Reference(64, 16, 0.5, 10.0, 44100.0f);
        for (float& x : f.excitation)
            x *= 1.0f - 0.1f * float(i);  // files that differ
        media.push_back(bonkel::Encode(f));
    }
    Voice voice;
    if (!voice.Start(node, &Heap(), media, Block(0.0f, 0.5f, files)))
    {
        state.SkipWithError("Init failed");
        return;
    }
    std::vector<float> samples(kFrames);
    std::vector<double> times, hitStarts, afterHitStarts;
    size_t worstCall = 0;
    size_t switched = 0;
    size_t faulted = 0;
    double worstUnswitched = 0.0;
    // Frames of one hit: the excitation at the highest pitch is at least 9 s.
    const size_t calls = size_t(double(hits) * 9.0 * kRate / kFrames);
    for (auto _ : state)
    {
        times.clear();
        times.reserve(calls);
        hitStarts.clear();
        afterHitStarts.clear();
        bool started = false;
        switched = 0;
        faulted = 0;
        worstUnswitched = 0.0;
        for (size_t i = 0; i < calls; ++i)
        {
            const size_t requests = voice.context.Requests();
            // The thread's CPU time: a shared machine's preemptions are not
            // the plug-in's cost.
            timespec t0, t1;
            rusage r0, r1;
            getrusage(RUSAGE_THREAD, &r0);
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
            voice.Execute(samples.data(), kFrames);
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
            getrusage(RUSAGE_THREAD, &r1);
            const double us = double(t1.tv_sec - t0.tv_sec) * 1e6 + double(t1.tv_nsec - t0.tv_nsec) * 1e-3;
            if (!times.empty() && us > times[worstCall])
                worstCall = times.size();
            times.push_back(us);
            // A call the scheduler took the core from comes back to cold
            // caches; the worst of the others is the plug-in's own worst.
            if (r1.ru_minflt != r0.ru_minflt || r1.ru_majflt != r0.ru_majflt)
                ++faulted;
            if (r1.ru_nivcsw != r0.ru_nivcsw || r1.ru_nvcsw != r0.ru_nvcsw)
                ++switched;
            else if (us > worstUnswitched)
                worstUnswitched = us;
            // A multi-file hit start asks for its exciter and resonator. The
            // call after it renders the same parts without starting a hit.
            if (started)
                afterHitStarts.push_back(us);
            started = voice.context.Requests() >= requests + 2;
            if (started)
                hitStarts.push_back(us);
        }
    }
    std::vector<double> sorted(times);
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    state.counters["median_us"] = median;
    state.counters["p90_us"] = sorted[sorted.size() * 9 / 10];
    state.counters["p99_us"] = sorted[sorted.size() * 99 / 100];
    state.counters["p999_us"] = sorted[sorted.size() * 999 / 1000];
    state.counters["worst_us"] = sorted.back();
    state.counters["worst_over_median"] = sorted.back() / median;
    state.counters["switched_calls"] = double(switched);
    state.counters["faulted_calls"] = double(faulted);
    state.counters["worst_unswitched_us"] = worstUnswitched;
    state.counters["worst_unswitched_over_median"] = worstUnswitched / median;
    // The clock's own cost and the odd interrupt inside one call are in
    // every figure: the cheapest call shows that floor.
    state.counters["best_us"] = sorted.front();
    state.counters["calls"] = double(calls);
    state.counters["worst_call"] = double(worstCall);
    if (!hitStarts.empty())
    {
        std::sort(hitStarts.begin(), hitStarts.end());
        state.counters["hit_start_median_us"] = hitStarts[hitStarts.size() / 2];
        state.counters["hit_start_worst_us"] = hitStarts.back();
        state.counters["hit_starts"] = double(hitStarts.size());
        std::sort(afterHitStarts.begin(), afterHitStarts.end());
        state.counters["after_hit_start_median_us"] = afterHitStarts[afterHitStarts.size() / 2];
    }
}
BENCHMARK(BM_WorstExecute)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);

// Bytes a voice holds after Init, in all, without its raw excitation copy
// (the file's own size) and without both exciter buffers, for 64 and 127
// modes with a 0.1 s excitation and for 64 modes with a 10 s one (second
// argument: tenths of a second of excitation).
void BM_MemoryPerVoice(benchmark::State& state)
{
    std::string error;
    const QoPluginRegistration* node = Node(error);
    if (node == nullptr)
    {
        state.SkipWithError(error.c_str());
        return;
    }
    const int modes = int(state.range(0));
    const double exciterSeconds = double(state.range(1)) / 10.0;
    double total = 0.0, exciter = 0.0, raw = 0.0;
    for (auto _ : state)
    {
        QoRecordingAllocator heap;
        std::map<const void*, std::pair<uint32_t, int32_t>> live;
        {
            Voice voice;
            if (!voice.Start(node, &heap, bonkel::Encode(Reference(modes, 16, 2.0, exciterSeconds)), Block(0.0f)))
            {
                state.SkipWithError("Init failed");
                return;
            }
            for (const auto& r : heap.Allocations())
                if (r.sourceName != "IQoPluginMemAlloc" && r.sourceName != "QoBonkelParams" &&
                    r.sourceName != "QoMediaSelectionMgr")
                    live[r.result] = {r.size, r.sourceName == "QoBonkel" ? r.line : 0};
        }
        total = exciter = raw = 0.0;
        for (const auto& [block, entry] : live)
        {
            total += entry.first;
            if (entry.second == kExciterRawTag || entry.second == kExciterResampledTag)
                exciter += entry.first;
            if (entry.second == kExciterRawTag)
                raw += entry.first;
        }
    }
    state.counters["bytes"] = total;
    state.counters["bytes_beyond_raw_copy"] = total - raw;
    state.counters["bytes_without_exciter"] = total - exciter;
}
BENCHMARK(BM_MemoryPerVoice)->Args({64, 1})->Args({127, 1})->Args({64, 100})->Iterations(1);

// 256 voices of the 64/16 sound, one buffer each in turn: voices per core
// under cache pressure, beside one voice alone.
void BM_RoundRobin256(benchmark::State& state)
{
    std::string error;
    const QoPluginRegistration* node = Node(error);
    if (node == nullptr)
    {
        state.SkipWithError(error.c_str());
        return;
    }
    constexpr uint16_t kFrames = 512;
    const int count = int(state.range(0));
    const std::vector<uint8_t> media = bonkel::Encode(Reference(64, 16, 11.0));
    std::vector<std::unique_ptr<Voice>> voices;
    for (int v = 0; v < count; ++v)
    {
        voices.push_back(std::make_unique<Voice>());
        if (!voices.back()->Start(node, &Heap(), media, Block(0.0f)))
        {
            state.SkipWithError("Init failed");
            return;
        }
    }
    std::vector<float> samples(kFrames);
    const size_t rounds = size_t(2.0 * kRate) / kFrames;  // 2 s of every voice
    for (auto _ : state)
        for (size_t r = 0; r < rounds; ++r)
            for (auto& voice : voices)
            {
                voice->Execute(samples.data(), kFrames);
                benchmark::DoNotOptimize(samples.data());
            }
    const double audioSeconds = double(rounds) * kFrames / kRate * count * double(state.iterations());
    state.counters["voices_per_core"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RoundRobin256)->Arg(1)->Arg(256)->Unit(benchmark::kMillisecond);

bool CpuRuns(const char* width)
{
#if defined(__x86_64__)
    if (std::strcmp(width, "8") == 0)
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (std::strcmp(width, "16") == 0)
        return __builtin_cpu_supports("avx512f");
    return true;
#else
    return std::strcmp(width, "8") != 0 && std::strcmp(width, "16") != 0;
#endif
}
}  // namespace

// Without QOBONKEL_LANES set, runs itself once per width the CPU has (the
// shared object picks its width once per process), else the benchmarks.
int main(int argc, char** argv)
{
    if (std::getenv("QOBONKEL_LANES") == nullptr)
    {
        int status = 0;
        for (const char* width : {"scalar", "4", "8", "16"})
        {
            if (!CpuRuns(width))
                continue;
            std::printf("== lanes: %s\n", width);
            std::fflush(stdout);
            const pid_t child = fork();
            if (child == 0)
            {
                setenv("QOBONKEL_LANES", width, 1);
                execv("/proc/self/exe", argv);
                _exit(127);
            }
            int result = 0;
            waitpid(child, &result, 0);
            if (!WIFEXITED(result) || WEXITSTATUS(result) != 0)
                status = 1;
        }
        return status;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
