// Reading recordings (mixed to mono) and writing mono WAV files with libsndfile.
#include "Recording.h"

#include <sndfile.h>

#include <cmath>
#include <cstdio>

namespace bonkel
{
bool RecordingIo::Read(const std::string& path, Recording& recording, std::string& error)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
    {
        error = path + ": cannot read the recording (" + sf_strerror(nullptr) + ")";
        return false;
    }
    // The frame and channel counts size the buffer and divide the mix below, so both must be
    // positive.
    if (info.frames <= 0 || info.channels <= 0 || info.samplerate <= 0)
    {
        sf_close(file);
        error = path + ": the recording is empty";
        return false;
    }
    // Float reads are scaled to [-1, 1] for integer formats; keep that for
    // float files too, so clipping means the same everywhere.
    sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    std::vector<float> interleaved(size_t(info.frames) * size_t(info.channels));
    const sf_count_t got = sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    if (got <= 0)
    {
        error = path + ": the recording is empty";
        return false;
    }

    Recording out;
    out.sampleRate = info.samplerate;
    out.channels = info.channels;
    // Sized by the frames actually read, which may be fewer than the header announces.
    out.samples.resize(size_t(got));
    const size_t channels = size_t(info.channels);
    for (size_t i = 0; i < size_t(got); ++i)
    {
        double sum = 0.0;
        for (size_t c = 0; c < channels; ++c)
        {
            const float v = interleaved[i * channels + c];
            // Checked before mixing, since one NaN or infinity would spread through every later
            // sum and transform.
            if (!std::isfinite(v))
            {
                error = path + ": the recording holds a sample that is not a finite number";
                return false;
            }
            // Counted per channel value, so a stereo frame at full scale on both sides adds two.
            if (std::fabs(v) >= 0.9999f)
                ++out.clippedSamples;
            sum += v;
        }
        out.samples[i] = float(sum / double(channels));
    }
    // The caller's recording is assigned only here, so a failed read leaves it as it was.
    recording = std::move(out);
    return true;
}

bool RecordingIo::WriteWav(const std::string& path, const std::vector<float>& samples, double sampleRate,
                           std::string& error)
{
    // The temporary file sits beside the target, so the rename stays within one directory and an
    // incomplete write never appears under the final name.
    const std::string temporary = path + ".part";
    SF_INFO info{};
    info.samplerate = int(std::lround(sampleRate));
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(temporary.c_str(), SFM_WRITE, &info);
    if (file == nullptr)
    {
        error = "cannot write " + path;
        return false;
    }
    sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);  // no time stamp in the file
    const sf_count_t written = sf_writef_float(file, samples.data(), sf_count_t(samples.size()));
    const int closed = sf_close(file);
    // The order matters: closing finishes the file, and the rename is tried only when every sample
    // was written and the close succeeded. Any failure removes the temporary file and leaves
    // `path` alone.
    if (written != sf_count_t(samples.size()) || closed != 0 || std::rename(temporary.c_str(), path.c_str()) != 0)
    {
        std::remove(temporary.c_str());
        error = "cannot write " + path;
        return false;
    }
    return true;
}
}  // namespace bonkel
