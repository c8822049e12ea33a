// A recording read from an audio file and mixed to mono, plus a WAV writer.
#pragma once

#include <string>
#include <vector>

namespace bonkel
{
struct Recording
{
    double sampleRate = 0.0;
    int channels = 0;
    std::vector<float> samples;  // mono: the mean of the channels
    size_t clippedSamples = 0;   // samples at or beyond full scale in any channel
};

class RecordingIo
{
public:
    // Reads any format libsndfile knows. False with `error` set when the file
    // cannot be opened or read, or holds no samples.
    static bool Read(const std::string& path, Recording& recording, std::string& error);

    // Writes mono 32-bit float WAV through a temporary file and a rename.
    static bool WriteWav(const std::string& path, const std::vector<float>& samples, double sampleRate,
                         std::string& error);
};
}  // namespace bonkel
