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

// Bytes of the value that SetParameter reads for `id`: 4 for the floats and
// the file count, 2 for the select modes and fixed indices, 8 for the
// masks, 0 for the ignored id, -1 for an id the plug-in does not know.
constexpr int32_t BonkelParamValueBytes(int16_t id)
{
    return id == kParamIgnored                        ? 0
           : id < 0 || id > kParamResonatorFileMask   ? -1
           : id <= kParamOutputLevel                  ? 4
           : id <= kParamResonatorFixedIndex          ? 2
           : id == kParamFileCount                    ? 4
                                                      : 8;
}

// ---- The parameter block of Init and SetFromBlock --------------------------
// 60 bytes of little-endian values at these offsets. It carries neither the
// select modes nor the fixed indices: those reach the object by id only.
constexpr uint32_t kParamBlockSize = 60;
constexpr uint32_t kBlockWeight = 0;              // float (id 0)
constexpr uint32_t kBlockForce = 4;               // float (id 2)
constexpr uint32_t kBlockLoopInterval = 8;        // float, seconds (id 8)
constexpr uint32_t kBlockStrikePoint = 12;        // float (id 4)
constexpr uint32_t kBlockCoarseness = 16;         // float (id 6)
constexpr uint32_t kBlockFileCount = 20;          // int32 (id 14)
constexpr uint32_t kBlockExciterMask = 24;        // uint32 bits 0-31, then uint32 bits 32-63 at +4 (id 15)
constexpr uint32_t kBlockResonatorMask = 32;      // the same (id 16)
constexpr uint32_t kBlockOutputLevel = 40;        // float, dB (id 9)
constexpr uint32_t kBlockWeightRandom = 44;       // float (id 1)
constexpr uint32_t kBlockForceRandom = 48;        // float (id 3)
constexpr uint32_t kBlockStrikePointRandom = 52;  // float (id 5)
constexpr uint32_t kBlockCoarsenessRandom = 56;   // float (id 7)
static_assert(kBlockCoarsenessRandom + 4 == kParamBlockSize, "the block ends with its last field");

// ---- Limits of the analysis files of a sound --------------------------------
// A file holds at most 127 modes (the mode capacity is a signed 8-bit number)
// of at most 100 breakpoints each.
constexpr uint32_t kBonkelMaxModes = 127;
constexpr uint32_t kBonkelMaxBreakpoints = 100;
