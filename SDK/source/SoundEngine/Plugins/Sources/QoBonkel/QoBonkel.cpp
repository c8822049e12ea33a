// The plug-in instance: lifecycle, media loading and the render loop.
#include "QoBonkel.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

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

namespace
{
constexpr float kCentsToOctaves = 0.00083333335f;
// Exciter step per hertz of file rate at the lowest pitch (-480 cents) and
// the output rate 48000: 2^-0.4 / 48000.
constexpr float kLowestStepPerHertz = 1.57887134e-05f;
constexpr float kMaxDepth = 1.7888544f;
constexpr uint32_t kOutputRate = 48000;
// Sections designed in one pass on the stack; larger banks go in chunks.
constexpr uint32_t kScratchSections = 128;

// Float to unsigned by truncation, saturating instead of overflowing; NaN
// and anything not above 0 give 0.
uint32_t TruncateToU32(float x)
{
    if (!(x > 0.0f))
        return 0;
    if (x >= 4294967296.0f)
        return UINT32_MAX;
    return uint32_t(x);
}

uint32_t RoundUpTo(uint32_t x, uint32_t multiple)
{
    const uint64_t r = (uint64_t(x) + multiple - 1) / multiple * multiple;
    return r > UINT32_MAX ? UINT32_MAX / multiple * multiple : uint32_t(r);
}

// A gain or time from an analysis file that is no finite number counts as 0.
// Gains and samples beyond this magnitude are no recording's: they count as
// 0, so that no product on the way to the output can overflow to infinity.
constexpr float kLargestFileValue = 1e9f;

// A file value that can be played: finite and of plausible magnitude.
float PlayableOrZero(float x)
{
    return std::fabs(x) <= kLargestFileValue ? x : 0.0f;  // false for NaN too
}

float FiniteOrZero(float x)
{
    return std::isfinite(x) ? x : 0.0f;
}

// Sets every subnormal sample to 0. A subnormal reaching the host's buffer
// slows every stage after it on targets without a flush-to-zero mode, and
// the plug-in cannot rely on the host's floating-point mode, so the test is
// made on the values themselves.
void FlushSubnormals(float* samples, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
    {
        const float x = samples[i];
        samples[i] = std::fabs(x) < FLT_MIN ? 0.0f : x;
    }
}

// [0, 1], NaN to 0.
float Clamp01(float x)
{
    return !(x > 0.0f) ? 0.0f : (x > 1.0f ? 1.0f : x);
}

// The header words the instance keeps: offsets 0 to 35.
BonkelMediaHeader HeaderWords(const BonkelMedia& media)
{
    BonkelMediaHeader words = {};
    std::memcpy(&words, &media.Header(), 36);
    return words;
}

void FreeBuffer(IQoPluginMemAlloc* allocator, float*& buffer)
{
    if (buffer != nullptr)
        allocator->FreeMemory(buffer);
    buffer = nullptr;
}
}  // namespace

QoBonkel::QoBonkel() = default;

