// Writes rendered sound as it comes: resampling, level control, WAV or FLAC.
#include "AudioStream.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <sndfile.h>

#include "FilePaths.h"
#include "OutputFile.h"
#include "RateConverter.h"

namespace bonkel
{
namespace
{
constexpr uint32_t kRenderRate = 48000;
constexpr size_t kChunkFrames = 4096;

bool IsFlac(const std::string& path)
{
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos)
        return false;
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ext == "flac";
}

SampleFormat Resolve(const OutputTarget& target)
{
    if (target.format != SampleFormat::Default)
        return target.format;
    return IsFlac(target.path) ? SampleFormat::Pcm24 : SampleFormat::Float;
}

void PutLe(std::vector<uint8_t>& out, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

// The WAV header of a stream of unknown length: the chunk sizes say
// "unknown" (all ones), as readers of pipes expect. Float and more than two
// channels take the extensible format, which carries the sample type.
std::vector<uint8_t> StreamingWavHeader(uint32_t channels, uint32_t rate, SampleFormat format)
{
    const uint32_t bits = format == SampleFormat::Pcm16 ? 16 : format == SampleFormat::Pcm24 ? 24 : 32;
    const bool isFloat = format == SampleFormat::Float;
    const uint32_t blockAlign = channels * bits / 8;
    std::vector<uint8_t> h;
    auto tag = [&h](const char* t) { h.insert(h.end(), t, t + 4); };
    tag("RIFF");
    PutLe(h, 0xFFFFFFFFu, 4);
    tag("WAVE");
    tag("fmt ");
    PutLe(h, isFloat ? 40 : 16, 4);
    PutLe(h, isFloat ? 0xFFFE : 1, 2);
    PutLe(h, channels, 2);
    PutLe(h, rate, 4);
    PutLe(h, rate * blockAlign, 4);
    PutLe(h, blockAlign, 2);
    PutLe(h, bits, 2);
    if (isFloat)
    {
        PutLe(h, 22, 2);                        // extension size
        PutLe(h, bits, 2);                      // valid bits
        PutLe(h, channels == 2 ? 0x3 : 0x4, 4); // front left+right, or front centre
        // The float sample type's identifier.
        const uint8_t guid[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                  0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        h.insert(h.end(), guid, guid + 16);
    }
    tag("data");
    PutLe(h, 0xFFFFFFFFu, 4);
    return h;
}

bool WriteAll(int fd, const void* data, size_t bytes)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (bytes > 0)
    {
        const ssize_t n = write(fd, p, bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        bytes -= size_t(n);
    }
    return true;
}
}  // namespace

// soxr from 48000 Hz to the output rate, interleaved floats.
struct AudioStream::Resampler
{
    RateConverter converter;
    std::vector<float> in;
    std::vector<float> out;
    double inputPeak = 0.0;  // of the 48000 Hz sound handed to it
};

// The container: libsndfile on a file (or a seekable standard output or
// device), or a WAV stream of unknown length on a pipe or FIFO.
struct AudioStream::Writer
{
    SNDFILE* file = nullptr;
    int pipeFd = -1;
    SampleFormat format = SampleFormat::Float;
    OutputFile output;  // not open for standard output
    std::vector<uint8_t> bytes;

    ~Writer()
    {
        // libsndfile was given the descriptor without its closing; the
        // output closes it and removes an uncommitted file.
        if (file != nullptr)
            sf_close(file);
    }

    bool WritePipe(const float* samples, size_t count)
    {
        bytes.clear();
        for (size_t i = 0; i < count; ++i)
        {
            const float x = samples[i];
            if (format == SampleFormat::Float)
            {
                uint32_t v;
                std::memcpy(&v, &x, 4);
                PutLe(bytes, v, 4);
                continue;
            }
            // On the PCM grid already (Quantize): exact.
            const double scale = format == SampleFormat::Pcm16 ? 32768.0 : 8388608.0;
            PutLe(bytes, uint32_t(int32_t(std::lrint(double(x) * scale))), format == SampleFormat::Pcm16 ? 2 : 3);
        }
        return WriteAll(pipeFd, bytes.data(), bytes.size());
    }
};

AudioStream::AudioStream() = default;

AudioStream::~AudioStream()
{
    if (parked_ != nullptr)
        std::fclose(parked_);
}

SampleFormat AudioStream::StoredFormat() const
{
    return Resolve(target_);
}

std::string AudioStream::Name() const
{
    return target_.path == "-" ? "standard output" : target_.path;
}

std::string AudioStream::Check(const OutputTarget& target)
{
    if (target.channels < 1 || target.channels > 2)
        return "--channels: 1 or 2, not " + std::to_string(target.channels);
    if (target.rate < kMinRate || target.rate > kMaxRate)
        return "--rate: from " + std::to_string(kMinRate) + " to " + std::to_string(kMaxRate) + " Hz, not " +
               std::to_string(target.rate);
    if (target.normalize && !(std::isfinite(target.normalizeDb) && target.normalizeDb <= 0.0 && target.normalizeDb >= -96.0))
        return "--normalize: a peak level from -96 to 0 dBFS";
    if (target.path == "-")
        return {};
    std::string error;
    if (!CheckAudioPath(target.path, target.format, error))
        return error;
    return {};
}

bool AudioStream::Fail(const std::string& why)
{
    if (error_.empty())
        error_ = "cannot write " + Name() + ": " + why;
    return false;
}

bool AudioStream::Open(const OutputTarget& target)
{
    target_ = target;
    const std::string problem = Check(target);
    if (!problem.empty())
    {
        error_ = problem;
        return false;
    }
    writer_ = std::make_unique<Writer>();
    writer_->format = Resolve(target);
    return OpenProcessing() && OpenContainer();
}

// The resampler, the limiter and the parking file of --normalize.
bool AudioStream::OpenProcessing()
{
    if (target_.rate != kRenderRate)
    {
        resampler_ = std::make_unique<Resampler>();
        std::string error;
        if (!resampler_->converter.Init(kRenderRate, target_.rate, target_.channels, error))
            return Fail(error);
    }
    if (target_.limit)
        limiter_.Init(target_.channels, float(std::pow(10.0, kLimitCeilingDb / 20.0)));
    if (target_.normalize)
    {
        parked_ = std::tmpfile();
        if (parked_ == nullptr)
            return Fail(std::string("no temporary file for --normalize: ") + std::strerror(errno));
    }
    return true;
}

// A temporary file beside the target, a seekable standard output, or the
// header of a WAV stream on a pipe.
bool AudioStream::OpenContainer()
{
    SF_INFO info{};
    info.samplerate = int(target_.rate);
    info.channels = int(target_.channels);
    const bool flac = IsFlac(target_.path);
    const int major = flac ? SF_FORMAT_FLAC : writer_->format == SampleFormat::Float ? SF_FORMAT_WAVEX : SF_FORMAT_WAV;
    switch (writer_->format)
    {
    case SampleFormat::Pcm16: info.format = major | SF_FORMAT_PCM_16; break;
    case SampleFormat::Pcm24: info.format = major | SF_FORMAT_PCM_24; break;
    default: info.format = major | SF_FORMAT_FLOAT; break;
    }
    const bool standardOutput = target_.path == "-";
    int fd = STDOUT_FILENO;
    if (!standardOutput)
    {
        // A regular file is replaced whole at Commit; a device or FIFO named
        // as the output is written straight into.
        std::string error;
        if (!writer_->output.Open(target_.path, error))
        {
            error_ = error;
            return false;
        }
        fd = writer_->output.Descriptor();
    }
    if (lseek(fd, 0, SEEK_CUR) < 0)
    {
        // A pipe cannot take a header written at the end.
        if (flac)
            return Fail("FLAC needs an output that can seek; a pipe or FIFO takes WAV");
        writer_->pipeFd = fd;
        const std::vector<uint8_t> header = StreamingWavHeader(target_.channels, target_.rate, writer_->format);
        return WriteAll(fd, header.data(), header.size()) || Fail(std::strerror(errno));
    }
    const off_t start = lseek(fd, 0, SEEK_CUR);
    writer_->file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    if (writer_->file == nullptr)
        return Fail(sf_strerror(nullptr));
    // The header is written at open; the samples start where it ends.
    if (!flac)
        wavFramesLeft_ = MaxWavFrames(uint64_t(lseek(fd, 0, SEEK_CUR) - start), target_.channels, writer_->format);
    // No PEAK chunk: it carries the time of writing, and the same render
    // must give the same file. Clipping, not wrapping, in PCM.
    sf_command(writer_->file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    sf_command(writer_->file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return true;
}

bool AudioStream::Write(const float* frames48k, size_t frames)
{
    if (!error_.empty())
        return false;
    const uint32_t channels = target_.channels;
    if (!resampler_)
        return Stage(frames48k, frames);
    Resampler& r = *resampler_;
    // A sample that is not a number would spread over the filter's length:
    // it is counted and stored as 0 before resampling, as without it.
    r.in.assign(frames48k, frames48k + frames * channels);
    for (float& x : r.in)
    {
        if (!std::isfinite(x))
        {
            ++levels_.nonFinite;
            x = 0.0f;
        }
        r.inputPeak = std::max(r.inputPeak, double(std::fabs(x)));
    }
    std::string error;
    if (!r.converter.Process(r.in.data(), frames, r.out, error))
        return Fail(error);
    return StageResampled(r.out.data(), r.out.size() / channels);
}

// A finite sound so loud that resampling overflows becomes an error, never a
// file of zeros.
bool AudioStream::StageResampled(const float* frames, size_t count)
{
    for (size_t i = 0; i < count * target_.channels; ++i)
        if (!std::isfinite(frames[i]))
        {
            char peak[32];
            std::snprintf(peak, sizeof(peak), "%.2f", 20.0 * std::log10(resampler_->inputPeak));
            return Fail("resampling to " + std::to_string(target_.rate) + " Hz gave samples that are not finite "
                        "numbers: the sound peaks at " + peak + " dBFS before resampling; lower its level "
                        "(--output-level) or keep --rate 48000");
        }
    return Stage(frames, count);
}

// Measures the sound as rendered, then parks it (--normalize) or sends it
// through the limiter to the file.
bool AudioStream::Stage(const float* frames, size_t count)
{
    const size_t samples = count * target_.channels;
    scratch_.assign(frames, frames + samples);
    for (float& s : scratch_)
    {
        if (!std::isfinite(s))
        {
            ++levels_.nonFinite;
            s = 0.0f;
        }
        levels_.peak = std::max(levels_.peak, double(std::fabs(s)));
    }
    if (parked_ != nullptr)
    {
        if (std::fwrite(scratch_.data(), sizeof(float), samples, parked_) != samples)
            return Fail(std::string("the temporary file of --normalize: ") + std::strerror(errno));
        return true;
    }
    if (target_.limit)
    {
        limited_.clear();
        limiter_.Process(scratch_.data(), count, limited_);
        return Store(limited_.data(), limited_.size() / target_.channels);
    }
    return Store(scratch_.data(), count);
}

bool AudioStream::Store(const float* frames, size_t count)
{
    const size_t samples = count * target_.channels;
    const bool pcm = writer_->format != SampleFormat::Float;
    for (size_t i = 0; i < samples; ++i)
    {
        const double a = std::fabs(double(frames[i]));
        levels_.outputPeak = std::max(levels_.outputPeak, a);
        sumSquares_ += a * a;
        if (pcm && a > 1.0)
            ++levels_.clipped;
    }
    storedSamples_ += samples;
    levels_.frames += count;
    if (count == 0)
        return true;
    if (writer_->file != nullptr && count > wavFramesLeft_)
        return Fail("a WAV file holds at most 4 GiB of samples (" + std::to_string(levels_.frames - count +
                    wavFramesLeft_) + " frames here); write FLAC (.flac), 16-bit samples (--format 16), a lower "
                    "--rate, or a shorter sound");
    wavFramesLeft_ -= count > wavFramesLeft_ ? wavFramesLeft_ : count;
    if (pcm)
        frames = Quantize(frames, samples);
    if (writer_->pipeFd >= 0)
        return writer_->WritePipe(frames, samples) || Fail(std::strerror(errno));
    const sf_count_t written = sf_writef_float(writer_->file, frames, sf_count_t(count));
    return written == sf_count_t(count) || Fail(sf_strerror(writer_->file));
}

// PCM samples are put on the PCM grid here, rounded to the nearest step
// (libsndfile, given floats, scales by 2^15 or 2^23 and rounds down, which
// would shift every sample by half a step), and clipped to the range; the
// writers then store them exactly. 16-bit output gets TPDF dither first: the
// difference of two uniform numbers of one step each is added before the
// rounding, so the rounding error is noise independent of the sound instead
// of distortion that follows it, and sounds quieter than half a step still
// come through. Exact zeros (silence before, between and after the voices)
// stay zero. The generator starts from a fixed state, so a render gives the
// same file every time. (libsndfile's dither commands do nothing, and
// libsoxr only resamples.)
const float* AudioStream::Quantize(const float* samples, size_t count)
{
    quantized_.assign(samples, samples + count);
    const bool dither = writer_->format == SampleFormat::Pcm16;
    const double scale = dither ? 32768.0 : 8388608.0;
    constexpr double kUnit = 1.0 / 4294967296.0;
    for (float& x : quantized_)
    {
        double v = double(x) * scale;
        if (dither && x != 0.0f)
            v += double(NextDither()) * kUnit - double(NextDither()) * kUnit;
        v = std::max(-scale, std::min(scale - 1.0, std::nearbyint(v)));
        x = float(v / scale);
    }
    return quantized_.data();
}

uint32_t AudioStream::NextDither()
{
    // xorshift32: fast, and the same numbers on every platform.
    ditherState_ ^= ditherState_ << 13;
    ditherState_ ^= ditherState_ >> 17;
    ditherState_ ^= ditherState_ << 5;
    return ditherState_;
}

// Stores the parked sound scaled to the --normalize level.
bool AudioStream::Unpark()
{
    const double gain = levels_.peak > 0.0 ? std::pow(10.0, target_.normalizeDb / 20.0) / levels_.peak : 1.0;
    levels_.normalizeGainDb = 20.0 * std::log10(gain);
    std::rewind(parked_);
    std::vector<float> chunk(kChunkFrames * target_.channels);
    for (;;)
    {
        const size_t got = std::fread(chunk.data(), sizeof(float), chunk.size(), parked_);
        const size_t frames = got / target_.channels;
        for (size_t i = 0; i < frames * target_.channels; ++i)
            chunk[i] = float(double(chunk[i]) * gain);
        bool ok = true;
        if (target_.limit)
        {
            limited_.clear();
            limiter_.Process(chunk.data(), frames, limited_);
            ok = Store(limited_.data(), limited_.size() / target_.channels);
        }
        else
            ok = Store(chunk.data(), frames);
        if (!ok)
            return false;
        if (got < chunk.size())
            break;
    }
    if (std::ferror(parked_))
        return Fail("the temporary file of --normalize could not be read back");
    std::fclose(parked_);
    parked_ = nullptr;
    return true;
}

bool AudioStream::Finish()
{
    if (!error_.empty())
        return false;
    if (resampler_)
    {
        // The resampler's tail.
        Resampler& r = *resampler_;
        for (;;)
        {
            std::string error;
            if (!r.converter.Flush(r.out, error))
                return Fail(error);
            if (r.out.empty())
                break;
            if (!StageResampled(r.out.data(), r.out.size() / target_.channels))
                return false;
        }
    }
    if (parked_ != nullptr && !Unpark())
        return false;
    if (target_.limit)
    {
        limited_.clear();
        limiter_.Flush(limited_);
        if (!Store(limited_.data(), limited_.size() / target_.channels))
            return false;
        levels_.limited = limiter_.LimitedFrames();
    }
    levels_.rmsDb = storedSamples_ > 0 && sumSquares_ > 0.0
                        ? 10.0 * std::log10(sumSquares_ / double(storedSamples_))
                        : -INFINITY;
    if (writer_->file != nullptr)
    {
        const int closed = sf_close(writer_->file);
        writer_->file = nullptr;
        if (closed != 0)
            return Fail(sf_error_number(closed));
    }
    return true;
}

bool AudioStream::Commit()
{
    if (!error_.empty())
        return false;
    if (target_.path == "-")
        return true;
    std::string error;
    if (!writer_->output.Commit(error))
    {
        error_ = error;
        return false;
    }
    return true;
}

uint64_t AudioStream::MaxWavFrames(uint64_t headerBytes, uint32_t channels, SampleFormat format)
{
    // The RIFF size field counts everything after its own 8 bytes: the rest
    // of the header, then the samples.
    const uint64_t bytesPerSample = format == SampleFormat::Pcm16 ? 2 : format == SampleFormat::Pcm24 ? 3 : 4;
    const uint64_t overhead = headerBytes > 8 ? headerBytes - 8 : 0;
    return (uint64_t(0xFFFFFFFFu) - overhead) / (bytesPerSample * channels);
}
}  // namespace bonkel
