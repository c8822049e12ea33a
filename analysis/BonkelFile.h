// Host-side model of one analysis file, with its encoder and decoder.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bonkel
{
// One corner of a mode envelope: position in samples at the file's rate.
struct Breakpoint
{
    uint32_t time = 0;
    float gain = 0.0f;
};

// One resonant mode: gain x envelope x cos(phase), the phase starting at
// `initialPhase` on the file's first sample.
struct Mode
{
    float baseFrequency = 0.0f;  // Hz
    float initialPhase = 0.0f;   // radians
    std::vector<Breakpoint> breakpoints;
};

// One analysis file: a wideband half (excitation and body filter in
// partial-fraction form) and a narrowband half (modes).
struct BonkelFile
{
    static constexpr size_t kHeaderBytes = 48;
    float sampleRate = 48000.0f;  // Hz; time base of samples and envelope times
    float onsetTime = 0.0f;       // seconds
    float directGain = 0.0f;
    uint32_t endTime = 0;  // end of every envelope, in samples at sampleRate
    std::vector<std::complex<float>> poles;     // pairs 2k, 2k+1 form section k
    std::vector<std::complex<float>> residues;  // residue i belongs to pole i
    std::vector<float> excitation;
    std::vector<Mode> modes;
};

// Encodes the file as the plug-in reads it (little-endian, 48-byte header).
std::vector<uint8_t> Encode(const BonkelFile& file);

// Decodes bytes; false with `error` saying what is wrong and at which byte
// offset when the block is malformed (the same rules the plug-in applies).
bool Decode(const uint8_t* data, size_t size, BonkelFile& file, std::string& error);

// The largest analysis file the tools read: the host hands media over with
// a 32-bit size.
constexpr uint64_t kMaxAnalysisFileBytes = 0xFFFFFFFFu;

// The audio format ("WAV", "FLAC", ...) when the bytes begin as a recording
// does, else "". Where an analysis file belongs, a recording is the commonest
// mistake; the readers say so before decoding.
std::string RecordingFormat(const uint8_t* data, size_t size);
// "<path>: this is a recording (WAV), not an analysis file; make an analysis
// file with bonkel analyze ...".
std::string RecordingHint(const std::string& path, const std::string& format);

// File helpers; false with `error` set on an I/O or format problem. Write
// replaces a regular file whole (see OutputFile) and writes straight into a
// device or FIFO; Read takes regular files only, up to kMaxAnalysisFileBytes.
bool WriteFile(const std::string& path, const BonkelFile& file, std::string& error);
bool ReadFile(const std::string& path, BonkelFile& file, std::string& error);
}  // namespace bonkel
