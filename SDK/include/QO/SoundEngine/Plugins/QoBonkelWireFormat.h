// What a host and the plug-in exchange besides the interfaces: codes, parameter ids and types, the parameter block, limits.
#pragma once

#include <cstdint>

// ---- Registration ------------------------------------------------------
// The plug-in's codes: in its registration node, in GetPluginInfo (type code
// only) and in the registration of its process-wide callback.
constexpr uint8_t kBonkelTypeCode = 2;
constexpr uint32_t kBonkelCompanyId = 0;
constexpr uint32_t kBonkelPluginId = 184;

// The reason with which a host calls the node's registration callback so
// that the plug-in registers its process-wide callbacks; other reasons do
// nothing.
constexpr uint32_t kBonkelRegistrationReason = 1;

// The host location at which the plug-in's process-wide teardown runs (it
// frees the selection memory shared by all voices).
constexpr uint32_t kBonkelTeardownLocation = 128;

// ---- Parameter ids of SetParameter ------------------------------------------
// Values are little-endian; SetParameter reads BonkelParamValueBytes(id)
// bytes. Floats are 32-bit IEEE.
constexpr int16_t kParamWeight = 0;              // float
constexpr int16_t kParamWeightRandom = 1;        // float
constexpr int16_t kParamForce = 2;               // float
constexpr int16_t kParamForceRandom = 3;         // float
constexpr int16_t kParamStrikePoint = 4;         // float
constexpr int16_t kParamStrikePointRandom = 5;   // float
constexpr int16_t kParamCoarseness = 6;          // float
constexpr int16_t kParamCoarsenessRandom = 7;    // float
constexpr int16_t kParamLoopInterval = 8;        // float, seconds
// OutputLevel, in dB, becomes one gain g = 10^(dB/20) (-96 dB and below:
// exactly 0) that enters the two halves of the sound differently: the modes
// once, the body-filter half twice (once in the gain ramp of the section
// bank, once in every section's and the direct path's weight). A -6 dB
// setting therefore lowers the modes by 6 dB and the body-filter half by
// 12 dB. Stored sounds rely on this balance between the halves; it stays.
constexpr int16_t kParamOutputLevel = 9;         // float, dB
constexpr int16_t kParamExciterSelectMode = 10;  // int16: kSelectRandom or kSelectFixed
constexpr int16_t kParamExciterFixedIndex = 11;  // int16, file index
constexpr int16_t kParamResonatorSelectMode = 12;  // int16
constexpr int16_t kParamResonatorFixedIndex = 13;  // int16
constexpr int16_t kParamFileCount = 14;            // int32
constexpr int16_t kParamExciterFileMask = 15;      // uint64: low 32-bit word first
constexpr int16_t kParamResonatorFileMask = 16;    // uint64: low 32-bit word first
constexpr int16_t kParamIgnored = 0x7FFF;          // accepted, reads nothing

// Select modes (ids 10 and 12).
constexpr int16_t kSelectRandom = 1;  // a file chosen at random from the candidates
constexpr int16_t kSelectFixed = 0;   // the fixed index

// Default file masks: bits 0 to 62 set, bit 63 clear. Files from index 64
// on reuse the mask's bits from bit 0.
constexpr uint32_t kDefaultFileMaskLow = 0xFFFFFFFFu;
constexpr uint32_t kDefaultFileMaskHigh = 0x7FFFFFFFu;

// ---- The parameter table ----------------------------------------------------
// One row per parameter id, in id order: everything a host, the plug-in's
// clamps and the tools know about a parameter. A new parameter is one row
// here (and its id above) plus its use in the synthesis.
enum class BonkelParamType : uint8_t
{
    Float32,  // 32-bit IEEE float
    Int16,    // signed 16-bit integer
    Int32,    // signed 32-bit integer
    Mask64,   // 64-bit mask as two unsigned 32-bit words, low word first
};

