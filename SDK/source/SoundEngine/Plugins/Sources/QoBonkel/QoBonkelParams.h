// The parameter object of one sound: host values, derived values and candidate file lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "DerivedValues.h"
#include "QO/SoundEngine/Common/IQoParameterSet.h"
#include "QO/SoundEngine/Common/PluginArray.h"
#include "QO/SoundEngine/Plugins/QoBonkelWireFormat.h"

// Allocation tags of the parameter object.
constexpr const char* kParamsSource = "QoBonkelParams";
constexpr int32_t kParamsCreateTag = 92;
constexpr int32_t kParamsCloneTag = 112;

// Everything the host configures for one sound. The host calls one operation
// at a time; an instance reads it at Init and at every hit start and writes
// its variation and working lists into it, never concurrently with the host.
class QoBonkelParams : public IQoParameterSet
{
public:
    int16_t exciterFixedIndex = 0;
    int16_t resonatorFixedIndex = 0;
    int16_t exciterSelectMode = kSelectRandom;
    int16_t resonatorSelectMode = kSelectRandom;
    uint32_t exciterFileMask[2] = {kDefaultFileMaskLow, kDefaultFileMaskHigh};  // low word first
    uint32_t resonatorFileMask[2] = {kDefaultFileMaskLow, kDefaultFileMaskHigh};
    PluginArray<int32_t> ExciterList;
    PluginArray<int32_t> ExciterWorkingList;
    PluginArray<int32_t> ResonatorList;
    PluginArray<int32_t> ResonatorWorkingList;
    // The derived values the next hit start copies into its snapshot: the
    // host's updates derive them from the values as set, and every hit start
    // of an instance writes here (the Vary operations) the variation it drew
    // for its next hit, until the host sets a value again. This write-back
    // into the shared object is part of the contract with the host.
    DerivedValues nextHit = kDefaultDerivedValues;
    float weightRandomRange = 0.0f;
    float forceRandomRange = 0.0f;
    float strikePointRandomRange = 0.0f;
    float coarsenessRandomRange = 0.0f;
    int32_t fileCount = 0;

    // Host thread, no allocation except ids 14 to 16 (a candidate list may
    // grow). QO_UnknownParamId for ids other than 0..16 and 0x7FFF; QO_Fail,
    // nothing changed, when `value` is null or `size` is shorter than the
    // id's type (float 4, 16-bit 2, 32-bit 4, mask 8). Id 0x7FFF reads nothing.
    QoResult SetParameter(int16_t id, const void* value, uint32_t size) override;

    // Host thread. A copy on `allocator` (allocation tag QoBonkelParams 112) with
    // exact-size lists, or null when the object cannot be allocated. A list
    // whose storage cannot be allocated stays empty.
    QoBonkelParams* Clone(IQoPluginMemAlloc* allocator) override;

    // Host thread. Binds the lists to `allocator`, then reads the block. A
    // size of 0 restores the defaults except on weightClamped, forceClamped,
    // fileCount, the modes, the fixed indices and the lists. QO_Fail, nothing
    // changed, for a block shorter than 60 bytes or null.
    QoResult Init(IQoPluginMemAlloc* allocator, const void* block, uint32_t size) override;

    // Host thread. Releases the lists, destroys the object and returns its
    // memory to `allocator`. The object must not be used afterwards.
    QoResult Term(IQoPluginMemAlloc* allocator) override;

    // Host thread. Reads a whole 60-byte block; QO_Fail, nothing changed,
    // when it is shorter or null. May allocate (candidate lists).
    QoResult SetFromBlock(const void* block, uint32_t size) override;

    // Derived-value updates: v is the value to derive from, r the raw value
    // remembered as the base of later variations. No allocation.
    void UpdateWeight(float v, float r);
    void UpdateForce(float v, float r);
    void UpdateStrikePoint(float v, float r);
    void UpdateCoarseness(float v, float r);
    void UpdateOutputLevel(float dB);

    // The next hit's variation, written into nextHit by an instance's hit
    // start: derive from base + offset, keep base as the raw value, so that
    // variations never accumulate.
    void VaryWeight(float base, float offset);
    void VaryForce(float base, float offset);
    void VaryStrikePoint(float base, float offset);
    void VaryCoarseness(float base, float offset);

    // Rebuilds ExciterList and then ResonatorList from their masks and
    // fileCount (files 0 to 63 at most), and reserves room in each working
    // list for a copy of its list. May allocate; called from the instance's
    // Init and by the rebuilds of SetParameter and SetFromBlock.
    void RebuildLists();

protected:
    // Releases nothing: Term releases the lists before destroying.
    ~QoBonkelParams() override = default;

private:
    // Fades from the clamped weight and force.
    void UpdateFades(float w, float f);
    // Binds the four lists to `allocator`.
    void BindLists(IQoPluginMemAlloc* allocator);
};

// The parameter factory of the registration node: one object with the
// defaults (allocation tag QoBonkelParams 92), lists bound to no allocator.
// Null when the allocator has no memory.
IQoParameterSet* CreateBonkelParams(IQoPluginMemAlloc* allocator);

// The instance copies the derived values as one block of eighteen floats.
static_assert(std::is_same<decltype(QoBonkelParams::nextHit), DerivedValues>::value,
              "the derived values are one block");
static_assert(std::is_standard_layout<DerivedValues>::value && std::is_trivially_copyable<DerivedValues>::value,
              "the derived block copies as plain bytes");
static_assert(sizeof(DerivedValues) == 18 * sizeof(float) && offsetof(DerivedValues, forceShape) == 0 &&
                  offsetof(DerivedValues, outputGain) == 13 * sizeof(float) &&
                  offsetof(DerivedValues, forceRaw) == 15 * sizeof(float) &&
                  offsetof(DerivedValues, strikePointRaw) == 16 * sizeof(float) &&
                  offsetof(DerivedValues, coarsenessRaw) == 17 * sizeof(float),
              "the derived block is eighteen contiguous floats, forceShape first, coarsenessRaw last");
