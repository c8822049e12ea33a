// Validation of analysis files, media fetching and the sizing rule.
#include "BonkelMedia.h"

#include <cstdio>
#include <cstring>

#include "QO/SoundEngine/Common/IQoSourceContext.h"

namespace
{
// Validates an analysis file held in a host's memory block, gives access to its sections, and
// measures the files of a sound. FetchMedia obtains a block and passes it to Parse, which checks
// the bounds once and keeps pointers into the block; the copy and mode readers rely on that check
// and work only while the block lives. The sections lie back to back: header, poles, residues,
// exciter samples, then mode records of varying length. ScanMediaSizes takes this path for one
// file index after another and keeps only numbers.
uint32_t LoadU32(const uint8_t* p)
{
    uint32_t v;
    // memcpy works at any address, whereas reading through a cast pointer would need an aligned
    // one.
    std::memcpy(&v, p, 4);
    return v;
}

float LoadF32(const uint8_t* p)
{
    float v;
    std::memcpy(&v, p, 4);
    return v;
}
}  // namespace

bool BonkelMedia::Parse(const uint8_t* data, uint32_t size, BonkelMedia& out)
{
    // Resetting first means that a refused file leaves a default object, not the pointers of an
    // earlier one.
    out = BonkelMedia();
    if (data == nullptr || size < kMediaHeaderBytes)
        return false;

    BonkelMediaHeader header;
    std::memcpy(&header, data, sizeof header);

    if (header.modeCount > kMediaMaxModes)
        return false;
    // Section k reads residues 2k and 2k + 1.
    if (header.poleCount != 0 && header.residueCount != 0 &&
        uint64_t(header.residueCount) < 2 * uint64_t(header.poleCount / 2))
        return false;

    // 64-bit offsets: no count, however large, can wrap them.
    const uint64_t poleStart = kMediaHeaderBytes;
    const uint64_t residueStart = poleStart + uint64_t(kMediaComplexBytes) * header.poleCount;
    const uint64_t sampleStart = residueStart + uint64_t(kMediaComplexBytes) * header.residueCount;
    const uint64_t modeStart = sampleStart + uint64_t(kMediaSampleBytes) * header.exciterSampleCount;
    // Each start is also the end of the section before it. A start equal to the size passes, which
    // allows empty sections at the end of the block.
    if (residueStart > size || sampleStart > size || modeStart > size)
        return false;

    // Records differ in length with their breakpoint count, so only a walk through all of them
    // finds where the last one ends.
    uint64_t at = modeStart;
    for (uint32_t j = 0; j < header.modeCount; ++j)
    {
        // The head must fit before its count byte at offset 8 may be read.
        if (at + kModeRecordHeadBytes > size)
            return false;
        const uint32_t n = data[at + 8];
        if (n > kMediaMaxBreakpoints)
            return false;
        at += kModeRecordHeadBytes + uint64_t(kBreakpointBytes) * n;
        if (at > size)
            return false;
    }

    // Set only after every check has passed. Nothing is copied but the header, so the object must
    // not be used after the block goes away.
    out.data_ = data;
    out.size_ = size;
    out.header_ = header;
    out.poles_ = data + poleStart;
    out.residues_ = data + residueStart;
    out.samples_ = data + sampleStart;
    out.modes_ = data + modeStart;
    out.modesEnd_ = data + at;
    return true;
}

// Copies at most `count` poles and returns how many were copied; with 6 asked for and 4 in the
// file it returns 4 and leaves the rest of `dst` untouched. The residue and sample copies follow
// the same rule.
uint32_t BonkelMedia::CopyPoles(float* dst, uint32_t count) const
{
    const uint32_t n = count < header_.poleCount ? count : header_.poleCount;
    if (n != 0)
        std::memcpy(dst, poles_, size_t(n) * kMediaComplexBytes);
    return n;
}

uint32_t BonkelMedia::CopyResidues(float* dst, uint32_t count) const
{
    const uint32_t n = count < header_.residueCount ? count : header_.residueCount;
    if (n != 0)
        std::memcpy(dst, residues_, size_t(n) * kMediaComplexBytes);
    return n;
}

