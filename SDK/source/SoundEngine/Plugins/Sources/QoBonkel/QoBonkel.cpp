// The plug-in instance: lifecycle, hit start and resonator loading.
#include "QoBonkel.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "InstanceSupport.h"
#include "LaneDispatch.h"
#include "MediaChoice.h"
#include "QO/SoundEngine/Common/IQoGlobalContext.h"
#include "QO/SoundEngine/Common/IQoPluginMemAlloc.h"
#include "QO/SoundEngine/Common/IQoSourceContext.h"
#include "QO/SoundEngine/Common/QoAudioBuffer.h"
#include "QO/SoundEngine/Common/QoAudioFormat.h"
#include "QO/SoundEngine/Common/QoPluginInfo.h"
#include "QoBonkelIds.h"
#include "QoBonkelParams.h"
#include "QoMediaSelectionMgr.h"
#include "SectionDesign.h"

using namespace InstanceSupport;

QoBonkel::QoBonkel() = default;

IQoSourcePlugin* CreateBonkel(IQoPluginMemAlloc* allocator)
{
    void* memory = allocator->AllocateMemory(sizeof(QoBonkel), kBonkelSource, kInstanceTag);
    if (memory == nullptr)
        return nullptr;
    return new (memory) QoBonkel;
}

QoResult QoBonkel::GetPluginInfo(QoPluginInfo& info)
{
    // Field by field: the bytes between them are the host's.
    info.typeCode = kBonkelTypeCode;
    info.buildVersion = kBonkelBuildVersion;
    info.infoFlag = 1;
    return QO_Success;
}

QoResult QoBonkel::Init(IQoPluginMemAlloc* hostAllocator, IQoSourceContext* context, IQoParameterSet* parameterSet,
                        QoAudioFormat& format)
{
    // The process's lane width is decided here, at the first Init, not in
    // the first render call.
    ActiveLaneKernels();
    randomState.Seed(context->GetProcessContext()->GetRandomInteger());
    params = static_cast<QoBonkelParams*>(parameterSet);
    allocator = hostAllocator;
    sourceContext = context;
    maxExciterSamples = 0;
    maxModeCount = 0;

    selectionMgr = QoMediaSelectionMgr::Acquire(hostAllocator);
    if (selectionMgr == nullptr)
        return QO_Fail;
    // Room for this voice's key, taken here: no hit start grows the memory.
    selectionMgr->Reserve();

    snapshot = params->nextHit;
    if (params->fileCount <= 0)
    {
        context->PostHostMessage("No input files for Bonk", 2);
        return QO_Fail;
    }
    format.sampleRate = kOutputRate;
    outputRate = kOutputRate;
    hitCount = 0;
    newHitPending = 0;

    // Changes the parameter object, not the snapshot: the first hit sounds
    // as set, the second with this variation.
    randomState.ApplyRandomVariation(*params, snapshot);

    ScanMediaSizes(context, params->fileCount, sizes);
    maxExciterSamples = sizes.maxExciterSamples;
    maxModeCount = sizes.maxModeCount;
    poleCapacity = sizes.maxPoleCount;
    residueCapacity = sizes.maxResidueCount;
    sectionCapacity = poleCapacity / 2;

    params->RebuildLists();
    selectionMgr->Lookup(context->GetSelectionKey(), lastExciterIndex, lastResonatorIndex);
    ChooseExciter();
    QoResult result = LoadExciter(hostAllocator, true);
    if (result != QO_Success)
        return result;
    ChooseResonator();
    result = LoadResonator(hostAllocator, true, true);
    if (result != QO_Success)
        return result;

    // A later hit may pick a file with excitation or sections where the Init
    // pair had none; its buffers are taken now, so no hit start allocates.
    if (!exciter.HasBuffers() && maxExciterSamples != 0)
    {
        const float rate = sizes.minSampleRate > 0.0f ? sizes.minSampleRate : exciterHeader.sampleRate;
        result = exciter.Allocate(hostAllocator, maxExciterSamples, rate);
        if (result != QO_Success)
            return result;
    }
    if (resonatorPoles == nullptr && poleCapacity != 0 && residueCapacity != 0)
    {
        result = AllocateResonatorBuffers(hostAllocator);
        if (result != QO_Success)
            return result;
    }

    selectionMgr->Store(context->GetSelectionKey(), exciterIndex, resonatorIndex);

    // The first hit starts like every later one: the modes from their
    // start gains and the wideband gain from 1 (also when no section bank
    // was allocated), so the first buffer is not faded in from silence over
    // a length that depends on the host's buffer size.
    modeBank.StartHit(snapshot);
    sectionBank.StartHit();

    AlignOnsets();
    loopCount = context->GetLoopCount();
    if (loopCount < 0)
        loopCount = 1;  // a negative count plays one hit
    ComputeIterationLength();
    loopsRemaining = loopCount;
    hitPosition = 0;
    stopAfterPendingHit = 0;
    initialised = 1;
    return QO_Success;
}

