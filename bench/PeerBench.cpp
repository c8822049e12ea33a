// The same bank of modes and sections through the plug-in, an STK BiQuad bank and Faust's scalar and vector
// code (in float, coefficients compiled in): agreement first, then voices per core interleaved in one run.
#include <ctime>
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PeerFaust.h"

#include <stk/BiQuad.h>

#include "BonkelFile.h"
#include "PeerBankValues.h"
#include "NarrowbandSynthesis.h"
#include "QO/SoundEngine/Common/IQoParameterSet.h"
#include "QO/SoundEngine/Common/IQoSourcePlugin.h"
#include "QO/SoundEngine/Common/QoAudioBuffer.h"
#include "QO/SoundEngine/Common/QoAudioFormat.h"
#include "QoHostAllocator.h"
#include "QoHostGlobalContext.h"
#include "QoHostSourceContext.h"
#include "QoPluginLibrary.h"
#include "WidebandSynthesis.h"

#ifndef QOBONKEL_PLUGIN_PATH
#define QOBONKEL_PLUGIN_PATH "libQoBonkel.so"
#endif

namespace
{
using peerbank::Bank;
using peerbank::Excitation;
using peerbank::kRate;
using peerbank::MakeBank;

// One engine: Restart, then Render adds `frames` samples of input at `in`.
struct Engine
{
    std::string name;
    std::function<void()> restart;
    std::function<void(const float* in, uint32_t frames, float* out)> render;
    // CPU seconds and seconds of audio rendered, summed over the timing rounds; audio / cpu is the
    // number of voices one core sustains.
    double cpu = 0.0;
    double audio = 0.0;
};

// The plug-in's banks, linked in: the mode bank and the section bank.
struct PluginBank
{
    QoHostAllocator heap;
    NarrowbandSynthesis modes;
    WidebandSynthesis sections;
    // Zero in the plain bank; the coarse one gets the full kFullCoarsenessDepth.
    float depth = 0.0f;
    float coarseness = 0.0f;

    PluginBank(const Bank& bank, float coarse) : depth(coarse * kFullCoarsenessDepth), coarseness(coarse)
    {
        // Allocate takes the count as int8_t, so a bank here can hold at most 127 modes.
        const uint32_t n = uint32_t(bank.phase.size());
        modes.Allocate(&heap, int8_t(n));
        modes.modeCount = n;
        // The envelope must stay flat at gain 1 because the peers' resonators never decay. 2^30
        // samples at 48 kHz is over six hours, so a run does not reach the end of it.
        const uint32_t end = 1u << 30;
        const uint32_t times[2] = {0, end - 1};
        const float one = 1.0f;
        // Two packed records of 8 bytes: a 32-bit time, then a float gain. The modes share them,
        // and memcpy writes them without any alignment demand on the byte array.
        uint8_t records[16];
        for (int c = 0; c < 2; ++c)
        {
            std::memcpy(records + 8 * c, &times[c], 4);
            std::memcpy(records + 8 * c + 4, &one, 4);
        }
        for (uint32_t i = 0; i < n; ++i)
        {
            modes.modes[i].Load(uint32_t(kRate), bank.frequency[i], bank.phase[i], 0.0f);
            modes.modes[i].SetBreakpoints(2, end, records);
        }
        sections.Allocate(&heap, uint32_t(bank.sections.size()));
        sections.SetSections(bank.sections.data(), bank.direct);
    }
    // The banks do not keep the allocator, so they are handed the same heap they were allocated
    // from while it is still alive.
    ~PluginBank()
    {
        modes.Free(&heap);
        sections.Free(&heap);
    }
    // Brings both banks back to the start of a hit: the modes return to their start phases and the
    // sections lose their filter history. Without this a round would carry on from the last one
    // and the agreement check would compare different moments.
    void Restart()
    {
        DerivedValues v = kDefaultDerivedValues;
        v.coarseness = coarseness;
        modes.Retune(0.0f);
        modes.StartHit(v);
        sections.ResetState();
    }
    void Render(const float* in, uint32_t frames, float* out)
    {
        // Both calls add into `out`, so the caller clears the buffer first and the order of the
        // two only matters for rounding.
        sections.Render(in, frames, 1.0f, 0.0f, 1.0f, 1.0f, out);
        modes.Render(NarrowbandControls{1.0f, 0.0f, depth, 0.0f, 1.0f, 1.0f, 1.0f}, frames, out);
    }
};

// The modes as unit-circle resonators rung once, the sections as they are.
struct StkBank
{
    std::vector<stk::BiQuad> modes, sections;
    // Held by reference and read again at each Restart, so the bank has to outlive this object;
    // RunCase declares it earlier for that reason.
    const Bank& bank;
    bool first = true;

