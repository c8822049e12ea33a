// Sample formats and output paths for WAV and FLAC files, and reading sound files.
#pragma once

#include <string>
#include <vector>

namespace bonkel
{
enum class SampleFormat
{
    Default,  // 32-bit float for WAV, 24-bit PCM for FLAC (which has no float)
    Float,
    Pcm16,
    Pcm24,
};

// "float", "16" or "pcm16", "24" or "pcm24"; false for anything else.
bool ParseSampleFormat(const std::string& text, SampleFormat& format);

// Checks, before any work is done, that `path` names a .wav or .flac file
// (by extension, any case) that can take `format`. False with `error` set.
bool CheckAudioPath(const std::string& path, SampleFormat format, std::string& error);

// Reads a sound file (a regular file) into mono samples (channels averaged).
// False with `error` set for a file longer than `maxSeconds`, one that holds
// fewer or more frames than its header claims, or a sample that is not a
// finite number.
bool ReadAudio(const std::string& path, double maxSeconds, std::vector<float>& samples, int& sampleRate,
               std::string& error);
}  // namespace bonkel