QoResult QoBonkel::Term(IQoPluginMemAlloc* hostAllocator)
{
    exciter.Free(hostAllocator);
    FreeBuffer(hostAllocator, resonatorPoles);
    FreeBuffer(hostAllocator, resonatorResidues);
    sectionBank.Free(hostAllocator);
    modeBank.Free(hostAllocator);
    this->~QoBonkel();
    hostAllocator->FreeMemory(this);
    return QO_Success;
}

QoResult QoBonkel::Reset()
{
    if (!initialised)
        return QO_Success;
    snapshot = params->nextHit;
    hitCount = 0;
    newHitPending = 0;
    hitPosition = 0;
    stopAfterPendingHit = 0;
    RestartSynthesizers();
    return QO_Success;
}

float QoBonkel::GetDuration() const
{
    if (!initialised || outputRate == 0 || loopsRemaining <= 0)
        return 0.0f;
    return float(loopsRemaining) * float(iterationLength) / float(outputRate);
}

QoResult QoBonkel::StopLooping()
{
    if (!initialised)
        return QO_Success;
    loopsRemaining = 1;
    // The hit start recomputes the hits left; a pending hit still plays, as
    // the last one.
    if (newHitPending)
        stopAfterPendingHit = 1;
    return QO_Success;
}

void QoBonkel::RestartSynthesizers(bool modesTuned)
{
    if (!modesTuned)
        modeBank.Retune(snapshot.frequencyWarp);
    modeBank.StartHit(snapshot);
    sectionBank.StartHit();
    exciter.Restart();
    resonatorDelayDone = 0;
}

uint32_t QoBonkel::OnsetDelay(float exciterOnset, float resonatorOnset, float exciterPitchCents, uint32_t rate)
{
    // An onset that is no finite number counts as 0: an infinite gap would
    // hold the modes back, and stretch every hit, for the longest delay there is.
    const float e = exp2f(exciterPitchCents * -kCentsToOctaves) * FiniteOrZero(exciterOnset);
    const float r = FiniteOrZero(resonatorOnset);
    if (e > r && std::fabs(r - e) > 0.01f)
        return TruncateToU32(float(rate) * std::fabs(r - e)) & ~3u;
    return 0;
}

void QoBonkel::AlignOnsets()
{
    resonatorDelay =
        OnsetDelay(exciterHeader.onsetTime, resonatorHeader.onsetTime, snapshot.exciterPitchCents, outputRate);
}

