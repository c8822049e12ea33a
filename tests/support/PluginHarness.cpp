// A test host around the shared object.
#include "PluginHarness.h"

#include <gtest/gtest.h>

#include <cmath>

#include "QO/SoundEngine/Plugins/QoBonkelWireFormat.h"

#ifndef QOBONKEL_PLUGIN_PATH
// Drives the plug-in through its registration node, as a host would: the library is opened once,
// and the node's factories create parameters and a voice on the harness's own heap. MakeParams
// must succeed before SetParameter16 or Start, and Start before Execute or RenderAll. Execute
// checks each buffer for stray writes, and End terminates what was created. The testfiles
// functions build synthetic media for SetFile.
#define QOBONKEL_PLUGIN_PATH "libQoBonkel.so"
#endif

const QoPluginRegistration* BonkelNode()
{
    // Never deleted, so the library stays open and node pointers stay valid until the process
    // exits.
    static QoPluginLibrary* library = [] {
        auto* lib = new QoPluginLibrary;
        if (!lib->Open(QOBONKEL_PLUGIN_PATH))
            ADD_FAILURE() << lib->Error();
        return lib;
    }();
    const QoPluginRegistration* node = library->Find(kBonkelTypeCode, kBonkelCompanyId, kBonkelPluginId);
    if (node == nullptr)
        ADD_FAILURE() << library->Error();
    return node;
}

void TearDownSelectionMemory()
{
    const QoPluginRegistration* node = BonkelNode();
    if (node == nullptr)
        return;
    QoHostGlobalContext host;
    // Reason 1 makes the callback register its teardown at location 128, which the next line runs.
    node->registrationCallback(&host, 1);
    host.RunProcessCallbacks(128);
}

VoiceHarness::VoiceHarness(uint32_t seed) : process(seed) {}

VoiceHarness::~VoiceHarness()
{
    // Voice and parameters go first, so the heap check below sees just what outlives them.
    End();
    // The process-wide selection memory must not outlive the allocator it
    // was created from.
    if (heap.HoldsLiveBlockFrom("QoMediaSelectionMgr"))
        TearDownSelectionMemory();
}

void VoiceHarness::SetFile(int32_t index, const bonkel::BonkelFile& file)
{
    context.SetMedia(index, bonkel::Encode(file));
}

bool VoiceHarness::MakeParams(const ParameterBlock& block)
{
    const QoPluginRegistration* node = BonkelNode();
    if (node == nullptr)
        return false;
    // Stored before Init runs, so End still terminates the object when Init fails.
    params = node->createParams(&heap);
    if (params == nullptr)
        return false;
    // These bytes die on return, so the pointer given to Init is good for that call alone.
    const std::vector<uint8_t> bytes = block.Bytes();
    return params->Init(&heap, bytes.data(), uint32_t(bytes.size())) == QO_Success;
}

void VoiceHarness::SetParameter16(int16_t id, int16_t value)
{
    params->SetParameter(id, &value, sizeof(value));
}

QoResult VoiceHarness::Start()
{
    const QoPluginRegistration* node = BonkelNode();
    if (node == nullptr || params == nullptr)
        return QO_Fail;
    voice = node->createInstance(&heap);
    if (voice == nullptr)
        return QO_Fail;
    return voice->Init(&heap, &context, params, format);
}

ExecuteResult VoiceHarness::Execute(uint16_t frames, std::vector<float>* out)
{
    // The host's buffer carries no alignment promise: start it one float
    // past an aligned address, and keep a guard zone after it.
    std::vector<float> storage(size_t(frames) + 20, -7.0f);
    // With 64 frames, storage has 84 floats: one before the samples, 64 for the voice, and 19
    // after, of which the first 16 are checked.
    float* samples = storage.data() + 1;
    QoAudioBuffer buffer{samples, nullptr, 0, frames, 0};
    voice->Execute(&buffer);
    for (size_t i = frames; i < size_t(frames) + 16; ++i)
        EXPECT_EQ(samples[i], -7.0f) << "written past maxFrames at " << i;
    EXPECT_EQ(storage[0], -7.0f) << "written before the buffer";
    EXPECT_LE(buffer.validFrames, frames);
    // The voice must leave the unused tail alone, not pad it with zeros.
    for (size_t i = buffer.validFrames; i < frames; ++i)
        EXPECT_EQ(samples[i], -7.0f) << "written past validFrames at " << i;
    if (out != nullptr)
        out->insert(out->end(), samples, samples + buffer.validFrames);
    return ExecuteResult{buffer.validFrames, buffer.state};
}

std::vector<float> VoiceHarness::RenderAll(uint16_t bufferFrames, size_t maxFrames)
{
    std::vector<float> out;
    // The limit is tested between buffers, so the result can exceed it: 512-frame buffers with a
    // limit of 1000 can give 1024 frames. Frames delivered along with QO_NoMoreData are kept.
    while (out.size() < maxFrames)
    {
        const ExecuteResult r = Execute(bufferFrames, &out);
        if (r.state == QO_NoMoreData)
            break;
    }
    return out;
}

void VoiceHarness::End()
{
    // The voice was initialised with params, so it is terminated before them. Clearing both
    // pointers lets the destructor call End again after a test has done so.
    if (voice != nullptr)
        voice->Term(&heap);
    voice = nullptr;
    if (params != nullptr)
        params->Term(&heap);
    params = nullptr;
}

namespace testfiles
{
bonkel::BonkelFile Exciter(uint32_t count, float value, float gain, float rate)
{
    bonkel::BonkelFile f;
    f.sampleRate = rate;
    f.directGain = gain;
    f.excitation.assign(count, value);
    return f;
}

bonkel::BonkelFile Resonant(uint32_t samples, uint32_t modes, uint32_t endTime, float rate, float onset)
{
    bonkel::BonkelFile f;
    f.sampleRate = rate;
    f.onsetTime = onset;
    f.directGain = 0.5f;
    f.endTime = endTime;
    const float radius = 0.999f, angle = 0.1f;
    // Poles and residues come in conjugate pairs, so their summed response is real.
    f.poles = {std::polar(radius, angle), std::polar(radius, -angle)};
    f.residues = {{0.01f, -0.02f}, {0.01f, 0.02f}};
    f.excitation.resize(samples);
    // A decaying burst with a repeatable sign pattern: 7919 leaves 2 modulo 13, so samples 0 to 2
    // are positive, 3 to 6 negative, and 7 positive again.
    for (uint32_t i = 0; i < samples; ++i)
        f.excitation[i] = std::exp(-float(i) / 50.0f) * ((i * 7919u) % 13 < 6 ? 1.0f : -1.0f);
    for (uint32_t j = 0; j < modes; ++j)
    {
        bonkel::Mode m;
        m.baseFrequency = 200.0f + 150.0f * float(j);
        m.initialPhase = 0.1f * float(j);
        // Times ascend only when endTime is at least 22. Mode 1 gets 350 as its base frequency and
        // the values 0.15 and 0.025.
        m.breakpoints = {{10, 0.3f / float(j + 1)}, {endTime / 2, 0.05f / float(j + 1)}};
        f.modes.push_back(m);
    }
    return f;
}
}  // namespace testfiles
