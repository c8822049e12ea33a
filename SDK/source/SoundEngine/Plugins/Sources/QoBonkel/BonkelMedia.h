// A validated, read-only view of one analysis file as the host delivers it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QO/SoundEngine/Plugins/QoBonkelWireFormat.h"

class IQoSourceContext;

#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__)
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "analysis files are little-endian and are read by plain copies");
#endif

// The 48-byte header at the start of every analysis file. The blocks follow
// it back to back: poles, residues (8 bytes each: real, imaginary), the
// excitation samples (4 bytes each) and the mode records.
struct BonkelMediaHeader
{
    float sampleRate;             // Hz; time base of samples and envelope times
    float onsetTime;              // seconds
    float directGain;             // constant term of the body filter
    uint32_t reserved0;           // not read
    uint32_t residueCount;
    uint32_t poleCount;           // the pole block comes first in the file
    uint32_t exciterSampleCount;
    uint32_t endTime;             // end of every mode envelope, samples at sampleRate
    uint32_t modeCount;
    uint32_t reserved1[3];        // not read
};

static_assert(sizeof(BonkelMediaHeader) == 48, "the header is 48 packed bytes");
static_assert(offsetof(BonkelMediaHeader, sampleRate) == 0, "header layout");
static_assert(offsetof(BonkelMediaHeader, onsetTime) == 4, "header layout");
static_assert(offsetof(BonkelMediaHeader, directGain) == 8, "header layout");
static_assert(offsetof(BonkelMediaHeader, residueCount) == 16, "header layout");
static_assert(offsetof(BonkelMediaHeader, poleCount) == 20, "header layout");
static_assert(offsetof(BonkelMediaHeader, exciterSampleCount) == 24, "header layout");
static_assert(offsetof(BonkelMediaHeader, endTime) == 28, "header layout");
static_assert(offsetof(BonkelMediaHeader, modeCount) == 32, "header layout");

constexpr uint32_t kMediaHeaderBytes = 48;
constexpr uint32_t kMediaComplexBytes = 8;      // one pole or residue
constexpr uint32_t kMediaSampleBytes = 4;       // one excitation sample
constexpr uint32_t kModeRecordHeadBytes = 12;   // frequency, phase, count, 3 padding bytes
constexpr uint32_t kBreakpointBytes = 8;        // time (u32), gain (float)
constexpr uint32_t kMediaMaxModes = kBonkelMaxModes;
constexpr uint32_t kMediaMaxBreakpoints = kBonkelMaxBreakpoints;
constexpr int32_t kMediaMessageLevel = 2;
constexpr uint32_t kMediaMessageBytes = 80;

// One mode record. `breakpoints` points at breakpointCount packed 8-byte
// breakpoints inside the block (any alignment).
struct ModeRecordView
{
    float baseFrequency;
    float initialPhase;
    uint8_t breakpointCount;
    const uint8_t* breakpoints;
};

// A view of one block that Parse has checked: every count fits the size the
// host reported and the limits above hold, so every accessor and walk stays
// inside the block. Values inside a well-formed block are used as delivered.
// The view holds pointers into the host's block and is valid only while
// that block is (for the call that asked for it). Never allocates.
class BonkelMedia
{
public:
    // Validates `size` bytes at `data` (any alignment). On success `out` views
    // the block and true is returned; otherwise `out` is left empty (all
    // counts 0) and false is returned. A block is refused when it is shorter
    // than its header and the blocks it describes, has more than 127 modes,
    // a mode with more than 100 breakpoints, or, with both poleCount and
    // residueCount non-zero, fewer than 2 * floor(poleCount / 2) residues.
    static bool Parse(const uint8_t* data, uint32_t size, BonkelMedia& out);

    const BonkelMediaHeader& Header() const { return header_; }
    const uint8_t* Data() const { return data_; }
    uint32_t Size() const { return size_; }

    // Raw block starts (packed little-endian, any alignment); the counts are
    // the header's.
    const uint8_t* Poles() const { return poles_; }
    const uint8_t* Residues() const { return residues_; }
    const uint8_t* Samples() const { return samples_; }
    const uint8_t* ModeRecords() const { return modes_; }

    // Copy the first min(count, block count) entries into `dst` (poles and
    // residues as real, imaginary pairs: 2 floats per entry) and return how
    // many entries were copied.
    uint32_t CopyPoles(float* dst, uint32_t count) const;
    uint32_t CopyResidues(float* dst, uint32_t count) const;
    uint32_t CopySamples(float* dst, uint32_t count) const;

    // Mode-record walk: FirstMode fills the first record, NextMode the one
    // after `mode`; both return false when there is none.
    //     for (bool more = media.FirstMode(m); more; more = media.NextMode(m))
    bool FirstMode(ModeRecordView& mode) const;
    bool NextMode(ModeRecordView& mode) const;

    // Breakpoint `i` of a record (i < breakpointCount).
    static void ReadBreakpoint(const ModeRecordView& mode, uint32_t i, uint32_t& time, float& gain);

private:
    // Reads the record starting at `record`; the caller knows it lies inside.
    static void ReadMode(const uint8_t* record, ModeRecordView& mode);

    const uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
    BonkelMediaHeader header_ = {};
    const uint8_t* poles_ = nullptr;
    const uint8_t* residues_ = nullptr;
    const uint8_t* samples_ = nullptr;
    const uint8_t* modes_ = nullptr;
    const uint8_t* modesEnd_ = nullptr;  // one past the last record
};

// Asks the host for the media at `index` and parses it. A missing block and a
// malformed one are treated alike: the message "Plugin media at index %d not
// available" is posted at level 2 and false is returned, with `out` empty.
// Runs on the voice's calling thread (Init or a hit start); never allocates.
bool FetchMedia(IQoSourceContext* context, int32_t index, BonkelMedia& out);

// Posts "Plugin media at index <index> not available" at level 2, formatted
// into an 80-byte buffer and cut to fit.
void PostMediaNotAvailable(IQoSourceContext* context, int32_t index);

// The largest counts and the lowest rate over the files of one sound, used to
// size the buffers at Init so that every later load fits.
struct MediaSizes
{
    uint32_t maxExciterSamples;
    int8_t maxModeCount;
    uint32_t maxPoleCount;
    uint32_t maxResidueCount;
    float minSampleRate;  // lowest positive sampleRate; 0 when no file has one
};

// File indices a voice can ask for: a chosen index is a signed 16-bit
// number, so files from 32768 on can never be loaded.
constexpr int32_t kMediaMaxFileIndices = 32768;

// Sizing rule: scans files 0 to fileCount - 1 in order, at most the first
// kMediaMaxFileIndices (a huge count costs no more). A file that is missing
// or malformed posts one message and is skipped; the others raise the maxima
// and lower minSampleRate (NaN and non-positive rates are ignored). `out` is
// reset first. Runs on the calling thread of Init; never allocates.
void ScanMediaSizes(IQoSourceContext* context, int32_t fileCount, MediaSizes& out);