// The offset of a parameter the block does not carry (it reaches the object
// by id only).
constexpr int32_t kNoBlockOffset = -1;
// No parameter (a row without a random range).
constexpr int16_t kNoParam = -1;

struct BonkelParamInfo
{
    int16_t id;
    const char* name;  // "StrikePoint", as messages name it
    // "strike_point": the Python attribute and the LV2 port symbol; in sound
    // and scene files the key is its camelCase form ("strikePoint"), on the
    // command line its kebab-case form ("--strike-point").
    const char* symbol;
    BonkelParamType type;
    int32_t blockOffset;  // byte offset in the parameter block, or kNoBlockOffset
    // The id of the random range a voice adds to this value at every hit
    // after its first, or kNoParam.
    int16_t randomRange;
    // Where the plug-in reads a clamped value it uses it within [low, high]
    // (NaN at low); an unclamped one is used as set.
    bool clamped;
    float low;
    float high;
    // What a host sends when the user sets nothing (a mask's default is
    // kDefaultFileMaskLow/High, which a float cannot hold).
    float defaultValue;
    const char* unit;  // "" (none), "s" or "dB"
    const char* help;  // one line: what the parameter does
};

constexpr BonkelParamInfo kBonkelParams[] = {
    // id, name, symbol, type, block offset, random range,
    //   clamped, low, high, default, unit,
    //   help
    {kParamWeight, "Weight", "weight", BonkelParamType::Float32, 0, kParamWeightRandom,
     true, 0.01f, 2.0f, 1.0f, "",
     "how heavy the object sounds: above 1 lower (-480 cents at 2) and louder, below 1 fading sooner"},
    {kParamWeightRandom, "WeightRandom", "weight_random", BonkelParamType::Float32, 44, kNoParam,
     false, 0.0f, 0.0f, 0.0f, "",
     "each hit after a voice's first adds a random offset from 0 to this to Weight"},
    {kParamForce, "Force", "force", BonkelParamType::Float32, 4, kParamForceRandom,
     true, 0.05f, 1.0f, 1.0f, "",
     "how hard the object is hit: a softer hit fades sooner and reaches fewer sections and modes"},
    {kParamForceRandom, "ForceRandom", "force_random", BonkelParamType::Float32, 48, kNoParam,
     false, 0.0f, 0.0f, 0.0f, "",
     "each hit after a voice's first adds a random offset from 0 to this to Force"},
    {kParamStrikePoint, "StrikePoint", "strike_point", BonkelParamType::Float32, 12, kParamStrikePointRandom,
     true, 0.0f, 1.0f, 0.0f, "",
     "where the object is struck: weights its sections and modes"},
    {kParamStrikePointRandom, "StrikePointRandom", "strike_point_random", BonkelParamType::Float32, 52, kNoParam,
     false, 0.0f, 0.0f, 0.0f, "",
     "each hit after a voice's first adds a random offset from 0 to this to StrikePoint"},
    {kParamCoarseness, "Coarseness", "coarseness", BonkelParamType::Float32, 16, kParamCoarsenessRandom,
     true, 0.0f, 1.0f, 0.0f, "",
     "depth of the modes' phase modulation: a rougher ring"},
    {kParamCoarsenessRandom, "CoarsenessRandom", "coarseness_random", BonkelParamType::Float32, 56, kNoParam,
     false, 0.0f, 0.0f, 0.0f, "",
     "each hit after a voice's first adds a random offset from 0 to this to Coarseness"},
    {kParamLoopInterval, "LoopInterval", "loop_interval", BonkelParamType::Float32, 8, kNoParam,
     true, 0.001f, 10.0f, 0.0f, "s",
     "shortest time from hit to hit of a repeating voice (a hit never lasts less than its sound)"},
    {kParamOutputLevel, "OutputLevel", "output_level", BonkelParamType::Float32, 40, kNoParam,
     true, -96.0f, 24.0f, 0.0f, "dB",
     "level of the whole sound; -96 dB and below mute it"},
    {kParamExciterSelectMode, "ExciterSelectMode", "exciter_select", BonkelParamType::Int16, kNoBlockOffset, kNoParam,
     false, 0.0f, 0.0f, 1.0f, "",
     "how the exciter file is chosen: random (1) from the candidates, or fixed (0) at its index"},
    {kParamExciterFixedIndex, "ExciterFixedIndex", "exciter_index", BonkelParamType::Int16, kNoBlockOffset, kNoParam,
     false, 0.0f, 0.0f, 0.0f, "",
     "the exciter file when its choice is fixed"},
    {kParamResonatorSelectMode, "ResonatorSelectMode", "resonator_select", BonkelParamType::Int16, kNoBlockOffset, kNoParam,
     false, 0.0f, 0.0f, 1.0f, "",
     "how the resonator file is chosen: random (1) from the candidates, or fixed (0) at its index"},
    {kParamResonatorFixedIndex, "ResonatorFixedIndex", "resonator_index", BonkelParamType::Int16, kNoBlockOffset, kNoParam,
     false, 0.0f, 0.0f, 0.0f, "",
     "the resonator file when its choice is fixed"},
    {kParamFileCount, "FileCount", "file_count", BonkelParamType::Int32, 20, kNoParam,
     false, 0.0f, 0.0f, 0.0f, "",
     "number of the sound's analysis files, indices 0 to FileCount - 1"},
    {kParamExciterFileMask, "ExciterFileMask", "exciter_mask", BonkelParamType::Mask64, 24, kNoParam,
     false, 0.0f, 0.0f, 0.0f, "",
     "files that may excite: bit i set, file i may (files from 64 on reuse the bits from bit 0)"},
    {kParamResonatorFileMask, "ResonatorFileMask", "resonator_mask", BonkelParamType::Mask64, 32, kNoParam,
     false, 0.0f, 0.0f, 0.0f, "",
     "files that may resonate: bit i set, file i may (files from 64 on reuse the bits from bit 0)"},
};
constexpr int16_t kBonkelParamCount = int16_t(sizeof(kBonkelParams) / sizeof(kBonkelParams[0]));

