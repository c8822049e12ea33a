// The registration node through which a host finds a plug-in.
#pragma once

#include <cstddef>
#include <cstdint>

// Defines the record through which a host finds a plug-in's factories, and the list head that
// chains such records. Starting at the head and following `next`, a host can match the type,
// company and plug-in codes and then create instances and parameter objects through the function
// pointers, without linking to the classes behind them. The static_asserts tie the layout to fixed
// offsets for each pointer size, since both sides read the same memory.
class IQoPluginMemAlloc;
class IQoGlobalContext;
class IQoSourcePlugin;
class IQoParameterSet;

typedef IQoSourcePlugin* (*QoCreateInstanceFunc)(IQoPluginMemAlloc* allocator);
typedef IQoParameterSet* (*QoCreateParamsFunc)(IQoPluginMemAlloc* allocator);
typedef void (*QoRegistrationCallback)(IQoGlobalContext* context, uint32_t reason);

// One node per plug-in loaded into the process, in a singly linked list
// whose head is the exported `g_pQOPluginList`.
struct QoPluginRegistration
{
    QoPluginRegistration* next;
    uint8_t typeCode;
    // Spells out the three bytes that alignment needs after the one-byte code, so that companyId
    // starts on a multiple of four: 4 + 1 + 3 = 8 with 32-bit pointers, 8 + 1 + 3 = 12 with 64-bit
    // ones.
    uint8_t padding[3];
    uint32_t companyId;
    uint32_t pluginId;
    QoCreateInstanceFunc createInstance;
    QoCreateParamsFunc createParams;
    void* reserved0;
    void* reserved1;
    QoRegistrationCallback registrationCallback;
    uint32_t reserved2[6];
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(QoPluginRegistration, typeCode) == 4 && offsetof(QoPluginRegistration, companyId) == 8 &&
                  offsetof(QoPluginRegistration, pluginId) == 12 &&
                  offsetof(QoPluginRegistration, createInstance) == 16 &&
                  offsetof(QoPluginRegistration, createParams) == 20 &&
                  offsetof(QoPluginRegistration, reserved0) == 24 && offsetof(QoPluginRegistration, reserved1) == 28 &&
                  offsetof(QoPluginRegistration, registrationCallback) == 32 &&
                  offsetof(QoPluginRegistration, reserved2) == 36 && sizeof(QoPluginRegistration) == 60,
              "QoPluginRegistration 32-bit layout");
#else
// pluginId ends at 20, so four unnamed bytes precede the 8-byte createInstance at 24. The six
// reserved words end at 64 + 24 = 88, a multiple of 8, so no tail padding follows.
static_assert(offsetof(QoPluginRegistration, typeCode) == 8 && offsetof(QoPluginRegistration, companyId) == 12 &&
                  offsetof(QoPluginRegistration, pluginId) == 16 &&
                  offsetof(QoPluginRegistration, createInstance) == 24 &&
                  offsetof(QoPluginRegistration, createParams) == 32 &&
                  offsetof(QoPluginRegistration, reserved0) == 40 && offsetof(QoPluginRegistration, reserved1) == 48 &&
                  offsetof(QoPluginRegistration, registrationCallback) == 56 &&
                  offsetof(QoPluginRegistration, reserved2) == 64 && sizeof(QoPluginRegistration) == 88,
              "QoPluginRegistration 64-bit layout");
#endif

// The head of the list; null when no plug-in has registered.
extern "C" QoPluginRegistration* g_pQOPluginList;
