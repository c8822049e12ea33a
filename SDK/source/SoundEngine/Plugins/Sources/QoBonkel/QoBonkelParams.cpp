// The parameter object: block and per-id updates, derived values, lists, clone and teardown.
#include "QoBonkelParams.h"

#include <math.h>

#include <cstring>
#include <new>

#include "BonkelMedia.h"
#include "QO/SoundEngine/Common/IQoPluginMemAlloc.h"

// Blocks and value buffers are read as they lie in memory.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "parameter blocks are little-endian");

namespace
{
// Rebuilds a candidate list from its mask, then makes sure its working list
// can hold a copy of it. The file choice copies the candidates into the
// working list at every hit start, on the audio thread, and never allocates
// there: the storage is taken here, on the host's thread (and again by every
// voice's Init), in one request of exactly the list's size. When it cannot be
// had, the choice draws from the candidates without the no-repeat rule.
// Indices from 64 on reuse the mask bits, so every index below the count can
// be a candidate; the walk stops at kMediaMaxFileIndices, the first index a
// voice can never load, so a huge count costs what 32768 files cost: a walk
// of 32768 indices, at most 13 growth requests for the list (45575 items)
// and one for its working list.
void FillCandidates(PluginArray<int32_t>& list, PluginArray<int32_t>& working, const uint32_t mask[2],
                    int32_t fileCount)
{
    FillFromMask(list, mask[0], mask[1], fileCount < kMediaMaxFileIndices ? fileCount : kMediaMaxFileIndices);
    if (working.capacity < list.count)
    {
        // CopyFrom takes storage for exactly list.count items in one request;
        // the contents do not matter until the next file choice copies again.
        working.CopyFrom(list);
        working.count = 0;
    }
}

// log2(10) / 20: dB to a base-2 exponent.
constexpr float kDbToLog2 = 0.166096404f;
// The ranges the updates clamp to, from the parameter table.
constexpr float kWeightLow = BonkelParam(kParamWeight).low;
constexpr float kWeightHigh = BonkelParam(kParamWeight).high;
constexpr float kForceLow = BonkelParam(kParamForce).low;
constexpr float kForceHigh = BonkelParam(kParamForce).high;
constexpr float kStrikePointLow = BonkelParam(kParamStrikePoint).low;
constexpr float kStrikePointHigh = BonkelParam(kParamStrikePoint).high;
constexpr float kCoarsenessLow = BonkelParam(kParamCoarseness).low;
constexpr float kCoarsenessHigh = BonkelParam(kParamCoarseness).high;
constexpr float kMuteDb = BonkelParam(kParamOutputLevel).low;
constexpr float kMaxDb = BonkelParam(kParamOutputLevel).high;

// Written so that NaN lands on the lower bound.
inline float Clamp(float x, float lo, float hi)
{
    return !(x >= lo) ? lo : (x > hi ? hi : x);
}

inline float Min(float a, float b)
{
    return b < a ? b : a;
}

inline float Max(float a, float b)
{
    return b > a ? b : a;
}

// Any alignment: the host's buffers need not be aligned.
template <typename T>
inline T Read(const void* bytes, size_t offset)
{
    T value;
    std::memcpy(&value, static_cast<const uint8_t*>(bytes) + offset, sizeof(T));
    return value;
}

// Below a force of 0.1 the modes lose gain linearly.
inline float ForceGain(float f)
{
    return f < 0.1f ? 10.0f * f : 1.0f;
}

}  // namespace

IQoParameterSet* CreateBonkelParams(IQoPluginMemAlloc* allocator)
{
    if (allocator == nullptr)
        return nullptr;
    void* memory = allocator->AllocateMemory(sizeof(QoBonkelParams), kParamsSource, kParamsCreateTag);
    if (memory == nullptr)
        return nullptr;
    return new (memory) QoBonkelParams;
}