// The row of a known id (0 to kBonkelParamCount - 1).
constexpr const BonkelParamInfo& BonkelParam(int16_t id)
{
    return kBonkelParams[id];
}

constexpr bool BonkelParamsInIdOrder()
{
    for (int16_t i = 0; i < kBonkelParamCount; ++i)
        if (kBonkelParams[i].id != i)
            return false;
    return true;
}
static_assert(BonkelParamsInIdOrder() && kBonkelParamCount == kParamResonatorFileMask + 1,
              "one row per id, in id order");

// Bytes of a value of a type.
constexpr int32_t BonkelParamTypeBytes(BonkelParamType type)
{
    return type == BonkelParamType::Float32 || type == BonkelParamType::Int32 ? 4
           : type == BonkelParamType::Int16                                   ? 2
                                                                              : 8;
}

// Bytes of the value that SetParameter reads for `id`: 4 for the floats and
// the file count, 2 for the select modes and fixed indices, 8 for the
// masks, 0 for the ignored id, -1 for an id the plug-in does not know. The
// ids run by type, so a few comparisons answer without the table (the
// plug-in calls this for every id it is given); the check below holds it to
// the table's types.
constexpr int32_t BonkelParamValueBytes(int16_t id)
{
    return id == kParamIgnored                      ? 0
           : id < 0 || id >= kBonkelParamCount      ? -1
           : id <= kParamOutputLevel                ? 4
           : id <= kParamResonatorFixedIndex        ? 2
           : id == kParamFileCount                  ? 4
                                                    : 8;
}