uint32_t QoBonkel::IterationFrames(const IterationInputs& in)
{
    uint32_t resonatorFrames = 0;
    if (in.resonatorStep != 0.0f && !std::isnan(in.resonatorStep))
        resonatorFrames = TruncateToU32(float(in.resonatorEndTime) / in.resonatorStep);
    uint64_t soundFrames = uint64_t(in.resonatorDelay) + resonatorFrames;
    if (soundFrames < in.exciterLength)
        soundFrames = in.exciterLength;
    if (soundFrames > UINT32_MAX)
        soundFrames = UINT32_MAX;

    const float exciterRatio = exp2f(in.exciterPitchCents * kCentsToOctaves);
    const float resonatorRatio = exp2f(in.resonatorPitchCents * kCentsToOctaves);
    const float ratio = exciterRatio < resonatorRatio ? exciterRatio : resonatorRatio;
    float interval = in.loopInterval;
    constexpr float kShortest = BonkelParam(kParamLoopInterval).low;
    constexpr float kLongest = BonkelParam(kParamLoopInterval).high;
    interval = !(interval >= kShortest) ? kShortest : (interval > kLongest ? kLongest : interval);

    float seconds = float(soundFrames) / (ratio * float(in.outputRate));
    if (!(seconds >= interval))
        seconds = interval;
    const uint32_t frames = RoundUpTo(TruncateToU32(seconds * float(in.outputRate)), 4);
    return frames == 0 ? 4 : frames;  // never 0: the bookkeeping divides by it
}

void QoBonkel::ComputeIterationLength()
{
    iterationLength = IterationFrames({resonatorHeader.endTime, resonatorStep, resonatorDelay, exciter.Length(),
                                       snapshot.exciterPitchCents, snapshot.resonatorPitchCents,
                                       snapshot.loopInterval, outputRate});
}

// The choice never allocates: a working list without room for its copy
// (memory ran out when the parameter object reserved it) leaves the choice
// to the candidates themselves, without the no-repeat rule.
void QoBonkel::ChooseExciter()
{
    const bool copied = RebuildWorkingList(params->ExciterWorkingList, params->ExciterList,
                                           params->exciterSelectMode, lastExciterIndex, true);
    exciterIndex = ChooseIndex(copied ? params->ExciterWorkingList : params->ExciterList, params->exciterSelectMode,
                               params->exciterFixedIndex, params->fileCount, exciterIndex,
                               sourceContext->GetProcessContext());
}

void QoBonkel::ChooseResonator()
{
    // When the exciter can change, the resonator may repeat.
    const bool copied = RebuildWorkingList(params->ResonatorWorkingList, params->ResonatorList,
                                           params->resonatorSelectMode, lastResonatorIndex,
                                           params->ExciterList.count <= 1);
    resonatorIndex = ChooseIndex(copied ? params->ResonatorWorkingList : params->ResonatorList,
                                 params->resonatorSelectMode, params->resonatorFixedIndex, params->fileCount,
                                 resonatorIndex, sourceContext->GetProcessContext());
}

bool QoBonkel::BeginHit()
{
    // The variation drawn now serves the next hit: this one sounds with the
    // values drawn at the previous hit start.
    snapshot = params->nextHit;
    bool render = true;
    bool modesTuned = false;
    if (params->fileCount < 2)
    {
        randomState.ApplyRandomVariation(*params, snapshot);
        ResampleExciter();
        RetuneResonator();
    }
    else
    {
        selectionMgr->Lookup(sourceContext->GetSelectionKey(), lastExciterIndex, lastResonatorIndex);
        randomState.ApplyRandomVariation(*params, snapshot);
        ChooseExciter();
        const QoResult exciterLoad = LoadExciter(allocator, false);
        ChooseResonator();
        const QoResult resonator = LoadResonator(allocator, false, false);
        selectionMgr->Store(sourceContext->GetSelectionKey(), exciterIndex, resonatorIndex);
        render = exciterLoad == QO_Success && resonator == QO_Success;
        modesTuned = resonator == QO_Success && modesReloaded;
    }
    AlignOnsets();
    RestartSynthesizers(modesTuned);
    hitCount = uint16_t(hitCount + 1);
    ComputeIterationLength();
    loopsRemaining = loopCount == 0 ? int16_t(0) : int16_t(loopCount - hitCount);
    if (stopAfterPendingHit)
    {
        loopsRemaining = 1;
        stopAfterPendingHit = 0;
    }
    return render;
}

