// Writing rendered sound to WAV or FLAC files.
#include "AudioOutput.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <sndfile.h>

#include "FilePaths.h"
#include "InputFile.h"
#include "OutputFile.h"

namespace bonkel
{
namespace
{
// Guards both ends of sound-file handling: output paths are vetted before rendering starts, and
// input files are decoded to mono through libsndfile. The extension alone decides the container,
// and that choice then limits which sample formats are accepted. Reading checks the header first,
// then the decoded frames against it, and hands over samples only once every check has passed.
// Failures come back as false, with a message for the user where the function takes an error
// string.
enum class Container
{
    None,
    Wav,
    Flac,
};

Container ContainerOf(const std::string& path)
{
    // The last dot counts only if it follows the last slash: in "/tmp/a.b/take" the dot at 6
    // precedes the slash at 8, so the file has no extension.
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return Container::None;
    std::string ext = path.substr(dot + 1);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes of a UTF-8 name can be where char is signed.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (ext == "wav")
        return Container::Wav;
    if (ext == "flac")
        return Container::Flac;
    return Container::None;
}

std::string ShortSeconds(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%g s", seconds);
    return text;
}
}  // namespace

// Leaves `format` untouched when the text is not recognised, and never yields Default.
bool ParseSampleFormat(const std::string& text, SampleFormat& format)
{
    if (text == "float" || text == "32")
        format = SampleFormat::Float;
    else if (text == "16" || text == "pcm16")
        format = SampleFormat::Pcm16;
    else if (text == "24" || text == "pcm24")
        format = SampleFormat::Pcm24;
    else
        return false;
    return true;
}

bool CheckAudioPath(const std::string& path, SampleFormat format, std::string& error)
{
    // A device or FIFO named as the output (-o /dev/null) is written straight
    // into, as WAV unless its name ends in .flac.
    const bool special = OutputFile::KindOf(path) == OutputKind::Special;
    const Container container = special && ContainerOf(path) == Container::None ? Container::Wav : ContainerOf(path);
    if (container == Container::None)
    {
        error = "cannot write " + path + ": the output must end in .wav or .flac";
        return false;
    }
    // Default passes here, since AudioStream resolves it to 24-bit PCM for FLAC.
    if (container == Container::Flac && format == SampleFormat::Float)
    {
        error = "cannot write " + path + ": FLAC holds 16- or 24-bit PCM only, not float";
        return false;
    }
    if (special)
        return true;
    // Fail before any work when the folder cannot take the file.
    const std::string folder = DirectoryOf(path);
    struct stat info;
    if (stat(folder.c_str(), &info) != 0)
    {
        error = "cannot write " + path + ": " + folder + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode))
    {
        error = "cannot write " + path + ": " + folder + " is not a folder";
        return false;
    }
    // The folder itself must be writable, because AudioStream writes a temporary file beside the
    // target and puts it in place at commit.
    if (access(folder.c_str(), W_OK) != 0)
    {
        error = "cannot write " + path + ": " + folder + ": " + std::strerror(errno);
        return false;
    }
    // A failing stat is fine here: the target usually does not exist yet.
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    {
        error = "cannot write " + path + ": it is a folder";
        return false;
    }
    return true;
}

bool ReadAudio(const std::string& path, double maxSeconds, std::vector<float>& samples, int& sampleRate,
               std::string& error)
{
    InputFile input;
    if (!input.Open(path, UINT64_MAX, error))
        return false;
    SF_INFO info{};
    // SF_TRUE passes the released descriptor to libsndfile, so sf_close closes it too.
    SNDFILE* file = sf_open_fd(input.Release(), SFM_READ, &info, SF_TRUE);
    if (file == nullptr)
    {
        error = "cannot read " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    // Declared after the null check, so each return below closes a valid handle.
    struct Closer
    {
        SNDFILE* file;
        ~Closer() { sf_close(file); }
    } closer{file};
    // The header's claim is checked before anything is sized from it, and
    // the samples are read in blocks, so a file that claims more than it
    // holds costs no more than it holds.
    const double longest = maxSeconds * double(info.samplerate);
    if (info.channels < 1 || info.samplerate < 1 || info.frames < 0 || double(info.frames) > longest)
    {
        error = "cannot read " + path + ": " + std::to_string(info.frames) + " frames at " +
                std::to_string(info.samplerate) + " Hz, longer than " + ShortSeconds(maxSeconds);
        return false;
    }
    const size_t channels = size_t(info.channels);
    std::vector<float> block(size_t(4096) * channels);
    std::vector<float> mono;
    for (;;)
    {
        // Counts frames, not floats: 4096 stereo frames fill 8192 floats of the block.
        const sf_count_t got = sf_readf_float(file, block.data(), 4096);
        if (got <= 0)
            break;
        for (sf_count_t i = 0; i < got; ++i)
        {
            float sum = 0.0f;
            for (size_t c = 0; c < channels; ++c)
                sum += block[size_t(i) * channels + c];
            // Dividing by the channel count keeps full-scale input within range: 0.5 and -0.1 give
            // 0.2.
            mono.push_back(sum / float(channels));
        }
        // Tested after each block, so memory overshoots the limit by at most 4096 frames.
        if (double(mono.size()) > longest)
        {
            error = "cannot read " + path + ": it holds more than the " + std::to_string(info.frames) +
                    " frames its header claims";
            return false;
        }
    }
    // The loop ends alike on end of file and on a decoding error; asking first reports the
    // decoder's own reason rather than a frame-count mismatch.
    if (sf_error(file) != SF_ERR_NO_ERROR)
    {
        error = "cannot read " + path + ": " + sf_strerror(file);
        return false;
    }
    if (sf_count_t(mono.size()) != info.frames)
    {
        error = "cannot read " + path + ": the file ends after " + std::to_string(mono.size()) + " of the " +
                std::to_string(info.frames) + " frames its header claims";
        return false;
    }
    // Float files can store NaN or infinity, and averaging carries either into the mono frame,
    // whose index is reported.
    for (size_t i = 0; i < mono.size(); ++i)
        if (!std::isfinite(mono[i]))
        {
            error = "cannot read " + path + ": sample " + std::to_string(i) + " is not a finite number";
            return false;
        }
    // The outputs are assigned only here, so a failed read leaves the caller's samples and rate as
    // they were.
    samples = std::move(mono);
    sampleRate = info.samplerate;
    return true;
}
}  // namespace bonkel