void QoBonkelParams::BindLists(IQoPluginMemAlloc* allocator)
{
    PluginArray<int32_t>* lists[] = {&ExciterList, &ExciterWorkingList, &ResonatorList, &ResonatorWorkingList};
    for (PluginArray<int32_t>* list : lists)
    {
        // Storage from another allocator goes back where it came from.
        if (list->allocator != allocator)
            list->Release();
        list->allocator = allocator;
    }
}

QoResult QoBonkelParams::Init(IQoPluginMemAlloc* allocator, const void* block, uint32_t size)
{
    if (size != 0 && (block == nullptr || size < kParamBlockSize))
        return QO_Fail;
    BindLists(allocator);
    if (size != 0)
        return SetFromBlock(block, size);

    // The clamped weight and force, the file count, the modes, the fixed
    // indices and the lists keep their values.
    const float weight = nextHit.weightClamped;
    const float force = nextHit.forceClamped;
    nextHit = kDefaultDerivedValues;
    nextHit.weightClamped = weight;
    nextHit.forceClamped = force;
    exciterFileMask[0] = resonatorFileMask[0] = kDefaultFileMaskLow;
    exciterFileMask[1] = resonatorFileMask[1] = kDefaultFileMaskHigh;
    weightRandomRange = forceRandomRange = strikePointRandomRange = coarsenessRandomRange = 0.0f;
    return QO_Success;
}

QoResult QoBonkelParams::SetFromBlock(const void* block, uint32_t size)
{
    if (block == nullptr || size < kParamBlockSize)
        return QO_Fail;

    // Weight first, reading the force as it stood; the Force update then
    // leaves every derived value depending on the block's two values only.
    const float weight = Read<float>(block, kBlockWeight);
    UpdateWeight(weight, weight);
    const float force = Read<float>(block, kBlockForce);
    UpdateForce(force, force);
    nextHit.loopInterval = Read<float>(block, kBlockLoopInterval);
    const float strikePoint = Read<float>(block, kBlockStrikePoint);
    UpdateStrikePoint(strikePoint, strikePoint);
    const float coarseness = Read<float>(block, kBlockCoarseness);
    UpdateCoarseness(coarseness, coarseness);

    // The block carries no modes: a block always means random choice.
    exciterSelectMode = kSelectRandom;
    resonatorSelectMode = kSelectRandom;

    fileCount = Read<int32_t>(block, kBlockFileCount);
    exciterFileMask[0] = Read<uint32_t>(block, kBlockExciterMask);
    exciterFileMask[1] = Read<uint32_t>(block, kBlockExciterMask + 4);
    FillCandidates(ExciterList, ExciterWorkingList, exciterFileMask, fileCount);
    resonatorFileMask[0] = Read<uint32_t>(block, kBlockResonatorMask);
    resonatorFileMask[1] = Read<uint32_t>(block, kBlockResonatorMask + 4);
    FillCandidates(ResonatorList, ResonatorWorkingList, resonatorFileMask, fileCount);

    UpdateOutputLevel(Read<float>(block, kBlockOutputLevel));
    weightRandomRange = Read<float>(block, kBlockWeightRandom);
    forceRandomRange = Read<float>(block, kBlockForceRandom);
    strikePointRandomRange = Read<float>(block, kBlockStrikePointRandom);
    coarsenessRandomRange = Read<float>(block, kBlockCoarsenessRandom);
    return QO_Success;
}

