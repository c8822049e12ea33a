// The vocabulary every host part shares: what a host decides about one
// sound and its voices, and what it sees of their hits. Plain records; the
// renderer, the parameter object's filler and the voice all build on them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QoHostSourceContext.h"

// The plug-in's output rate and the most frames a host buffer offers.
constexpr uint32_t kQoOutputRate = 48000;
constexpr uint32_t kQoMaxBufferFrames = 4096;

// The values one hit plays.
struct QoHitValues
{
    float weight = 0.0f;
    float force = 0.0f;
    float strikePoint = 0.0f;
    float coarseness = 0.0f;
};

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

    // The 60-byte little-endian parameter block of the sound. Pure; no
    // allocation beyond the returned vector.
    std::vector<uint8_t> ParameterBlock() const;

    // What a description allows: buffer frames 4..4096 in multiples of 4,
    // 1..32767 files, a loop count of 0 or more, finite parameters, a
    // positive maxSeconds. Empty when fine, else what is wrong.
    std::string Check() const;

    // The values hit `hitNumber` (from 1) of a voice plays, given the voice's
    // seed: the first hit plays the values as set; hit k >= 2 plays the
    // variation drawn at the start of hit k - 1 (at Init for hit 2), four
    // draws per hit start in the order Weight, Force, StrikePoint, Coarseness.
    QoHitValues HitValues(uint32_t voiceSeed, uint32_t hitNumber) const;
};

// One hit as the host saw it: the files the voice asked for at its start.
// A host sees a hit start as media requests (a sound of several files) or as
// one hit less in the voice's remaining duration (a finite voice); an
// endless voice of a single file shows neither, so only its first hit is
// recorded.
struct QoHitInfo
{
    uint64_t startFrame = 0;
    int32_t exciterFile = -1;
    int32_t resonatorFile = -1;
    // Additions below: which voice played the hit, every media index the voice
    // asked for at the hit start (in request order), and the Weight, Force,
    // StrikePoint and Coarseness the hit plays (the values as set plus the
    // variation the host recomputes from the voice's seed).
    uint32_t voice = 0;
    std::vector<int32_t> mediaRequests;
    float weight = 0.0f;
    float force = 0.0f;
    float strikePoint = 0.0f;
    float coarseness = 0.0f;
};

// One voice of a render.
struct QoVoiceInfo
{
    uint64_t startFrame = 0;  // in the rendered samples
    uint64_t frames = 0;
    uint32_t seed = 0;        // the first random integer the voice was given
    float expectedSeconds = 0.0f;  // GetDuration right after Init
    bool truncated = false;   // cut at maxSeconds before the voice ended
};

