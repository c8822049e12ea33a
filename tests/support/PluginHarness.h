// A test host around the shared object: load it, make sounds and voices.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BonkelFile.h"
#include "ParameterBlock.h"
#include "QO/SoundEngine/Common/IQoParameterSet.h"
#include "QO/SoundEngine/Common/IQoSourcePlugin.h"
#include "QO/SoundEngine/Common/QoAudioBuffer.h"
#include "QO/SoundEngine/Common/QoAudioFormat.h"
#include "QoHostGlobalContext.h"
#include "QoHostSourceContext.h"
#include "QoPluginLibrary.h"
#include "QoRecordingAllocator.h"

// The plug-in library of the process, loaded once; null (with a gtest
// failure) when it cannot be loaded.
const QoPluginRegistration* BonkelNode();

// Tears the process-wide selection memory down through the host callback,
// so a test starts without one.
void TearDownSelectionMemory();

// One frame/state answer of Execute.
struct ExecuteResult
{
    uint16_t validFrames;
    uint32_t state;
};

// A sound (parameter object) and one voice on it, driven through the host
// interface only. All allocations go to `heap`.
class VoiceHarness
{
public:
    explicit VoiceHarness(uint32_t seed = 1);
    ~VoiceHarness();

    QoRecordingAllocator heap;
    QoHostGlobalContext process;
    QoHostSourceContext context{&process};
    IQoParameterSet* params = nullptr;
    IQoSourcePlugin* voice = nullptr;
    QoAudioFormat format{0, 1};

    void SetFile(int32_t index, const bonkel::BonkelFile& file);
    // Creates the parameter object from the block; false on failure.
    bool MakeParams(const ParameterBlock& block);
    void SetParameter16(int16_t id, int16_t value);
    // Creates the voice and calls Init; returns Init's result.
    QoResult Start();
    // One Execute with `frames` offered; the samples go to `out` (appended).
    ExecuteResult Execute(uint16_t frames, std::vector<float>* out = nullptr);
    // Executes until QO_NoMoreData or `maxFrames` frames; returns all samples.
    std::vector<float> RenderAll(uint16_t bufferFrames, size_t maxFrames = 48000 * 30);
    // Terms voice and parameter object (idempotent).
    void End();
};

// Small analysis files for tests.
namespace testfiles
{
// `count` excitation samples of `value`, no filter, directGain `gain`.
bonkel::BonkelFile Exciter(uint32_t count, float value = 1.0f, float gain = 1.0f, float rate = 48000.0f);
// A resonator with one conjugate pole pair and `modes` modes, endTime
// `endTime` samples at `rate`, excitation `samples` long.
bonkel::BonkelFile Resonant(uint32_t samples, uint32_t modes, uint32_t endTime = 24000, float rate = 48000.0f,
                            float onset = 0.0f);
}  // namespace testfiles