    explicit StkBank(const Bank& b) : modes(b.phase.size()), sections(b.sections.size()), bank(b) {}
    void Restart()
    {
        for (size_t i = 0; i < modes.size(); ++i)
        {
            const peerbank::Resonator r = peerbank::ModeResonator(bank, i);
            // The a2 of 1.0 puts the poles on the unit circle, so the mode rings without decay.
            // The final `true` clears the filter's past samples along with setting the
            // coefficients.
            modes[i].setCoefficients(r.b0, r.b1, 0.0, r.a1, 1.0, true);
        }
        for (size_t k = 0; k < sections.size(); ++k)
        {
            const SectionCoefficients& c = bank.sections[k];
            sections[k].setCoefficients(c.b0, c.b1, c.b2, c.a1, c.a2, true);
        }
        first = true;
    }
    void Render(const float* in, uint32_t frames, float* out)
    {
        for (uint32_t t = 0; t < frames; ++t)
        {
            // One only on the first sample after Restart. A second impulse at a later buffer would
            // ring the modes again on top of themselves.
            const double impulse = first && t == 0 ? 1.0 : 0.0;
            double y = bank.direct * double(in[t]);
            for (auto& m : modes)
                y += m.tick(impulse);
            for (auto& s : sections)
                y += s.tick(in[t]);
            // The sum is formed in double and rounded to float once, which keeps this peer the
            // more exact one in the agreement check.
            out[t] += float(y);
        }
        first = false;
    }
};

// A Faust bank of one size and kind, its coefficients compiled in.
struct FaustBank
{
    // Owns the generated object that the factory returns and deletes it with the bank.
    std::unique_ptr<dsp> code;
    // Sized for 4096 frames, the largest buffer main asks for. Render does not check, so a larger
    // case needs larger vectors here.
    std::vector<float> input, impulse, sum;
    bool first = true;

    explicit FaustBank(dsp* generated) : code(generated), input(4096, 0.0f), impulse(4096, 0.0f), sum(4096, 0.0f)
    {
        code->init(int(kRate));
    }
    void Restart()
    {
        // Clears the filter state only; the sample rate and constants set by init stay as they
        // are.
        code->instanceClear();
        first = true;
    }
    void Render(const float* in, uint32_t frames, float* out)
    {
        // Element 0 is the only one ever written, so the rest of the impulse input stays zero for
        // any buffer length.
        impulse[0] = first ? 1.0f : 0.0f;
        first = false;
        for (uint32_t t = 0; t < frames; ++t)
            input[t] = in[t];
        // The order follows the generated process(x, impulse). The excitation is copied first
        // because compute takes pointers to non-const samples.
        float* inputs[2] = {input.data(), impulse.data()};
        float* outputs[1] = {sum.data()};
        // compute overwrites its output, so it writes to `sum`, which is then added to `out` as
        // the other engines do.
        code->compute(int(frames), inputs, outputs);
        impulse[0] = 0.0f;
        for (uint32_t t = 0; t < frames; ++t)
            out[t] += sum[t];
    }
};

// The whole plug-in through the shared object: one voice of a sound with
// the same counts (10 s of modes), as a host plays it.
struct SharedObjectVoice
{
    // Declared first so that it is destroyed last: the plug-in's code stays loaded while the other
    // members go.
    QoPluginLibrary library;
    QoHostAllocator heap;
    QoHostGlobalContext process{7};
    QoHostSourceContext context{&process};
    IQoParameterSet* params = nullptr;
    // Stays null when the library, the registration or Init fails; RunCase tests this before it
    // renders.
    IQoSourcePlugin* voice = nullptr;
    std::vector<uint8_t> block = std::vector<uint8_t>(60, 0);

