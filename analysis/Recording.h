// A recording read from an audio file and mixed to mono, plus a WAV writer.
#pragma once

#include <cstdint>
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

// A recording's header as read by RecordingIo::Open, with the open file.
struct RecordingHeader
{
    RecordingHeader() = default;
    RecordingHeader(const RecordingHeader&) = delete;
    RecordingHeader& operator=(const RecordingHeader&) = delete;
    ~RecordingHeader();  // closes the file
    void* file = nullptr;  // the libsndfile handle
    int64_t frames = 0;    // as the header claims
    int channels = 0;
    int sampleRate = 0;
};

class RecordingIo
{
public:
    // The longest recording analysed, and the highest rate: a hit and its
    // decay last seconds, and 10 minutes at 384000 Hz are 230 million
    // samples (0.9 GB as floats), the most one recording may take.
    static constexpr double kMaxSeconds = 600.0;
    static constexpr int kMaxSampleRate = 384000;

    // Opens a file and reads its header (a FIFO is read as a stream, waiting
    // for its writer as any reader does: a caller that must not wait checks
    // for a regular file first, as `bonkel analyze` does). False with
    // `error` set when the file cannot be opened, is empty, or claims more
    // than kMaxSeconds or kMaxSampleRate.
    static bool Open(const std::string& path, RecordingHeader& header, std::string& error);

    // Reads any format libsndfile knows, in blocks. False with `error` set
    // when Open refuses the file, it cannot be read, or it holds more or
    // fewer frames than its header claims.
    static bool Read(const std::string& path, Recording& recording, std::string& error);

    // Writes mono 32-bit float WAV, whole or not at all (see OutputFile).
    static bool WriteWav(const std::string& path, const std::vector<float>& samples, double sampleRate,
                         std::string& error);
};
}  // namespace bonkel
