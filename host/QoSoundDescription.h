// The vocabulary every host part shares: what a host decides about one
// sound and its voices, and what it sees of their hits. Plain records; the
// renderer, the parameter object's filler and the voice all build on them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "QO/SoundEngine/Plugins/QoBonkelWireFormat.h"
#include "QoHostSourceContext.h"

// The plug-in's output rate and the most frames a host buffer offers.
constexpr uint32_t kQoOutputRate = 48000;
constexpr uint32_t kQoMaxBufferFrames = 4096;
// The largest magnitude a host hands on (+24.1 dBFS): as far as OutputLevel's
// +24 dB takes the modes of a sound at full scale. Louder output (the
// body-filter half takes OutputLevel twice: wood-1 at +24 dB peaks at 20.9)
// and files that drive the plug-in to 1e32 are clipped there, with a message.
constexpr float kQoOutputLimit = 16.0f;

// The table's defaults of the float parameters by id; 0 in the slots of the
// other ids.
constexpr std::array<float, kBonkelParamCount> QoFloatDefaults()
{
    std::array<float, kBonkelParamCount> values{};
    for (int16_t id = 0; id < kBonkelParamCount; ++id)
        if (BonkelParam(id).type == BonkelParamType::Float32)
            values[size_t(id)] = BonkelParam(id).defaultValue;
    return values;
}

// The values one hit plays, by id: those of the varied parameters (the
// table's rows with a random range: Weight, Force, StrikePoint and
// Coarseness); the slots of the other ids are unused (0).
struct QoHitValues
{
    std::array<float, kBonkelParamCount> values{};
    float& Value(int16_t id) { return values[size_t(id)]; }
    float Value(int16_t id) const { return values[size_t(id)]; }
};

// Everything a host decides about one sound and its voice.
struct QoSoundDescription
{
    std::vector<QoHostSourceContext::Media> files;  // analysis files by index
    // The float parameters by id: slot i holds the value of the table's row i
    // when that row is a Float32 row, starting at the row's default (what a
    // host sends when the user sets nothing); the slots of the other ids are
    // unused. A row added to the table thereby has its value here, its bytes
    // in the block, its check, its key in sound and scene files, its option
    // and its Python attribute.
    std::array<float, kBonkelParamCount> floats = QoFloatDefaults();
    uint64_t exciterMask = uint64_t(kDefaultFileMaskHigh) << 32 | kDefaultFileMaskLow;
    uint64_t resonatorMask = uint64_t(kDefaultFileMaskHigh) << 32 | kDefaultFileMaskLow;
    int16_t exciterSelectMode = int16_t(BonkelParam(kParamExciterSelectMode).defaultValue);  // 1 random, 0 fixed
    int16_t resonatorSelectMode = int16_t(BonkelParam(kParamResonatorSelectMode).defaultValue);
    int16_t exciterFixedIndex = int16_t(BonkelParam(kParamExciterFixedIndex).defaultValue);
    int16_t resonatorFixedIndex = int16_t(BonkelParam(kParamResonatorFixedIndex).defaultValue);
    int16_t loopCount = 1;  // 0 endless (then maxSeconds bounds the render)
    uint16_t bufferFrames = 512;
    uint32_t seed = 1;          // seeds the host's random integers
    uint32_t selectionKey = 0;
    double maxSeconds = 600.0;  // safety bound for endless voices

    // The value of a float parameter by id (the table's Float32 rows); null
    // for any other id.
    float* Float(int16_t id);
    const float* Float(int16_t id) const;
    // The value of the float parameter `id`, which must be a Float32 row's id
    // (another id is a null dereference).
    float& Value(int16_t id) { return *Float(id); }
    float Value(int16_t id) const { return *Float(id); }

    // The 60-byte little-endian parameter block of the sound, laid out by the
    // parameter table. Pure; no allocation beyond the returned vector.
    std::vector<uint8_t> ParameterBlock() const;

    // What a description allows: buffer frames 4..4096 in multiples of 4,
    // 1..32767 files, a loop count of 0 or more, finite float parameters
    // (named as the table names them), a positive maxSeconds. Empty when fine, else what is wrong.
    std::string Check() const;

    // The values hit `hitNumber` (from 1) of a voice plays, given the voice's
    // seed: the first hit plays the values as set; hit k >= 2 plays the
    // variation drawn at the start of hit k - 1 (at Init for hit 2), one draw
    // per varied parameter at every hit start, in id order (Weight, Force,
    // StrikePoint, Coarseness), as the plug-in draws them.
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
    // asked for at the hit start (in request order), and the values of the
    // varied parameters the hit plays (the values as set plus the variation
    // the host recomputes from the voice's seed).
    uint32_t voice = 0;
    std::vector<int32_t> mediaRequests;
    QoHitValues played;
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