    SharedObjectVoice(int modes, int sections, float coarseness)
    {
        // QOBONKEL_BENCH_PLUGIN names another build's shared object, to
        // measure two builds side by side.
        const char* other = std::getenv("QOBONKEL_BENCH_PLUGIN");
        // A variable that is set but empty counts as unset.
        const char* path = other != nullptr && *other != 0 ? other : QOBONKEL_PLUGIN_PATH;
        const QoPluginRegistration* node = library.Open(path) ? library.Find(2, 0, 184) : nullptr;
        if (node == nullptr)
            return;
        bonkel::BonkelFile f;
        f.sampleRate = float(kRate);
        f.directGain = 0.2f;
        // 600000 samples at 48 kHz are 12.5 s, the same length as the excitation below.
        f.endTime = 600000;
        for (int k = 0; k < sections; ++k)
        {
            // The poles sit at the same radius and angles as MakeBank's sections. Poles and
            // residues go in as conjugate pairs, in matching order, so that each pair gives a real
            // response.
            const std::complex<float> p = std::polar(0.99f, 0.05f + 2.8f * float(k) / float(sections));
            f.poles.push_back(p);
            f.poles.push_back(std::conj(p));
            f.residues.push_back({0.02f, -0.01f});
            f.residues.push_back({0.02f, 0.01f});
        }
        f.excitation = Excitation(600000);
        for (int j = 0; j < modes; ++j)
        {
            bonkel::Mode m;
            // Must stay the same formula as in MakeBank, or the voice and the banks would render
            // different modes. Mode 0 lies at 180 Hz; from j = 61 on the result is divided by 3,
            // which puts that mode near 12.8 kHz instead of 38.5 kHz.
            m.baseFrequency = 180.0f * std::pow(float(j + 1), 1.3f) / (j > 60 ? 3.0f : 1.0f);
            m.initialPhase = 0.3f * float(j);
            m.breakpoints.push_back({0, 0.1f});
            m.breakpoints.push_back({590000, 0.1f});
            f.modes.push_back(m);
        }
        context.SetMedia(0, bonkel::Encode(f));
        context.SetLoopCount(0);
        const float one = 1.0f;
        const int32_t files = 1;
        const uint32_t all = 0xFFFFFFFFu, most = 0x7FFFFFFFu;
        // The parameter block is filled by byte offset: coarseness at 16, the file count at 20.
        // Offsets not written here stay zero.
        std::memcpy(&block[0], &one, 4);
        std::memcpy(&block[4], &one, 4);
        std::memcpy(&block[16], &coarseness, 4);
        std::memcpy(&block[20], &files, 4);
        std::memcpy(&block[24], &all, 4);
        std::memcpy(&block[28], &most, 4);
        std::memcpy(&block[32], &all, 4);
        std::memcpy(&block[36], &most, 4);
        params = node->createParams(&heap);
        params->Init(&heap, block.data(), uint32_t(block.size()));
        voice = node->createInstance(&heap);
        QoAudioFormat format{0, 1};
        if (voice->Init(&heap, &context, params, format) != QO_Success)
            voice = nullptr;
    }
    // Takes no input, since the voice plays the excitation encoded in its own media.
    void Render(uint32_t frames, float* out)
    {
        // The frame count is narrowed to 16 bits, so a buffer must stay below 65536 frames.
        QoAudioBuffer buffer{out, nullptr, 0, uint16_t(frames), 0};
        voice->Execute(&buffer);
    }
};

// CPU time of the calling thread only; the origin is arbitrary for our purpose, so use differences
// between two calls.
double ThreadSeconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Returns false when the shared object fails to start or a peer disagrees, and then prints no
// timings. The two factories must match `modes` and `sections`, because their coefficients are
// compiled in.
bool RunCase(int modes, int sections, uint32_t frames, double seconds, int rounds, dsp* (*makeScalar)(),
             dsp* (*makeVector)())
{
    const Bank bank = MakeBank(modes, sections);
    PluginBank plain(bank, 0.0f), coarse(bank, 1.0f);
    StkBank stkBank(bank);
    FaustBank faustScalar(makeScalar());
    FaustBank faustVector(makeVector());
    SharedObjectVoice voice(modes, sections, 0.0f), coarseVoice(modes, sections, 1.0f);
    if (voice.voice == nullptr || coarseVoice.voice == nullptr)
    {
        std::printf("the shared object could not be opened or initialised\n");
        return false;
    }
    // The order matters: 0 and 2 are the references for the ratios, the agreement check starts at
    // 2 and skips 3. The voices have an empty restart, so they play on from round to round.
    std::vector<Engine> engines = {
        {"plug-in voice (.so)", [] {}, [&](const float*, uint32_t n, float* out) { voice.Render(n, out); }},
        {"plug-in voice, coarse", [] {}, [&](const float*, uint32_t n, float* out) { coarseVoice.Render(n, out); }},
        {"plug-in banks", [&] { plain.Restart(); }, [&](const float* in, uint32_t n, float* out) { plain.Render(in, n, out); }},
        {"plug-in banks, coarse", [&] { coarse.Restart(); },
         [&](const float* in, uint32_t n, float* out) { coarse.Render(in, n, out); }},
        {"STK BiQuad bank", [&] { stkBank.Restart(); },
         [&](const float* in, uint32_t n, float* out) { stkBank.Render(in, n, out); }},
        {"Faust scalar (float)", [&] { faustScalar.Restart(); },
         [&](const float* in, uint32_t n, float* out) { faustScalar.Render(in, n, out); }},
        {"Faust -vec (float)", [&] { faustVector.Restart(); },
         [&](const float* in, uint32_t n, float* out) { faustVector.Render(in, n, out); }},
    };

    // Agreement: 0.25 s of the same bank through the plug-in's banks and
    // every peer, against the plug-in's.
    const uint32_t check = 12000;
    // Long enough for both the agreement check and a timing round: at 2 s that is 96000 + 4096 +
    // 12000 = 112096 samples.
    const std::vector<float> x = Excitation(size_t(seconds * kRate) + 4096 + check);
    std::vector<std::vector<float>> heard;
    // The shared object's voices are left out: they play their own media, with mode gains of 0.1
    // instead of 1.
    for (size_t e = 2; e < engines.size(); ++e)
    {
        if (e == 3)
            continue;  // the coarse bank sounds otherwise
        std::vector<float> out(check, 0.0f);
        engines[e].restart();
        // The last buffer may be short: at 512 frames, 23 full buffers make 11776 samples and the
        // last one has 224.
        for (uint32_t done = 0; done < check; done += frames)
            engines[e].render(x.data() + done, std::min(frames, check - done), out.data() + done);
        heard.push_back(out);
    }
    double peak = 0.0;
    for (float v : heard[0])
        peak = std::max(peak, double(std::fabs(v)));
    // Without a floor on the peak, engines that all render silence would pass as agreeing.
    bool agree = peak > 0.1;
    std::printf("-- %d modes, %d sections, %u frames: agreement over %u samples, peak %.3f\n", modes, sections,
                frames, check, peak);
    // STK computes in double; Faust in single precision, as its users
    // build it, where the rounded coefficients of resonators on the unit
    // circle drift in pitch over the check.
    const char* names[] = {"STK", "Faust scalar", "Faust -vec"};
    // Fractions of the plug-in's peak, in the order of `names`. heard[0] is the plug-in itself,
    // hence the p - 1 below.
    const double allowed[] = {1e-3, 1e-2, 1e-2};
    for (size_t p = 1; p < heard.size(); ++p)
    {
        double worst = 0.0;
        for (uint32_t k = 0; k < check; ++k)
            worst = std::max(worst, std::fabs(double(heard[p][k]) - heard[0][k]));
        std::printf("   %-13s differs by %.2e of the peak (allowed %.0e)\n", names[p - 1], worst / peak, allowed[p - 1]);
        agree = agree && worst <= allowed[p - 1] * peak;
    }
    if (!agree)
        return false;

    // Timing: rounds of `seconds` of audio per engine, interleaved, so the
    // machine's noise hits every engine alike; the thread's CPU time.
    const uint32_t total = uint32_t(seconds * kRate);
    std::vector<float> out(frames);
    for (int r = 0; r < rounds; ++r)
        for (Engine& e : engines)
        {
            // Outside the timed span, so the cost of setting coefficients or clearing state is not
            // counted.
            e.restart();
            const double t0 = ThreadSeconds();
            // Whole buffers only: 96000 samples at 512 frames give 187 buffers, or 95744 samples,
            // and `audio` counts just those.
            for (uint32_t done = 0; done + frames <= total; done += frames)
            {
                // Needed because the engines add to the buffer. It is inside the timed span, but
                // costs the same for each engine.
                std::fill(out.begin(), out.end(), 0.0f);
                e.render(x.data() + done, frames, out.data());
            }
            e.cpu += ThreadSeconds() - t0;
            e.audio += double(total / frames * frames) / kRate;
        }
    const double pluginVoices = engines[0].audio / engines[0].cpu;
    const double bankVoices = engines[2].audio / engines[2].cpu;
    for (const Engine& e : engines)
    {
        // A ratio above 1 in the printout means the plug-in sustains more voices than this engine.
        const double voices = e.audio / e.cpu;
        std::printf("   %-22s %9.0f voices per core   plug-in voice is %6.2fx, plug-in banks %6.2fx\n", e.name.c_str(),
                    voices, pluginVoices / voices, bankVoices / voices);
    }
    return true;
}
}  // namespace

