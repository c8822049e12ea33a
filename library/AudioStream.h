// Writes rendered sound as it comes: resampling, level control, WAV or FLAC.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "AudioOutput.h"
#include "PeakLimiter.h"

namespace bonkel
{
// Where and how the sound goes.
struct OutputTarget
{
    std::string path;        // .wav or .flac; "-" writes WAV to standard output
    SampleFormat format = SampleFormat::Default;
    uint32_t channels = 1;   // 1 or 2
    uint32_t rate = 48000;   // resampled from 48000 Hz when different
    bool normalize = false;  // scale so that the peak lands on normalizeDb
    double normalizeDb = -1.0;
    bool limit = false;      // a look-ahead limiter at kLimitCeilingDb
};

// What was written.
struct StreamLevels
{
    uint64_t frames = 0;       // at the output rate
    double peak = 0.0;         // of the sound as rendered (and resampled), before any level control
    double outputPeak = 0.0;   // of the samples as stored, before PCM clipping
    double rmsDb = -INFINITY;  // of the samples as stored
    uint64_t nonFinite = 0;    // samples that were not finite numbers (stored as 0)
    uint64_t clipped = 0;      // PCM samples clipped at full scale
    uint64_t limited = 0;      // frames the limiter turned down
    double normalizeGainDb = 0.0;
};

// The whole chain from the renderer's 48000 Hz frames to the file, in
// pieces, so memory does not grow with the length. A file is written as an
// unnamed file beside the target and named by Commit, so it appears whole or
// not at all; a stream destroyed before Commit (an error, a --strict
// warning, the program killed) leaves nothing behind. A device or FIFO named
// as the output is written straight into (see OutputFile). --normalize needs the peak before
// the first sample can be stored, so it parks the sound in an unnamed
// temporary file and stores it scaled at Finish.
class AudioStream
{
public:
    static constexpr double kLimitCeilingDb = -0.1;
    static constexpr uint32_t kMinRate = 8000;
    static constexpr uint32_t kMaxRate = 384000;

    // What is wrong with the output options, checked before any work: the path's
    // container, folder and format, the rate, the channels. Empty when fine.
    static std::string Check(const OutputTarget& target);

    AudioStream();
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;
    ~AudioStream();

    // False with Error() set.
    bool Open(const OutputTarget& target);
    // Takes `frames` interleaved frames of target.channels channels at 48000 Hz.
    bool Write(const float* frames48k, size_t frames);
    // Everything still held goes out; the file is closed. The levels are
    // known then; call Commit to give the file its name.
    bool Finish();
    // Renames the finished file to its name (nothing for standard output).
    bool Commit();

    const StreamLevels& Levels() const { return levels_; }
    const std::string& Error() const { return error_; }
    const OutputTarget& Target() const { return target_; }
    // The sample format stored (Default resolved for the container).
    SampleFormat StoredFormat() const;
    // The output's name for messages: the path, or "standard output".
    std::string Name() const;

    // The most frames a WAV file holds after a header of `headerBytes`: its
    // RIFF and data sizes are 32-bit. A longer sound fails with a message
    // (FLAC, and WAV streams on a pipe, whose sizes say "unknown", have no
    // such limit).
    static uint64_t MaxWavFrames(uint64_t headerBytes, uint32_t channels, SampleFormat format);

private:
    struct Resampler;
    struct Writer;
    bool OpenProcessing();
    bool OpenContainer();
    bool StageResampled(const float* frames, size_t count);
    bool Stage(const float* frames, size_t count);   // after resampling
    bool Store(const float* frames, size_t count);   // after level control
    bool Unpark();
    const float* Quantize(const float* samples, size_t count);
    uint32_t NextDither();
    bool Fail(const std::string& why);

    OutputTarget target_;
    std::unique_ptr<Resampler> resampler_;
    std::unique_ptr<Writer> writer_;
    PeakLimiter limiter_;
    std::FILE* parked_ = nullptr;
    std::vector<float> scratch_;
    std::vector<float> limited_;
    double sumSquares_ = 0.0;
    uint64_t storedSamples_ = 0;
    uint64_t wavFramesLeft_ = UINT64_MAX;
    std::vector<float> quantized_;
    uint32_t ditherState_ = 0x9E3779B9u;
    StreamLevels levels_;
    std::string error_;
};
}  // namespace bonkel
