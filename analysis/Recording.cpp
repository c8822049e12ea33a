// Reading recordings (mixed to mono) and writing mono WAV files with libsndfile.
#include "Recording.h"

#include <sndfile.h>

#include <cmath>
#include <cstdio>

#include "InputFile.h"
#include "OutputFile.h"

namespace bonkel
{
// Opens audio files through libsndfile, mixes them to mono and writes mono float WAVs. Reading
// goes through Open first, which bounds the header's claims before Read allocates by them. Read
// then decodes block by block and holds the file to the claimed frame count. Results come back as
// a bool, with the reason in `error`.
bool RecordingIo::Open(const std::string& path, RecordingHeader& header, std::string& error)
{
    InputFile input;
    if (!input.OpenStream(path, error))
    {
        error = path + ": cannot read the recording (" + error.substr(error.find(": ") + 2) + ")";
        return false;
    }
    // libsndfile wants the format field zero when opening for reading, hence the cleared struct.
    SF_INFO info{};
    // Release gives up the descriptor, and SF_TRUE makes sf_close close it along with the handle.
    SNDFILE* file = sf_open_fd(input.Release(), SFM_READ, &info, SF_TRUE);
    if (file == nullptr)
    {
        error = path + ": cannot read the recording (" + sf_strerror(nullptr) + ")";
        return false;
    }
    // Stored before the checks below, so a refused file is still closed by the header's
    // destructor.
    header.file = file;
    header.frames = info.frames;
    header.channels = info.channels;
    header.sampleRate = info.samplerate;
    if (info.frames <= 0 || info.channels <= 0 || info.samplerate <= 0)
    {
        error = path + ": the recording is empty";
        return false;
    }
    if (info.samplerate > kMaxSampleRate)
    {
        error = path + ": the recording's rate of " + std::to_string(info.samplerate) + " Hz is above the " +
                std::to_string(kMaxSampleRate) + " Hz analysed";
        return false;
    }
    // Checked before anything is sized from the claim.
    if (double(info.frames) > kMaxSeconds * double(info.samplerate))
    {
        // The limit is inclusive: at 48000 Hz, 28800000 frames pass and one more is refused.
        error = path + ": the header claims " + std::to_string(info.frames) + " frames at " +
                std::to_string(info.samplerate) + " Hz (" + std::to_string(int64_t(double(info.frames) / info.samplerate)) +
                " s); recordings of at most " + std::to_string(int(kMaxSeconds / 60)) + " minutes are analysed";
        return false;
    }
    return true;
}

RecordingHeader::~RecordingHeader()
{
    if (file != nullptr)
        sf_close(static_cast<SNDFILE*>(file));
}

// Decodes into a local Recording and moves it out at the very end, so a failure leaves the
// caller's `recording` untouched.
bool RecordingIo::Read(const std::string& path, Recording& recording, std::string& error)
{
    RecordingHeader header;
    if (!Open(path, header, error))
        return false;
    SNDFILE* file = static_cast<SNDFILE*>(header.file);
    // Float reads are scaled to [-1, 1] for integer formats; keep that for
    // float files too, so clipping means the same everywhere.
    sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);

    // In blocks, up to the frames the header claims: a file that claims more
    // than it holds costs what it holds, and one that holds more is refused.
    Recording out;
    out.sampleRate = header.sampleRate;
    out.channels = header.channels;
    out.samples.reserve(size_t(header.frames));
    const size_t channels = size_t(header.channels);
    constexpr sf_count_t kBlockFrames = 16384;
    std::vector<float> block(size_t(kBlockFrames) * channels);
    for (;;)
    {
        // Counts frames, not single values. Zero means the end or an error, told apart by sf_error
        // after the loop.
        const sf_count_t got = sf_readf_float(file, block.data(), kBlockFrames);
        if (got <= 0)
            break;
        // One mono sample is kept per frame, so the size is the frames so far. With 20000 claimed,
        // 16384 and then 3616 pass; 3617 would be refused.
        if (sf_count_t(out.samples.size()) + got > header.frames)
        {
            error = path + ": the recording holds more than the " + std::to_string(header.frames) +
                    " frames its header claims";
            return false;
        }
        for (size_t i = 0; i < size_t(got); ++i)
        {
            double sum = 0.0;
            for (size_t c = 0; c < channels; ++c)
            {
                // Channels are interleaved: in stereo, frame 3's second channel is at 3 * 2 + 1 =
                // 7.
                const float v = block[i * channels + c];
                if (!std::isfinite(v))
                {
                    error = path + ": the recording holds a sample that is not a finite number";
                    return false;
                }
                // Just under 1 because a 16-bit peak reads as 32767 / 32768 = 0.99997. Counted per
                // channel before mixing, since the mean can hide a clipped channel; a stereo frame
                // clipped in both adds 2.
                if (std::fabs(v) >= 0.9999f)
                    ++out.clippedSamples;
                sum += v;
            }
            out.samples.push_back(float(sum / double(channels)));
        }
    }
    // Tested before the length checks, so a decoding error isn't reported as a short file.
    if (sf_error(file) != SF_ERR_NO_ERROR)
    {
        error = path + ": cannot read the recording (" + sf_strerror(file) + ")";
        return false;
    }
    if (out.samples.empty())
    {
        error = path + ": the recording is empty";
        return false;
    }
    // Only a shortfall gets here; a surplus was refused in the loop.
    if (sf_count_t(out.samples.size()) != header.frames)
    {
        error = path + ": the recording ends after " + std::to_string(out.samples.size()) + " of the " +
                std::to_string(header.frames) + " frames its header claims";
        return false;
    }
    recording = std::move(out);
    return true;
}

bool RecordingIo::WriteWav(const std::string& path, const std::vector<float>& samples, double sampleRate,
                           std::string& error)
{
    OutputFile output;
    if (!output.Open(path, error))
        return false;
    SF_INFO info{};
    info.samplerate = int(std::lround(sampleRate));
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    // SF_FALSE leaves the descriptor with `output`, which still needs it after sf_close.
    SNDFILE* file = sf_open_fd(output.Descriptor(), SFM_WRITE, &info, SF_FALSE);
    if (file == nullptr)
    {
        error = "cannot write " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);  // no time stamp in the file
    const sf_count_t written = sf_writef_float(file, samples.data(), sf_count_t(samples.size()));
    // Closing completes the WAV header, so its result counts as much as the write's, and it must
    // come before Commit.
    const int closed = sf_close(file);
    if (written != sf_count_t(samples.size()) || closed != 0)
    {
        error = "cannot write " + path;
        return false;
    }
    return output.Commit(error);
}
}  // namespace bonkel