IQoSourcePlugin* CreateBonkel(IQoPluginMemAlloc* allocator)
{
    void* memory = allocator->AllocateMemory(sizeof(QoBonkel), kBonkelSource, kInstanceLine);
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

    snapshot = params->derived;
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
    if (exciterRaw == nullptr && maxExciterSamples != 0)
    {
        result = AllocateExciterBuffers(hostAllocator);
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
    narrowband.StartHit(snapshot, narrowband.modes, uint8_t(narrowband.modeCount));
    wideband.lastGain = 1.0f;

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
    FreeBuffer(hostAllocator, exciterRaw);
    FreeBuffer(hostAllocator, exciterResampled);
    FreeBuffer(hostAllocator, resonatorPoles);
    FreeBuffer(hostAllocator, resonatorResidues);
    wideband.Free(hostAllocator);
    narrowband.Free(hostAllocator);
    this->~QoBonkel();
    hostAllocator->FreeMemory(this);
    return QO_Success;
}

QoResult QoBonkel::Reset()
{
    if (!initialised)
        return QO_Success;
    snapshot = params->derived;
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

void QoBonkel::RestartSynthesizers()
{
    narrowband.Retune(snapshot.frequencyWarp);
    narrowband.StartHit(snapshot, narrowband.modes, uint8_t(narrowband.modeCount));
    wideband.ResetState();
    wideband.lastGain = 1.0f;
    exciterReadPos = 0;
    resonatorDelayDone = 0;
}

void QoBonkel::AlignOnsets()
{
    resonatorDelay = 0;
    // An onset that is no finite number counts as 0: an infinite gap would
    // hold the modes back, and stretch every hit, for the longest delay there is.
    const float e = exp2f(snapshot.exciterPitchCents * -kCentsToOctaves) * FiniteOrZero(exciterHeader.onsetTime);
    const float r = FiniteOrZero(resonatorHeader.onsetTime);
    if (e > r && std::fabs(r - e) > 0.01f)
        resonatorDelay = TruncateToU32(float(outputRate) * std::fabs(r - e)) & ~3u;
}

void QoBonkel::ComputeIterationLength()
{
    uint32_t resonatorFrames = 0;
    if (resonatorStep != 0.0f && !std::isnan(resonatorStep))
        resonatorFrames = TruncateToU32(float(resonatorHeader.endTime) / resonatorStep);
    uint64_t soundFrames = uint64_t(resonatorDelay) + resonatorFrames;
    if (soundFrames < exciterLength)
        soundFrames = exciterLength;
    if (soundFrames > UINT32_MAX)
        soundFrames = UINT32_MAX;

    const float exciterRatio = exp2f(snapshot.exciterPitchCents * kCentsToOctaves);
    const float resonatorRatio = exp2f(snapshot.resonatorPitchCents * kCentsToOctaves);
    const float ratio = exciterRatio < resonatorRatio ? exciterRatio : resonatorRatio;
    float interval = snapshot.loopInterval;
    interval = !(interval >= 0.001f) ? 0.001f : (interval > 10.0f ? 10.0f : interval);

    float seconds = float(soundFrames) / (ratio * float(outputRate));
    if (!(seconds >= interval))
        seconds = interval;
    iterationLength = RoundUpTo(TruncateToU32(seconds * float(outputRate)), 4);
    if (iterationLength == 0)
        iterationLength = 4;  // never 0: the bookkeeping divides by it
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
    snapshot = params->derived;
    bool render = true;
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
        const QoResult exciter = LoadExciter(allocator, false);
        ChooseResonator();
        const QoResult resonator = LoadResonator(allocator, false, false);
        selectionMgr->Store(sourceContext->GetSelectionKey(), exciterIndex, resonatorIndex);
        render = exciter == QO_Success && resonator == QO_Success;
    }
    AlignOnsets();
    RestartSynthesizers();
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

// ---------------------------------------------------------------- exciter

QoResult QoBonkel::AllocateExciterBuffers(IQoPluginMemAlloc* hostAllocator)
{
    FreeBuffer(hostAllocator, exciterRaw);
    FreeBuffer(hostAllocator, exciterResampled);
    exciterCapacity = 0;
    if (maxExciterSamples == 0)
        return QO_Fail;
    const uint64_t rawBytes = uint64_t(maxExciterSamples) * 4;
    if (rawBytes > UINT32_MAX)
        return QO_Fail;
    exciterRaw = static_cast<float*>(hostAllocator->AllocateMemory(uint32_t(rawBytes), kBonkelSource, kExciterRawLine));
    if (exciterRaw == nullptr)
        return QO_Fail;
    std::memset(exciterRaw, 0, size_t(rawBytes));

    // Room for the longest resampled excitation of any file of the sound:
    // its lowest rate at the lowest pitch, in whole runs of 16 floats.
    const float rate = sizes.minSampleRate > 0.0f ? sizes.minSampleRate : exciterHeader.sampleRate;
    const float m = rate * kLowestStepPerHertz;
    uint64_t bytes = 0;
    if (m > 0.0f)
    {
        const float n = float(maxExciterSamples) / m;
        if (!(n < 1073741808.0f))
            return QO_Fail;  // no host buffer can hold it
        bytes = (uint64_t(TruncateToU32(n)) * 4 + 60) / 64 * 64;
    }
    exciterResampled =
        static_cast<float*>(hostAllocator->AllocateMemory(uint32_t(bytes), kBonkelSource, kExciterResampledLine));
    if (exciterResampled == nullptr)
        return QO_Fail;
    std::memset(exciterResampled, 0, size_t(bytes));
    exciterCapacity = uint32_t(bytes / 4);
    return QO_Success;
}

void QoBonkel::Interpolate()
{
    const uint32_t n = exciterHeader.exciterSampleCount;
    const float nf = float(n);
    const float step = exciterStep;
    const float* raw = exciterRaw;
    float* out = exciterResampled;
    float p = 0.0f;
    uint32_t i = 0;
    while (p < nf && i < exciterLength)
    {
        uint32_t lo = uint32_t(floorf(p));
        uint32_t hi = uint32_t(ceilf(p));
        if (lo > n - 1)
            lo = n - 1;
        if (hi > n - 1)
            hi = n - 1;
        const float frac = p - truncf(p);
        out[i] = frac * (raw[hi] - raw[lo]) + raw[lo];
        ++i;
        p += step;  // accumulated, not i * step
    }
    for (; i < exciterLength; ++i)
        out[i] = 0.0f;
}

void QoBonkel::ResampleExciter()
{
    const uint32_t n = exciterHeader.exciterSampleCount;
    if (n == 0)
        return;
    exciterStep = exp2f(snapshot.exciterPitchCents * kCentsToOctaves) * exciterHeader.sampleRate / float(outputRate);
    exciterLength = 0;
    if (exciterStep != 0.0f && !std::isnan(exciterStep))
        exciterLength = RoundUpTo(TruncateToU32(float(n) / exciterStep), 16);
    if (exciterLength > exciterCapacity)
        exciterLength = exciterCapacity / 16 * 16;
    if (exciterLength == 0 || exciterRaw == nullptr || exciterResampled == nullptr)
    {
        exciterLength = 0;
        return;
    }
    Interpolate();
}

QoResult QoBonkel::LoadExciter(IQoPluginMemAlloc* hostAllocator, bool reallocate)
{
    BonkelMedia media;
    if (!FetchMedia(sourceContext, exciterIndex, media))
        return QO_Fail;
    exciterHeader = HeaderWords(media);
    if (exciterHeader.exciterSampleCount == 0)
        return QO_Success;  // no wideband part for this exciter; buffers keep theirs

    if (reallocate)
    {
        const QoResult result = AllocateExciterBuffers(hostAllocator);
        if (result != QO_Success)
            return result;
    }
    else if (exciterRaw == nullptr || exciterResampled == nullptr)
    {
        // Only a sound without excitation anywhere at Init gets here (its
        // media changed since): nothing to play it with, and no hit start
        // may allocate.
        exciterLength = 0;
        return QO_Success;
    }
    // A block that grew since Init is cut to the buffer sized then.
    if (exciterHeader.exciterSampleCount > maxExciterSamples)
        exciterHeader.exciterSampleCount = maxExciterSamples;
    media.CopySamples(exciterRaw, exciterHeader.exciterSampleCount);
    // A sample that is no number, or so large that the sections overflow on
    // it, would pass through every section into the output and stay in their
    // memory, and a subnormal one would reach the output through the direct
    // path: all count as silence.
    for (uint32_t i = 0; i < exciterHeader.exciterSampleCount; ++i)
        exciterRaw[i] = std::isnormal(exciterRaw[i]) ? PlayableOrZero(exciterRaw[i]) : 0.0f;
    ResampleExciter();
    return QO_Success;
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
    resonatorPoles = static_cast<float*>(hostAllocator->AllocateMemory(uint32_t(poleBytes), kBonkelSource, kPolesLine));
    resonatorResidues =
        static_cast<float*>(hostAllocator->AllocateMemory(uint32_t(residueBytes), kBonkelSource, kResiduesLine));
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
        wideband.sectionCount = sectionCount;
        wideband.SetSections(scratch, directGain);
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
    WidebandSection* bank = wideband.sections;
    for (uint32_t first = 0; first < sectionCount; first += kScratchSections)
    {
        const uint32_t count = chunkAt(first);
        designChunk(first, count);
        wideband.sections = bank + first;
        wideband.sectionCount = count;
        wideband.SetSections(scratch, directGain);
    }
    wideband.sections = bank;
    wideband.sectionCount = sectionCount;
    return true;
}

QoResult QoBonkel::LoadResonator(IQoPluginMemAlloc* hostAllocator, bool reallocateSections, bool reallocateModes)
{
    BonkelMedia media;
    if (!FetchMedia(sourceContext, resonatorIndex, media))
        return QO_Fail;
    resonatorHeader = HeaderWords(media);
    if (resonatorHeader.residueCount == 0 || resonatorHeader.poleCount == 0)
    {
        // No sections and no modes from this file: the direct path carries
        // the exciter file's own direct gain.
        wideband.directGain = PlayableOrZero(exciterHeader.directGain);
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

    if (reallocateSections || wideband.sections == nullptr)
    {
        if (!reallocateSections)
            return QO_Success;
        wideband.Free(hostAllocator);
        const QoResult result = wideband.Allocate(hostAllocator, sectionCapacity);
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

    if (reallocateModes)
    {
        narrowband.Free(hostAllocator);
        const QoResult result = narrowband.Allocate(hostAllocator, maxModeCount);
        if (result != QO_Success)
            return result;
    }
    uint32_t modeCount = resonatorHeader.modeCount;
    if (modeCount > uint32_t(maxModeCount > 0 ? maxModeCount : 0))
        modeCount = uint32_t(maxModeCount > 0 ? maxModeCount : 0);
    narrowband.modeCount = modeCount;
    if (modeCount == 0 || narrowband.modes == nullptr)
        return QO_Success;
    ModeRecordView record;
    bool more = media.FirstMode(record);
    for (uint32_t j = 0; j < modeCount && more; ++j)
    {
        NarrowbandMode& mode = narrowband.modes[j];
        mode.Load(outputRate, record.baseFrequency, record.initialPhase, snapshot.frequencyWarp);
        mode.SetBreakpoints(record.breakpointCount, resonatorHeader.endTime, record.breakpoints);
        more = media.NextMode(record);
    }
    return QO_Success;
}

void QoBonkel::RetuneResonator()
{
    if (resonatorHeader.residueCount == 0 || resonatorHeader.poleCount == 0)
        return;
    resonatorStep =
        exp2f(snapshot.resonatorPitchCents * kCentsToOctaves) * resonatorHeader.sampleRate / float(outputRate);
    if (resonatorPoles == nullptr || wideband.sections == nullptr)
        return;
    if (!DesignAndSetSections(wideband.sectionCount))
        return;  // sections and modes stay as they were
    for (uint32_t j = 0; j < narrowband.modeCount && narrowband.modes != nullptr; ++j)
        narrowband.modes[j].Tune(snapshot.frequencyWarp);
}

// ------------------------------------------------------------ render loop

void QoBonkel::Execute(QoAudioBuffer* buffer)
{
    if (!initialised)
    {
        buffer->validFrames = 0;
        buffer->state = QO_NoMoreData;
        return;
    }
    // Longer buffers are rendered as consecutive pieces of at most 4096
    // frames, exactly as if the host had handed them over one by one.
    const uint32_t total = buffer->maxFrames;
    uint32_t done = 0;
    uint32_t state = QO_NoMoreData;
    do
    {
        const uint32_t piece = total - done < kMaxRenderFrames ? total - done : kMaxRenderFrames;
        uint16_t valid = 0;
        RenderBlock(buffer->samples + done, uint16_t(piece), valid, state);
        FlushSubnormals(buffer->samples + done, valid);
        done += valid;
        if (state == QO_NoMoreData)
            break;
    } while (done < total);
    buffer->validFrames = uint16_t(done);
    buffer->state = state;
}

void QoBonkel::RenderBlock(float* samples, uint16_t maxFrames, uint16_t& validFrames, uint32_t& state)
{
    bool render = true;
    uint32_t m = hitPosition;
    if (newHitPending)
    {
        render = BeginHit();
        m = 0;
    }

    // Frame bookkeeping: a hit ends at a buffer boundary, the voice where
    // the current hit reaches loopsRemaining x iterationLength.
    const uint64_t length = iterationLength;
    uint32_t n = maxFrames;
    const uint64_t end = uint64_t(m) + n;
    if (loopsRemaining == 0)
    {
        hitPosition = uint32_t(end);
        state = QO_DataReady;
        newHitPending = end / length != m / length;
    }
    else
    {
        const int64_t total = int64_t(loopsRemaining) * int64_t(length) - int64_t(m);
        const uint64_t left = total > 0 ? uint64_t(total) : 0;
        if (left > n)
        {
            hitPosition = uint32_t(end);
            state = QO_DataReady;
            newHitPending = end / length < uint64_t(loopsRemaining > 0 ? loopsRemaining : 0) && end / length != m / length;
        }
        else
        {
            n = uint32_t(left);
            hitPosition = uint32_t(m + left);
            state = QO_NoMoreData;
            newHitPending = 0;
        }
    }
    validFrames = uint16_t(n);
    if (n == 0)
        return;
    std::memset(samples, 0, size_t(n) * sizeof(float));
    if (!render)
        return;

    // The exciter through the sections. The block that reaches the end of
    // the excitation plays what is left of it, its fade reaching the end on
    // its last sample.
    if (exciterHeader.exciterSampleCount != 0 && exciterReadPos < exciterLength && exciterResampled != nullptr)
    {
        const uint32_t remaining = exciterLength - exciterReadPos;
        const uint32_t frames = n < remaining ? n : remaining;
        const float t = n < remaining ? float(exciterReadPos + n) / float(exciterLength) : 1.0f;
        const float shape = Clamp01(snapshot.exciterFade);
        const float fade = shape > 0.0f ? fadeCurve(t, shape) : 1.0f;
        wideband.Render(exciterResampled + exciterReadPos, frames, Clamp01(snapshot.forceShape),
                        Clamp01(snapshot.strikePoint), fade * snapshot.wideGain, snapshot.outputGain, samples);
    }
    if (exciterReadPos < exciterLength)
        exciterReadPos = uint64_t(exciterReadPos) + n > UINT32_MAX ? UINT32_MAX : exciterReadPos + n;

    // The modes, once the resonator delay has passed.
    if (resonatorHeader.residueCount == 0 || resonatorHeader.poleCount == 0 || narrowband.modes == nullptr)
        return;
    uint32_t k = 0;
    if (resonatorDelayDone < resonatorDelay)
    {
        k = resonatorDelay - resonatorDelayDone < n ? resonatorDelay - resonatorDelayDone : n;
        resonatorDelayDone += k;
    }
    if (resonatorDelayDone < resonatorDelay || n == k)
        return;
    const float depth = Clamp01(snapshot.coarseness) * kMaxDepth;
    narrowband.Render(Clamp01(snapshot.forceShape), Clamp01(snapshot.resonatorFade), depth,
                      Clamp01(snapshot.strikePoint), narrowband.modes, uint8_t(narrowband.modeCount), resonatorStep,
                      n - k, snapshot.narrowGain, snapshot.outputGain, samples + k);
}