constexpr bool BonkelValueBytesFollowTheTable()
{
    for (int16_t i = 0; i < kBonkelParamCount; ++i)
        if (BonkelParamValueBytes(i) != BonkelParamTypeBytes(kBonkelParams[i].type))
            return false;
    return true;
}
static_assert(BonkelValueBytesFollowTheTable(), "SetParameter reads each id's type from the table");

// ---- The parameter block of Init and SetFromBlock --------------------------
// 60 bytes of little-endian values at the table's offsets. It carries neither
// the select modes nor the fixed indices: those reach the object by id only.
constexpr uint32_t kParamBlockSize = 60;
constexpr uint32_t kBlockWeight = uint32_t(BonkelParam(kParamWeight).blockOffset);
constexpr uint32_t kBlockForce = uint32_t(BonkelParam(kParamForce).blockOffset);
constexpr uint32_t kBlockLoopInterval = uint32_t(BonkelParam(kParamLoopInterval).blockOffset);
constexpr uint32_t kBlockStrikePoint = uint32_t(BonkelParam(kParamStrikePoint).blockOffset);
constexpr uint32_t kBlockCoarseness = uint32_t(BonkelParam(kParamCoarseness).blockOffset);
constexpr uint32_t kBlockFileCount = uint32_t(BonkelParam(kParamFileCount).blockOffset);
// A mask: bits 0 to 31 here, bits 32 to 63 at +4.
constexpr uint32_t kBlockExciterMask = uint32_t(BonkelParam(kParamExciterFileMask).blockOffset);
constexpr uint32_t kBlockResonatorMask = uint32_t(BonkelParam(kParamResonatorFileMask).blockOffset);
constexpr uint32_t kBlockOutputLevel = uint32_t(BonkelParam(kParamOutputLevel).blockOffset);
constexpr uint32_t kBlockWeightRandom = uint32_t(BonkelParam(kParamWeightRandom).blockOffset);
constexpr uint32_t kBlockForceRandom = uint32_t(BonkelParam(kParamForceRandom).blockOffset);
constexpr uint32_t kBlockStrikePointRandom = uint32_t(BonkelParam(kParamStrikePointRandom).blockOffset);
constexpr uint32_t kBlockCoarsenessRandom = uint32_t(BonkelParam(kParamCoarsenessRandom).blockOffset);

// Whether the block's fields cover its 60 bytes once each.
constexpr bool BonkelBlockTiles()
{
    uint64_t covered = 0;
    for (int16_t i = 0; i < kBonkelParamCount; ++i)
    {
        const BonkelParamInfo& p = kBonkelParams[i];
        if (p.blockOffset == kNoBlockOffset)
            continue;
        const int32_t end = p.blockOffset + BonkelParamTypeBytes(p.type);
        if (p.blockOffset < 0 || end > int32_t(kParamBlockSize))
            return false;
        for (int32_t b = p.blockOffset; b < end; ++b)
        {
            if ((covered >> b) & 1u)
                return false;
            covered |= uint64_t(1) << b;
        }
    }
    return covered == (uint64_t(1) << kParamBlockSize) - 1;
}
static_assert(BonkelBlockTiles(), "the block's fields fill its 60 bytes, none overlapping");

// ---- The variation generator ------------------------------------------------
// A voice draws its per-hit variation from a 32-bit linear congruential
// generator seeded once with the host's random integer: x -> x * multiplier +
// increment modulo 2^32. A draw u becomes the offset u * (range * scale), the
// scale 2^-32 formed with the range first. Hosts replay it to tell which
// values each hit plays.
constexpr uint32_t kBonkelRandomMultiplier = 214013u;
constexpr uint32_t kBonkelRandomIncrement = 2531011u;
constexpr float kBonkelRandomScale = 2.32830644e-10f;

// ---- Limits of the analysis files of a sound --------------------------------
// A file holds at most 127 modes (the mode capacity is a signed 8-bit number)
// of at most 100 breakpoints each.
constexpr uint32_t kBonkelMaxModes = 127;
constexpr uint32_t kBonkelMaxBreakpoints = 100;