// -------------------------------------------------------------- resonator

QoResult QoBonkel::AllocateResonatorBuffers(IQoPluginMemAlloc* hostAllocator)
{
    FreeBuffer(hostAllocator, resonatorPoles);
    FreeBuffer(hostAllocator, resonatorResidues);
    const uint64_t poleBytes = uint64_t(poleCapacity) * 8;
    const uint64_t residueBytes = uint64_t(residueCapacity) * 8;
    if (poleBytes > UINT32_MAX || residueBytes > UINT32_MAX)
        return QO_Fail;
    resonatorPoles = static_cast<float*>(hostAllocator->AllocateMemory(uint32_t(poleBytes), kBonkelSource, kPolesTag));
    resonatorResidues =
        static_cast<float*>(hostAllocator->AllocateMemory(uint32_t(residueBytes), kBonkelSource, kResiduesTag));
    if (resonatorResidues == nullptr || resonatorPoles == nullptr)
        return QO_Fail;
    std::memset(resonatorPoles, 0, size_t(poleBytes));
    std::memset(resonatorResidues, 0, size_t(residueBytes));
    return QO_Success;
}

bool QoBonkel::DesignAndSetSections(uint32_t sectionCount)
{
    SectionCoefficients scratch[kScratchSections];
    const float warp = snapshot.frequencyWarp;
    // A direct gain that is no number would carry NaN or infinity straight to
    // the output: that path stays silent instead.
    const float directGain = PlayableOrZero(resonatorHeader.directGain);
    // A bank whose gain bound is too large could overflow on a long loud
    // excitation: like a section that cannot play, it fails the load.
    if (sectionCount <= kScratchSections)
    {
        if (DesignSections(resonatorPoles, resonatorResidues, 2 * sectionCount, warp, scratch) != QO_Success ||
            !(BankGainBound(scratch, sectionCount) <= kMaxBankGainBound))
            return false;
        sectionBank.sectionCount = sectionCount;
        sectionBank.SetSections(scratch, directGain);
        return true;
    }
    // A bank larger than the scratch: check every chunk first, so that a
    // failing pair leaves the previous coefficients in place, then expand
    // chunk by chunk.
    auto designChunk = [&](uint32_t first, uint32_t count) {
        return DesignSections(resonatorPoles + 4 * first, resonatorResidues + 4 * first, 2 * count, warp, scratch);
    };
    auto chunkAt = [&](uint32_t first) {
        return sectionCount - first < kScratchSections ? sectionCount - first : kScratchSections;
    };
    double bound = 0.0;
    for (uint32_t first = 0; first < sectionCount; first += kScratchSections)
    {
        if (designChunk(first, chunkAt(first)) != QO_Success)
            return false;
        bound += BankGainBound(scratch, chunkAt(first));
    }
    if (!(bound <= kMaxBankGainBound))
        return false;
    WidebandSection* bank = sectionBank.sections;
    for (uint32_t first = 0; first < sectionCount; first += kScratchSections)
    {
        const uint32_t count = chunkAt(first);
        designChunk(first, count);
        sectionBank.sections = bank + first;
        sectionBank.sectionCount = count;
        sectionBank.SetSections(scratch, directGain);
    }
    sectionBank.sections = bank;
    sectionBank.sectionCount = sectionCount;
    return true;
}

