// Slot guard: the virtual tables of a real instance and parameter object, read as arrays, hold each operation at its interface slot.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "QO/SoundEngine/Common/IQoParameterSet.h"
#include "QO/SoundEngine/Common/IQoSourcePlugin.h"
#include "QoBonkel.h"
#include "QoBonkelParams.h"
#include "QoRecordingAllocator.h"

// The operations' code, reached by their linkage names rather than through
// any virtual table, so that the table is compared with something it does
// not define. The names follow the Itanium C++ mangling, which every target
// of this project uses.
extern "C"
{
    void BonkelTerm() __asm__("_ZN8QoBonkel4TermEP17IQoPluginMemAlloc");
    void BonkelReset() __asm__("_ZN8QoBonkel5ResetEv");
    void BonkelGetPluginInfo() __asm__("_ZN8QoBonkel13GetPluginInfoER12QoPluginInfo");
    void BonkelSlot5() __asm__("_ZN8QoBonkel13ReservedSlot5Ev");
    void BonkelSlot6() __asm__("_ZN8QoBonkel13ReservedSlot6Ev");
    void BonkelInit() __asm__("_ZN8QoBonkel4InitEP17IQoPluginMemAllocP16IQoSourceContextP15IQoParameterSetR13QoAudioFormat");
    void BonkelGetDuration() __asm__("_ZNK8QoBonkel11GetDurationEv");
    void BonkelSlot9() __asm__("_ZN8QoBonkel13ReservedSlot9Ev");
    void BonkelStopLooping() __asm__("_ZN8QoBonkel11StopLoopingEv");
    void BonkelSlot11() __asm__("_ZN8QoBonkel14ReservedSlot11Ev");
    void BonkelSlot12() __asm__("_ZN8QoBonkel14ReservedSlot12Ev");
    void BonkelExecute() __asm__("_ZN8QoBonkel7ExecuteEP13QoAudioBuffer");

    void ParamsSetParameter() __asm__("_ZN14QoBonkelParams12SetParameterEsPKvj");
    void ParamsClone() __asm__("_ZN14QoBonkelParams5CloneEP17IQoPluginMemAlloc");
    void ParamsInit() __asm__("_ZN14QoBonkelParams4InitEP17IQoPluginMemAllocPKvj");
    void ParamsTerm() __asm__("_ZN14QoBonkelParams4TermEP17IQoPluginMemAlloc");
    void ParamsSetFromBlock() __asm__("_ZN14QoBonkelParams12SetFromBlockEPKvj");
}

namespace
{
struct Operation
{
    int slot;  // 0-based index in the interface's slot list
    const char* name;
    void (*code)();
};

// The interface's slot lists, written out here: slots 0 and 1 are the two
// destructors, the operations follow.
const Operation kInstanceSlots[] = {
    {2, "Term", &BonkelTerm},
    {3, "Reset", &BonkelReset},
    {4, "GetPluginInfo", &BonkelGetPluginInfo},
    {5, "constant 0 (slot 5)", &BonkelSlot5},
    {6, "constant 0 (slot 6)", &BonkelSlot6},
    {7, "Init", &BonkelInit},
    {8, "GetDuration", &BonkelGetDuration},
    {9, "constant 1.0f (slot 9)", &BonkelSlot9},
    {10, "StopLooping", &BonkelStopLooping},
    {11, "constant 1 (slot 11)", &BonkelSlot11},
    {12, "constant 0 (slot 12)", &BonkelSlot12},
    {13, "Execute", &BonkelExecute},
};
constexpr int kInstanceSlotCount = 14;

const Operation kParamsSlots[] = {
    {2, "SetParameter", &ParamsSetParameter},
    {3, "Clone", &ParamsClone},
    {4, "Init", &ParamsInit},
    {5, "Term", &ParamsTerm},
    {6, "SetFromBlock", &ParamsSetFromBlock},
};
constexpr int kParamsSlotCount = 7;

uintptr_t Address(void (*f)())
{
    uintptr_t a;
    std::memcpy(&a, &f, sizeof a);
    return a;
}

// The object's virtual table as an array of code addresses.
std::vector<uintptr_t> Table(const void* object, int count)
{
    const uintptr_t* table;
    std::memcpy(&table, object, sizeof table);
    return std::vector<uintptr_t>(table, table + count);
}

// What a slot holds, by name, for the failure message.
std::string NameAt(uintptr_t code, const Operation* ops, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (Address(ops[i].code) == code)
            return ops[i].name;
    return "no operation of the interface (a destructor?)";
}

template <size_t N>
void ExpectSlots(const std::vector<uintptr_t>& table, const Operation (&ops)[N], const char* what)
{
    for (const Operation& op : ops)
    {
        ASSERT_LT(op.slot, int(table.size()));
        EXPECT_TRUE(table[size_t(op.slot)] == Address(op.code))
            << what << ": slot " << op.slot << " must be " << op.name << " but holds "
            << NameAt(table[size_t(op.slot)], ops, N)
            << "; the virtual destructor has to be declared first, the operations in interface order";
    }
    // Slots 0 and 1 are the destructors: code, but none of the operations.
    for (int slot = 0; slot < 2; ++slot)
    {
        EXPECT_NE(table[size_t(slot)], 0u) << what << ": slot " << slot;
        for (const Operation& op : ops)
            EXPECT_FALSE(table[size_t(slot)] == Address(op.code))
                << what << ": slot " << slot << " must be a destructor but holds " << op.name;
    }
}
}  // namespace

TEST(VtableSlots, InstanceOperationsSitAtTheirInterfaceSlots)
{
    QoRecordingAllocator heap;
    IQoSourcePlugin* instance = CreateBonkel(&heap);
    ASSERT_NE(instance, nullptr);
    ExpectSlots(Table(instance, kInstanceSlotCount), kInstanceSlots, "instance");
    instance->Term(&heap);
}

TEST(VtableSlots, ParameterObjectOperationsSitAtTheirInterfaceSlots)
{
    QoRecordingAllocator heap;
    IQoParameterSet* params = CreateBonkelParams(&heap);
    ASSERT_NE(params, nullptr);
    ExpectSlots(Table(params, kParamsSlotCount), kParamsSlots, "parameter object");
    params->Term(&heap);
}