QoResult QoBonkelParams::SetParameter(int16_t id, const void* value, uint32_t size)
{
    const int32_t needed = BonkelParamValueBytes(id);
    if (needed < 0)
        return QO_UnknownParamId;
    if (needed == 0)
        return QO_Success;
    if (value == nullptr || size < uint32_t(needed))
        return QO_Fail;

    switch (id)
    {
        case kParamWeight:
        {
            const float v = Read<float>(value, 0);
            UpdateWeight(v, v);
            break;
        }
        case kParamForce:
        {
            const float v = Read<float>(value, 0);
            UpdateForce(v, v);
            break;
        }
        case kParamStrikePoint:
        {
            const float v = Read<float>(value, 0);
            UpdateStrikePoint(v, v);
            break;
        }
        case kParamCoarseness:
        {
            const float v = Read<float>(value, 0);
            UpdateCoarseness(v, v);
            break;
        }
        case kParamOutputLevel:
            UpdateOutputLevel(Read<float>(value, 0));
            break;
        case kParamWeightRandom:
            weightRandomRange = Read<float>(value, 0);
            break;
        case kParamForceRandom:
            forceRandomRange = Read<float>(value, 0);
            break;
        case kParamStrikePointRandom:
            strikePointRandomRange = Read<float>(value, 0);
            break;
        case kParamCoarsenessRandom:
            coarsenessRandomRange = Read<float>(value, 0);
            break;
        case kParamLoopInterval:
            nextHit.loopInterval = Read<float>(value, 0);
            break;
        case kParamExciterSelectMode:
            exciterSelectMode = Read<int16_t>(value, 0);
            break;
        case kParamExciterFixedIndex:
            exciterFixedIndex = Read<int16_t>(value, 0);
            break;
        case kParamResonatorSelectMode:
            resonatorSelectMode = Read<int16_t>(value, 0);
            break;
        case kParamResonatorFixedIndex:
            resonatorFixedIndex = Read<int16_t>(value, 0);
            break;
        case kParamFileCount:
            fileCount = Read<int32_t>(value, 0);
            RebuildLists();
            break;
        case kParamExciterFileMask:
            exciterFileMask[0] = Read<uint32_t>(value, 0);
            exciterFileMask[1] = Read<uint32_t>(value, 4);
            FillCandidates(ExciterList, ExciterWorkingList, exciterFileMask, fileCount);
            break;
        case kParamResonatorFileMask:
            resonatorFileMask[0] = Read<uint32_t>(value, 0);
            resonatorFileMask[1] = Read<uint32_t>(value, 4);
            FillCandidates(ResonatorList, ResonatorWorkingList, resonatorFileMask, fileCount);
            break;
        default:
            break;
    }
    return QO_Success;
}

QoBonkelParams* QoBonkelParams::Clone(IQoPluginMemAlloc* allocator)
{
    if (allocator == nullptr)
        return nullptr;
    void* memory = allocator->AllocateMemory(sizeof(QoBonkelParams), kParamsSource, kParamsCloneTag);
    if (memory == nullptr)
        return nullptr;
    QoBonkelParams* clone = new (memory) QoBonkelParams;
    clone->nextHit = nextHit;
    clone->weightRandomRange = weightRandomRange;
    clone->forceRandomRange = forceRandomRange;
    clone->strikePointRandomRange = strikePointRandomRange;
    clone->coarsenessRandomRange = coarsenessRandomRange;
    clone->exciterFixedIndex = exciterFixedIndex;
    clone->resonatorFixedIndex = resonatorFixedIndex;
    clone->exciterSelectMode = exciterSelectMode;
    clone->resonatorSelectMode = resonatorSelectMode;
    clone->fileCount = fileCount;
    std::memcpy(clone->exciterFileMask, exciterFileMask, sizeof(exciterFileMask));
    std::memcpy(clone->resonatorFileMask, resonatorFileMask, sizeof(resonatorFileMask));

    // Exact-size copies; a list that gets no storage stays empty.
    clone->BindLists(allocator);
    clone->ExciterList.CopyFrom(ExciterList);
    clone->ExciterWorkingList.CopyFrom(ExciterWorkingList);
    clone->ResonatorList.CopyFrom(ResonatorList);
    clone->ResonatorWorkingList.CopyFrom(ResonatorWorkingList);
    return clone;
}