uint32_t BonkelMedia::CopySamples(float* dst, uint32_t count) const
{
    const uint32_t n = count < header_.exciterSampleCount ? count : header_.exciterSampleCount;
    if (n != 0)
        std::memcpy(dst, samples_, size_t(n) * kMediaSampleBytes);
    return n;
}

// Checks no bounds, so `record` must be a start that Parse has walked over. The view keeps a
// pointer into the block for its breakpoints.
void BonkelMedia::ReadMode(const uint8_t* record, ModeRecordView& mode)
{
    mode.baseFrequency = LoadF32(record);
    mode.initialPhase = LoadF32(record + 4);
    mode.breakpointCount = record[8];
    mode.breakpoints = record + kModeRecordHeadBytes;
}

bool BonkelMedia::FirstMode(ModeRecordView& mode) const
{
    if (header_.modeCount == 0 || modes_ == nullptr)
        return false;
    ReadMode(modes_, mode);
    return true;
}

// The view doubles as the cursor: the next record starts right after its breakpoints. It must come
// from FirstMode or an earlier NextMode on the same object, and at the end it keeps the last
// record.
bool BonkelMedia::NextMode(ModeRecordView& mode) const
{
    // Parse walked exactly modeCount records up to modesEnd_, so the record
    // after `mode` exists exactly when it starts before that end.
    const uint8_t* next = mode.breakpoints + size_t(kBreakpointBytes) * mode.breakpointCount;
    if (modes_ == nullptr || next < modes_ || next >= modesEnd_)
        return false;
    ReadMode(next, mode);
    return true;
}

// `i` is not checked; the caller keeps it below the view's breakpointCount.
void BonkelMedia::ReadBreakpoint(const ModeRecordView& mode, uint32_t i, uint32_t& time, float& gain)
{
    const uint8_t* p = mode.breakpoints + size_t(kBreakpointBytes) * i;
    time = LoadU32(p);
    gain = LoadF32(p + 4);
}

void PostMediaNotAvailable(IQoSourceContext* context, int32_t index)
{
    char text[kMediaMessageBytes];
    std::snprintf(text, sizeof text, "Plugin media at index %d not available", int(index));
    context->PostHostMessage(text, kMediaMessageLevel);
}

bool FetchMedia(IQoSourceContext* context, int32_t index, BonkelMedia& out)
{
    // The host leaves `data` untouched when it has no block, so the null set here is what makes
    // Parse refuse a missing file. Missing and malformed files thus end in the same message.
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    context->GetMediaBlock(index, data, size);
    if (!BonkelMedia::Parse(data, size, out))
    {
        PostMediaNotAvailable(context, index);
        return false;
    }
    return true;
}

// Each maximum is taken on its own and may come from a different file: files with 3 modes and 10
// poles, and 5 modes and 4 poles, give 5 and 10. If no file is usable, all results stay 0.
void ScanMediaSizes(IQoSourceContext* context, int32_t fileCount, MediaSizes& out)
{
    out.maxExciterSamples = 0;
    out.maxModeCount = 0;
    out.maxPoleCount = 0;
    out.maxResidueCount = 0;
    out.minSampleRate = 0.0f;
    const int32_t scanned = fileCount < kMediaMaxFileIndices ? fileCount : kMediaMaxFileIndices;
    for (int32_t i = 0; i < scanned; ++i)
    {
        BonkelMedia media;
        // An unusable file has already posted its message and does not stop the scan.
        if (!FetchMedia(context, i, media))
            continue;
        const BonkelMediaHeader& h = media.Header();
        if (h.exciterSampleCount > out.maxExciterSamples)
            out.maxExciterSamples = h.exciterSampleCount;
        // Parse refused more than 127 modes, so the count fits a signed byte.
        if (int32_t(h.modeCount) > out.maxModeCount)
            out.maxModeCount = int8_t(h.modeCount);
        if (h.poleCount > out.maxPoleCount)
            out.maxPoleCount = h.poleCount;
        if (h.residueCount > out.maxResidueCount)
            out.maxResidueCount = h.residueCount;
        // NaN fails the first test and is never taken as a rate.
        if (h.sampleRate > 0.0f && (out.minSampleRate == 0.0f || h.sampleRate < out.minSampleRate))
            out.minSampleRate = h.sampleRate;
    }
}