QoResult QoBonkel::LoadResonator(IQoPluginMemAlloc* hostAllocator, bool reallocateSections, bool reallocateModes)
{
    modesReloaded = 0;
    BonkelMedia media;
    if (!FetchMedia(sourceContext, resonatorIndex, media))
        return QO_Fail;
    resonatorHeader = HeaderWords(media);
    if (resonatorHeader.residueCount == 0 || resonatorHeader.poleCount == 0)
    {
        // No sections and no modes from this file: the direct path carries
        // the exciter file's own direct gain.
        sectionBank.directGain = PlayableOrZero(exciterHeader.directGain);
        return QO_Success;
    }
    resonatorStep =
        exp2f(snapshot.resonatorPitchCents * kCentsToOctaves) * resonatorHeader.sampleRate / float(outputRate);

    if (reallocateSections)
    {
        const QoResult result = AllocateResonatorBuffers(hostAllocator);
        if (result != QO_Success)
            return result;
    }
    if (resonatorPoles == nullptr || resonatorResidues == nullptr)
        return QO_Success;  // never allocated at Init: nothing to filter with

    // Every copy stays within the buffers sized at Init.
    const uint32_t poles = resonatorHeader.poleCount < poleCapacity ? resonatorHeader.poleCount : poleCapacity;
    const uint32_t residues =
        resonatorHeader.residueCount < residueCapacity ? resonatorHeader.residueCount : residueCapacity;
    media.CopyPoles(resonatorPoles, poles);
    media.CopyResidues(resonatorResidues, residues);

    if (reallocateSections || sectionBank.sections == nullptr)
    {
        if (!reallocateSections)
            return QO_Success;
        sectionBank.Free(hostAllocator);
        const QoResult result = sectionBank.Allocate(hostAllocator, sectionCapacity);
        if (result != QO_Success)
            return result;
    }
    uint32_t sectionCount = poles / 2;
    if (sectionCount > residues / 2)
        sectionCount = residues / 2;
    if (sectionCount > sectionCapacity)
        sectionCount = sectionCapacity;
    if (!DesignAndSetSections(sectionCount))
        return QO_Fail;

    // The modes are about to be reloaded: first they take what the lanes keep.
    modeBank.SettleModes();
    if (reallocateModes)
    {
        modeBank.Free(hostAllocator);
        const QoResult result = modeBank.Allocate(hostAllocator, maxModeCount);
        if (result != QO_Success)
            return result;
    }
    uint32_t modeCount = resonatorHeader.modeCount;
    if (modeCount > uint32_t(maxModeCount > 0 ? maxModeCount : 0))
        modeCount = uint32_t(maxModeCount > 0 ? maxModeCount : 0);
    modeBank.modeCount = modeCount;
    if (modeCount == 0 || modeBank.modes == nullptr)
        return QO_Success;
    ModeRecordView record;
    bool more = media.FirstMode(record);
    uint32_t loaded = 0;
    for (; loaded < modeCount && more; ++loaded)
    {
        NarrowbandMode& mode = modeBank.modes[loaded];
        mode.Reload(outputRate, record.baseFrequency, record.initialPhase, snapshot.frequencyWarp,
                    record.breakpointCount, resonatorHeader.endTime, record.breakpoints);
        more = media.NextMode(record);
    }
    // Reloading tunes and restarts each mode; the hit start that follows
    // need not do it again unless some modes kept older records.
    modesReloaded = loaded == modeCount ? 1 : 0;
    return QO_Success;
}

void QoBonkel::RetuneResonator()
{
    if (resonatorHeader.residueCount == 0 || resonatorHeader.poleCount == 0)
        return;
    resonatorStep =
        exp2f(snapshot.resonatorPitchCents * kCentsToOctaves) * resonatorHeader.sampleRate / float(outputRate);
    if (resonatorPoles == nullptr || sectionBank.sections == nullptr)
        return;
    if (!DesignAndSetSections(sectionBank.sectionCount))
        return;  // sections and modes stay as they were
    modeBank.SettleModes();
    for (uint32_t j = 0; j < modeBank.modeCount && modeBank.modes != nullptr; ++j)
        modeBank.modes[j].Tune(snapshot.frequencyWarp);
}
