// Renders a whole sound through a loaded plug-in, as a host would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QoHostSourceContext.h"

struct QoPluginRegistration;

// Everything a host decides about one sound and its voice.
struct QoSoundDescription
{
    std::vector<QoHostSourceContext::Media> files;  // analysis files by index
    float weight = 1.0f;
    float force = 1.0f;
    float strikePoint = 0.0f;
    float coarseness = 0.0f;
    float outputLevel = 0.0f;  // dB
    float loopInterval = 0.0f; // seconds
    float weightRandom = 0.0f;
    float forceRandom = 0.0f;
    float strikePointRandom = 0.0f;
    float coarsenessRandom = 0.0f;
    uint64_t exciterMask = 0x7FFFFFFFFFFFFFFFull;
    uint64_t resonatorMask = 0x7FFFFFFFFFFFFFFFull;
    int16_t exciterSelectMode = 1;  // 1 random, 0 fixed
    int16_t resonatorSelectMode = 1;
    int16_t exciterFixedIndex = 0;
    int16_t resonatorFixedIndex = 0;
    int16_t loopCount = 1;  // 0 endless (then maxSeconds bounds the render)
    uint16_t bufferFrames = 512;
    uint32_t seed = 1;          // seeds the host's random integers
    uint32_t selectionKey = 0;
    double maxSeconds = 600.0;  // safety bound for endless voices
};

// One hit as the host saw it: the files the voice asked for at its start.
struct QoHitInfo
{
    uint64_t startFrame = 0;
    int32_t exciterFile = -1;
    int32_t resonatorFile = -1;
};

struct QoRenderResult
{
    bool ok = false;
    std::string error;  // why Init failed, with the plug-in's messages
    std::vector<float> samples;  // mono, 48000 Hz
    std::vector<QoHostSourceContext::Message> messages;
    std::vector<QoHitInfo> hits;
};
