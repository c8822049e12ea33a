// Encoding and decoding of analysis files.
#include "BonkelFile.h"

#include <cstring>

#include "InputFile.h"
#include "OutputFile.h"

namespace bonkel
{
namespace
{
// Converts an analysis file between its in-memory form and a byte block, and moves that block to
// and from disk. Encode writes a fixed header, then poles, residues and excitation samples, and
// last the mode records, whose length varies; Decode walks the same order and checks each block
// against the size before reading it. WriteFile passes Encode's bytes to an OutputFile, while
// ReadFile loads the bytes, turns away audio recordings and only then decodes. The byte offsets in
// Decode must match the order of the Put calls in Encode, so change both together.
constexpr size_t kHeaderBytes = BonkelFile::kHeaderBytes;
constexpr uint32_t kMaxModes = 127;
constexpr uint32_t kMaxBreakpointsPerMode = 100;

// Shifting puts the low byte first whatever the byte order of the host: 258 becomes 2, 1, 0, 0.
void PutU32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

void PutF32(std::vector<uint8_t>& out, float f)
{
    // Copying the bits instead of converting the value lets GetF32 restore exactly the float that
    // was written.
    uint32_t v;
    std::memcpy(&v, &f, 4);
    PutU32(out, v);
}

uint32_t GetU32(const uint8_t* p)
{
    // Each byte is widened before its shift, and reading by bytes needs no alignment; the caller
    // must make sure that four bytes are there.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

float GetF32(const uint8_t* p)
{
    const uint32_t v = GetU32(p);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}
}  // namespace

std::vector<uint8_t> Encode(const BonkelFile& file)
{
    std::vector<uint8_t> out;
    // The estimate leaves out the mode records, for which the vector grows as needed; it affects
    // speed only.
    out.reserve(kHeaderBytes + 8 * (file.poles.size() + file.residues.size()) + 4 * file.excitation.size());
    PutF32(out, file.sampleRate);
    PutF32(out, file.onsetTime);
    PutF32(out, file.directGain);
    // A zero word at offset 12, which Decode skips; it keeps the counts at offsets 16, 20 and 24.
    PutU32(out, 0);
    // The residue count comes before the pole count, though the pole block comes before the
    // residue block.
    PutU32(out, uint32_t(file.residues.size()));
    PutU32(out, uint32_t(file.poles.size()));
    PutU32(out, uint32_t(file.excitation.size()));
    PutU32(out, file.endTime);
    PutU32(out, uint32_t(file.modes.size()));
    // Fills offsets 36 to 47, so that the poles start at byte 48.
    for (int i = 0; i < 3; ++i)
        PutU32(out, 0);
    for (const auto& p : file.poles)
    {
        PutF32(out, p.real());
        PutF32(out, p.imag());
    }
    for (const auto& r : file.residues)
    {
        PutF32(out, r.real());
        PutF32(out, r.imag());
    }
    for (float s : file.excitation)
        PutF32(out, s);
    for (const Mode& m : file.modes)
    {
        PutF32(out, m.baseFrequency);
        PutF32(out, m.initialPhase);
        // The count takes one byte and three zero bytes follow, making the fixed part of a mode
        // record 12 bytes.
        out.push_back(uint8_t(m.breakpoints.size()));
        out.push_back(0);
        out.push_back(0);
        out.push_back(0);
        for (const Breakpoint& b : m.breakpoints)
        {
            PutU32(out, b.time);
            PutF32(out, b.gain);
        }
    }
    return out;
}

bool Decode(const uint8_t* data, size_t size, BonkelFile& file, std::string& error)
{
    auto fail = [&](const std::string& what, uint64_t offset) {
        error = what + " (at byte " + std::to_string(offset) + ")";
        return false;
    };
    if (data == nullptr || size < kHeaderBytes)
        return fail("file is " + std::to_string(size) + " bytes, shorter than the 48-byte header", size);

    // Decoding goes into a local, so the caller's file keeps its contents when any check fails.
    BonkelFile out;
    out.sampleRate = GetF32(data + 0);
    out.onsetTime = GetF32(data + 4);
    out.directGain = GetF32(data + 8);
    const uint32_t residueCount = GetU32(data + 16);
    const uint32_t poleCount = GetU32(data + 20);
    const uint32_t sampleCount = GetU32(data + 24);
    out.endTime = GetU32(data + 28);
    const uint32_t modeCount = GetU32(data + 32);

    if (modeCount > kMaxModes)
        return fail("modeCount " + std::to_string(modeCount) + " exceeds 127", 32);
    // Each section takes two poles and needs two residues: 5 poles make 2 whole sections, so at
    // least 4 residues. Surplus residues pass, and a file with no poles or no residues skips the
    // test.
    if (poleCount != 0 && residueCount != 0 && residueCount < 2 * uint64_t(poleCount / 2))
        return fail("residueCount " + std::to_string(residueCount) + " is below the " +
                        std::to_string(2 * uint64_t(poleCount / 2)) + " residues the sections need",
                    16);

    // 64-bit offsets: no count can wrap them.
    const uint64_t poleStart = kHeaderBytes;
    // With 4 poles, 4 residues and 100 samples, the residues start at 48 + 32 = 80, the samples at
    // 112 and the modes at 512.
    const uint64_t residueStart = poleStart + 8 * uint64_t(poleCount);
    const uint64_t sampleStart = residueStart + 8 * uint64_t(residueCount);
    const uint64_t modeStart = sampleStart + 4 * uint64_t(sampleCount);
    // These checks come before any resize, so a corrupt count is refused before it can cause a
    // huge allocation or a read past the end. Going in file order, they name the first block that
    // does not fit.
    if (residueStart > size)
        return fail("pole block of " + std::to_string(poleCount) + " entries runs past the end of the file", size);
    if (sampleStart > size)
        return fail("residue block of " + std::to_string(residueCount) + " entries runs past the end of the file",
                    size);
    if (modeStart > size)
        return fail("excitation block of " + std::to_string(sampleCount) + " samples runs past the end of the file",
                    size);

    out.poles.resize(poleCount);
    for (uint32_t i = 0; i < poleCount; ++i)
        out.poles[i] = {GetF32(data + poleStart + 8 * i), GetF32(data + poleStart + 8 * i + 4)};
    out.residues.resize(residueCount);
    for (uint32_t i = 0; i < residueCount; ++i)
        out.residues[i] = {GetF32(data + residueStart + 8 * i), GetF32(data + residueStart + 8 * i + 4)};
    out.excitation.resize(sampleCount);
    for (uint32_t i = 0; i < sampleCount; ++i)
        out.excitation[i] = GetF32(data + sampleStart + 4 * i);

    // Mode records vary in length, so each start is known only once the record before it has been
    // read.
    uint64_t at = modeStart;
    out.modes.resize(modeCount);
    for (uint32_t j = 0; j < modeCount; ++j)
    {
        // The fixed 12 bytes must fit before the breakpoint count at offset 8 can be read.
        if (at + 12 > size)
            return fail("mode record " + std::to_string(j) + " runs past the end of the file", at);
        Mode& m = out.modes[j];
        m.baseFrequency = GetF32(data + at);
        m.initialPhase = GetF32(data + at + 4);
        const uint32_t n = data[at + 8];
        if (n > kMaxBreakpointsPerMode)
            return fail("mode " + std::to_string(j) + " has " + std::to_string(n) + " breakpoints, more than 100",
                        at + 8);
        if (at + 12 + 8 * uint64_t(n) > size)
            return fail("breakpoints of mode " + std::to_string(j) + " run past the end of the file", at + 12);
        m.breakpoints.resize(n);
        for (uint32_t k = 0; k < n; ++k)
        {
            m.breakpoints[k].time = GetU32(data + at + 12 + 8 * k);
            m.breakpoints[k].gain = GetF32(data + at + 16 + 8 * k);
        }
        // A mode with 3 breakpoints takes 12 + 24 = 36 bytes. Bytes left after the last mode are
        // not an error.
        at += 12 + 8 * uint64_t(n);
    }
    file = std::move(out);
    return true;
}

std::string RecordingFormat(const uint8_t* data, size_t size)
{
    // The size test comes first, so a short block gives no match instead of a read past its end.
    auto at = [&](size_t offset, const char* tag) {
        const size_t n = std::strlen(tag);
        return size >= offset + n && std::memcmp(data + offset, tag, n) == 0;
    };
    if (data == nullptr)
        return {};
    // Bytes 4 to 7 hold the chunk size, which differs from file to file and is not compared.
    if ((at(0, "RIFF") || at(0, "RIFX")) && at(8, "WAVE"))
        return "WAV";
    if (at(0, "RF64") && at(8, "WAVE"))
        return "RF64 WAV";
    // The stream marker, then the first metadata block: STREAMINFO, 34 bytes.
    if (at(0, "fLaC") && size >= 8 && (data[4] & 0x7F) == 0 && data[5] == 0 && data[6] == 0 && data[7] == 34)
        return "FLAC";
    if (at(0, "OggS") && size >= 5 && data[4] == 0)
        return "Ogg";
    if (at(0, "FORM") && (at(8, "AIFF") || at(8, "AIFC")))
        return "AIFF";
    // A tag of version 2.2 to 2.4 in front of the frames.
    if (at(0, "ID3") && size >= 5 && data[3] >= 2 && data[3] <= 4 && data[4] == 0)
        return "MP3";
    return {};
}

std::string RecordingHint(const std::string& path, const std::string& format)
{
    return path + ": this is a recording (" + format + "), not an analysis file; make an analysis file with "
           "bonkel analyze " + path + " -o <name>.bonk";
}

bool WriteFile(const std::string& path, const BonkelFile& file, std::string& error)
{
    const std::vector<uint8_t> bytes = Encode(file);
    OutputFile out;
    // The chain stops at the first failure, so Commit is reached only after every byte has been
    // written.
    return out.Open(path, error) && out.WriteAll(bytes.data(), bytes.size(), error) && out.Commit(error);
}

bool ReadFile(const std::string& path, BonkelFile& file, std::string& error)
{
    std::vector<uint8_t> bytes;
    if (!InputFile::Read(path, kMaxAnalysisFileBytes, bytes, error))
        return false;
    // This runs before Decode, which would otherwise take the audio header for counts and report a
    // misleading block error. An empty file matches no format and gets Decode's message about the
    // short header.
    const std::string recording = RecordingFormat(bytes.data(), bytes.size());
    if (!recording.empty())
    {
        error = RecordingHint(path, recording);
        return false;
    }
    if (!Decode(bytes.data(), bytes.size(), file, error))
    {
        // Decode knows only bytes and offsets, so the path is added here.
        error = path + ": " + error;
        return false;
    }
    return true;
}
}  // namespace bonkel