// QOBONKEL_PEER_SECONDS sets the audio per engine and round (2 s unless told).
int main()
{
    const char* text = std::getenv("QOBONKEL_PEER_SECONDS");
    // atof gives 0 for text that is not a number, so such text, zero and negative values fall back
    // to 2 s.
    const double seconds = text != nullptr && std::atof(text) > 0.0 ? std::atof(text) : 2.0;
    const int rounds = 3;
    bool ok = true;
    // RunCase stands before `&& ok` so that a failed case does not short-circuit the ones after
    // it.
    ok = RunCase(16, 8, 512, seconds, rounds, MakePeerBankScalar_16_8, MakePeerBankVector_16_8) && ok;
    ok = RunCase(64, 16, 512, seconds, rounds, MakePeerBankScalar_64_16, MakePeerBankVector_64_16) && ok;
    ok = RunCase(127, 32, 512, seconds, rounds, MakePeerBankScalar_127_32, MakePeerBankVector_127_32) && ok;
    // The last two cases repeat the 64/16 bank at 64 and 4096 frames, to show the cost of the
    // buffer size alone.
    ok = RunCase(64, 16, 64, seconds, rounds, MakePeerBankScalar_64_16, MakePeerBankVector_64_16) && ok;
    ok = RunCase(64, 16, 4096, seconds, rounds, MakePeerBankScalar_64_16, MakePeerBankVector_64_16) && ok;
    if (!ok)
        std::printf("the engines do not render the same bank\n");
    return ok ? 0 : 1;
}
