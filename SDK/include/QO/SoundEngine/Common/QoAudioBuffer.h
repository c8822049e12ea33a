// One output buffer handed to a source's Execute.
#pragma once

#include <cstddef>
#include <cstdint>

struct QoAudioBuffer
{
    float* samples;        // mono 32-bit float samples, maxFrames of them
    void* reserved;        // the host's; sources leave it alone
    uint32_t state;        // written by Execute: QO_DataReady or QO_NoMoreData
    uint16_t maxFrames;    // frames offered
    uint16_t validFrames;  // frames written by Execute
};

// Field order is fixed; pointer fields take the target's pointer size.
static_assert(offsetof(QoAudioBuffer, samples) == 0, "QoAudioBuffer layout");
static_assert(offsetof(QoAudioBuffer, reserved) == sizeof(void*), "QoAudioBuffer layout");
static_assert(offsetof(QoAudioBuffer, state) == 2 * sizeof(void*), "QoAudioBuffer layout");
static_assert(offsetof(QoAudioBuffer, maxFrames) == 2 * sizeof(void*) + 4, "QoAudioBuffer layout");
static_assert(offsetof(QoAudioBuffer, validFrames) == 2 * sizeof(void*) + 6, "QoAudioBuffer layout");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(QoAudioBuffer, state) == 8 && offsetof(QoAudioBuffer, maxFrames) == 12 &&
                  offsetof(QoAudioBuffer, validFrames) == 14 && sizeof(QoAudioBuffer) == 16,
              "QoAudioBuffer 32-bit layout");
#else
static_assert(offsetof(QoAudioBuffer, state) == 16 && offsetof(QoAudioBuffer, maxFrames) == 20 &&
                  offsetof(QoAudioBuffer, validFrames) == 22 && sizeof(QoAudioBuffer) == 24,
              "QoAudioBuffer 64-bit layout");
#endif