QoResult QoBonkelParams::Term(IQoPluginMemAlloc* allocator)
{
    if (allocator == nullptr)
        return QO_Fail;
    ExciterList.Release();
    ResonatorList.Release();
    ExciterWorkingList.Release();
    ResonatorWorkingList.Release();
    this->~QoBonkelParams();
    allocator->FreeMemory(this);
    return QO_Success;
}

void QoBonkelParams::RebuildLists()
{
    FillCandidates(ExciterList, ExciterWorkingList, exciterFileMask, fileCount);
    FillCandidates(ResonatorList, ResonatorWorkingList, resonatorFileMask, fileCount);
}

void QoBonkelParams::UpdateFades(float w, float f)
{
    // A weight below 1 and a small force both make the sound fade sooner.
    const float early = w >= 1.0f ? 0.0f : 1.0f - w;
    const float fade = 1.0f - f + early;
    const float limited = Min(fade, 1.0f);
    nextHit.exciterFade = fade < 0.0f ? 0.0f : 0.8f * limited;
    nextHit.resonatorFade = limited < 0.0f ? 0.0f : limited;
}

void QoBonkelParams::UpdateWeight(float v, float r)
{
    const float w = Clamp(v, kWeightLow, kWeightHigh);
    const float force = nextHit.forceClamped;
    nextHit.weightClamped = w;
    nextHit.weightRaw = r;

    const float d = w - 1.0f;
    nextHit.frequencyWarp = d >= 0.0f ? d * 0.8f : d * 0.5f;

    UpdateFades(w, force);

    // Up to 1 the pitch stays; from 1 to 2 it falls linearly to -480 cents.
    const float h = w < 1.0f ? 0.0f : w * 0.1f - 0.1f;
    const float cents = h < 0.0f ? 0.0f : Min(h, 0.1f) * -4800.0f;
    nextHit.exciterPitchCents = cents;
    nextHit.resonatorPitchCents = cents;

    const float boost = Max(w, 1.0f);
    nextHit.wideGain = boost;
    nextHit.narrowGain = Clamp(ForceGain(force) * boost, 0.0f, 2.0f);
}

void QoBonkelParams::UpdateForce(float v, float r)
{
    const float f = Clamp(v, kForceLow, kForceHigh);
    const float w = nextHit.weightClamped;
    nextHit.forceClamped = f;
    nextHit.forceShape = f;
    nextHit.forceRaw = r;

    const float g = ForceGain(f);
    if (w <= 1.0f)
    {
        nextHit.wideGain = 1.0f;
        nextHit.narrowGain = Clamp(g, 0.0f, 2.0f);
    }
    else
    {
        nextHit.wideGain = Min(w, 2.0f);
        nextHit.narrowGain = Clamp(g * w, 0.0f, 2.0f);
    }

    UpdateFades(w, f);
}

void QoBonkelParams::UpdateStrikePoint(float v, float r)
{
    nextHit.strikePoint = Clamp(v, kStrikePointLow, kStrikePointHigh);
    nextHit.strikePointRaw = r;
}

void QoBonkelParams::UpdateCoarseness(float v, float r)
{
    nextHit.coarseness = Clamp(v, kCoarsenessLow, kCoarsenessHigh);
    nextHit.coarsenessRaw = r;
}

void QoBonkelParams::UpdateOutputLevel(float dB)
{
    // -96 dB and below (NaN included) mute exactly.
    const float x = Clamp(dB, kMuteDb, kMaxDb);
    nextHit.outputGain = x > kMuteDb ? exp2f(x * kDbToLog2) : 0.0f;
}

void QoBonkelParams::VaryWeight(float base, float offset)
{
    UpdateWeight(base + offset, base);
}

void QoBonkelParams::VaryForce(float base, float offset)
{
    UpdateForce(base + offset, base);
}

void QoBonkelParams::VaryStrikePoint(float base, float offset)
{
    UpdateStrikePoint(base + offset, base);
}

void QoBonkelParams::VaryCoarseness(float base, float offset)
{
    UpdateCoarseness(base + offset, base);
}
