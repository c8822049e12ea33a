// The plug-in instance: one playing voice of a sound.
#pragma once

#include <cstdint>

#include "BonkelMedia.h"
#include "DerivedValues.h"
#include "Exciter.h"
#include "NarrowbandSynthesis.h"
#include "QO/SoundEngine/Common/IQoSourcePlugin.h"
#include "RandomState.h"
#include "WidebandSynthesis.h"

class IQoPluginMemAlloc;
class IQoSourceContext;
class QoBonkelParams;
class QoMediaSelectionMgr;
struct QoAudioBuffer;
struct QoAudioFormat;
struct QoPluginInfo;

// Allocation tags (source name and number) the host allocator sees.
constexpr const char* kBonkelSource = "QoBonkel";
constexpr int32_t kInstanceTag = 187;
constexpr int32_t kPolesTag = 40;
constexpr int32_t kResiduesTag = 41;
constexpr uint32_t kBonkelBuildVersion = 517889;
// Frames one render pass handles; longer host buffers are split.
constexpr uint32_t kMaxRenderFrames = 4096;

// One voice. The host calls its operations one at a time; Execute runs on
// the audio thread and neither allocates nor blocks (a multi-file hit start
// takes the selection memory's short lock). The first Init of the process
// creates the selection memory from its allocator and keeps it there until
// the host's teardown callback: that allocator must outlive every voice of
// the process and the teardown.
class QoBonkel : public IQoSourcePlugin
{
public:
    QoBonkel();

    // Host interface.
    QoResult Term(IQoPluginMemAlloc* allocator) override;
    QoResult Reset() override;
    QoResult GetPluginInfo(QoPluginInfo& info) override;
    int32_t ReservedSlot5() override { return 0; }
    int32_t ReservedSlot6() override { return 0; }
    QoResult Init(IQoPluginMemAlloc* allocator, IQoSourceContext* context, IQoParameterSet* params,
                  QoAudioFormat& format) override;
    float GetDuration() const override;
    float ReservedSlot9() override { return 1.0f; }
    QoResult StopLooping() override;
    int32_t ReservedSlot11() override { return 1; }
    int32_t ReservedSlot12() override { return 0; }
    void Execute(QoAudioBuffer* buffer) override;

    // What the hit timing depends on, for OnsetDelay and IterationFrames.
    struct IterationInputs
    {
        uint32_t resonatorEndTime;  // the resonator file's endTime
        float resonatorStep;
        uint32_t resonatorDelay;
        uint32_t exciterLength;
        float exciterPitchCents;
        float resonatorPitchCents;
        float loopInterval;
        uint32_t outputRate;
    };
    // Frames by which the modes start after the exciter: the gap between the
    // pitched exciter onset and the resonator onset once it passes 10 ms, in
    // whole runs of 4 frames; 0 when the exciter's onset is not later.
    static uint32_t OnsetDelay(float exciterOnset, float resonatorOnset, float exciterPitchCents,
                               uint32_t outputRate);
    // Frames from one hit start to the earliest next: the sound's own length
    // (at the lower of the two pitches) or the clamped loop interval,
    // whichever is longer; a multiple of 4, never 0.
    static uint32_t IterationFrames(const IterationInputs& in);

    // Tests read the voice's state through this friend; only they define it.
    friend struct QoBonkelTestAccess;

private:
    // Steps shared by Init and the hit start.
    void AlignOnsets();
    void ComputeIterationLength();
    bool BeginHit();

    // Loading (Init with fresh buffers; later hits reuse them).
    QoResult LoadExciter(IQoPluginMemAlloc* allocator, bool reallocate);
    void ResampleExciter();
    QoResult LoadResonator(IQoPluginMemAlloc* allocator, bool reallocateSections, bool reallocateModes);
    void RetuneResonator();

    // The instance's data, in the order the host-facing design lists it.
    IQoSourceContext* sourceContext = nullptr;
    IQoPluginMemAlloc* allocator = nullptr;
    QoMediaSelectionMgr* selectionMgr = nullptr;
    uint32_t outputRate = 0;
    QoBonkelParams* params = nullptr;
    DerivedValues snapshot = kDefaultDerivedValues;
    uint32_t maxExciterSamples = 0;
    int8_t maxModeCount = 0;
    int16_t exciterIndex = 0;
    int16_t resonatorIndex = 0;
    int16_t lastExciterIndex = -1;
    int16_t lastResonatorIndex = -1;
    uint8_t newHitPending = 0;
    uint32_t iterationLength = 0;
    uint32_t hitPosition = 0;
    int16_t loopsRemaining = 0;
    int16_t loopCount = 0;
    uint16_t hitCount = 0;
    RandomState randomState;
    BonkelMediaHeader exciterHeader = {};
    BonkelMediaHeader resonatorHeader = {};
    float resonatorStep = 1.0f;
    uint32_t resonatorDelay = 0;
    uint32_t resonatorDelayDone = 0;
    float* resonatorPoles = nullptr;
    float* resonatorResidues = nullptr;
    // The exciter's buffers, resampling and read position.
    Exciter exciter;
    uint32_t callFramesLeft = kMaxRenderFrames;  // frames of the host's call from this pass on
    WidebandSynthesis sectionBank;  // the wideband half: the exciter through the sections
    NarrowbandSynthesis modeBank;   // the narrowband half: the resonator file's modes

    // Capacities fixed at Init from the largest counts and the lowest sample
    // rate among the sound's files; every later load stays within them.
    MediaSizes sizes = {};
    uint32_t poleCapacity = 0;       // complex entries in resonatorPoles
    uint32_t residueCapacity = 0;    // complex entries in resonatorResidues
    uint32_t sectionCapacity = 0;    // sections in the section bank
    uint8_t initialised = 0;         // Init succeeded
    uint8_t stopAfterPendingHit = 0; // StopLooping arrived with a hit pending
    // The last resonator load reloaded every mode, tuned with the
    // snapshot's warp and restarted.
    uint8_t modesReloaded = 0;

    // Puts both synthesizers at the start of the hit; `modesTuned` when
    // every mode is already tuned with the snapshot's warp and restarted.
    void RestartSynthesizers(bool modesTuned = false);
    void RenderBlock(float* samples, uint16_t maxFrames, uint16_t& validFrames, uint32_t& state);
    void ChooseExciter();
    void ChooseResonator();
    QoResult AllocateResonatorBuffers(IQoPluginMemAlloc* allocator);
    bool DesignAndSetSections(uint32_t sectionCount);
};

// The instance factory of the registration node: one QoBonkel from
// `allocator` (allocation tag QoBonkel 187), or null. Allocates nothing else.
IQoSourcePlugin* CreateBonkel(IQoPluginMemAlloc* allocator);
