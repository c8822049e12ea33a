// Writing rendered sound to WAV or FLAC files.
#include "AudioOutput.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <sndfile.h>

#include "ToolSupport.h"

namespace bonkel
{
namespace
{
// Writes mono float samples to WAV or FLAC through libsndfile, and reads audio files back as mono.
// The path's extension picks the container, which in turn settles the sample format when the
// caller leaves it at Default. WriteAudio runs CheckAudioPath itself, but a caller can run that
// check earlier, before spending time on a render. The samples go to a temporary file that is
// renamed over the target only when complete, so a failed write leaves an existing file as it was.
enum class Container
{
    None,
    Wav,
    Flac,
};

Container ContainerOf(const std::string& path)
{
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return Container::None;
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (ext == "wav")
        return Container::Wav;
    if (ext == "flac")
        return Container::Flac;
    return Container::None;
}

SampleFormat Resolve(Container container, SampleFormat format)
{
    // An explicit choice wins. Default becomes 24-bit for FLAC, which has no float format, and
    // float for WAV.
    if (format != SampleFormat::Default)
        return format;
    return container == Container::Flac ? SampleFormat::Pcm24 : SampleFormat::Float;
}
}  // namespace

// "32" means 32-bit float, not integer PCM. On unknown text format keeps its old value.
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
    const Container container = ContainerOf(path);
    if (container == Container::None)
    {
        error = "cannot write " + path + ": the output must end in .wav or .flac";
        return false;
    }
    // Only an explicit Float is refused; Default passes, since Resolve turns it into 24-bit for
    // FLAC.
    if (container == Container::Flac && format == SampleFormat::Float)
    {
        error = "cannot write " + path + ": FLAC holds 16- or 24-bit PCM only, not float";
        return false;
    }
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
    if (access(folder.c_str(), W_OK) != 0)
    {
        error = "cannot write " + path + ": " + folder + ": " + std::strerror(errno);
        return false;
    }
    // A path that does not exist is fine here, so a failing stat is not an error.
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    {
        error = "cannot write " + path + ": it is a folder";
        return false;
    }
    return true;
}

bool WriteAudio(const std::string& path, const std::vector<float>& samples, int sampleRate, SampleFormat format,
                std::string& error)
{
    if (!CheckAudioPath(path, format, error))
        return false;
    const Container container = ContainerOf(path);
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = 1;
    const int major = container == Container::Flac ? SF_FORMAT_FLAC : SF_FORMAT_WAV;
    // Resolve never returns Default, so the default branch is reached for Float alone.
    switch (Resolve(container, format))
    {
    case SampleFormat::Pcm16: info.format = major | SF_FORMAT_PCM_16; break;
    case SampleFormat::Pcm24: info.format = major | SF_FORMAT_PCM_24; break;
    default: info.format = major | SF_FORMAT_FLOAT; break;
    }
    if (!sf_format_check(&info))
    {
        error = "cannot write " + path + ": this sample format does not fit the container";
        return false;
    }

    // A unique temporary name beside the target, so the rename stays within
    // one file system.
    std::string temporary = DirectoryOf(path) + "/." + BaseName(path) + ".XXXXXX";
    // mkstemp replaces the X characters in place, so it needs a writable buffer with a closing
    // zero. For out/take.wav the pattern is out/.take.wav.XXXXXX.
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back(0);
    const int fd = mkstemp(name.data());
    if (fd < 0)
    {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    temporary = name.data();
    // mkstemp makes the file private; give it the mode a new file would get.
    const mode_t mask = umask(0);
    // The mask can be read only by setting it, and it belongs to the whole process, so it is put
    // back at once.
    umask(mask);
    // With the common mask 022 the file gets 0644.
    fchmod(fd, 0666 & ~mask);
    // Removes the temporary file and returns false, so that a failing step can end with one
    // return. Each exit after mkstemp other than success has to go through it, or the hidden file
    // would stay behind.
    auto abandon = [&](const std::string& why) {
        std::remove(temporary.c_str());
        error = "cannot write " + path + ": " + why;
        return false;
    };

    // SF_TRUE hands the descriptor over: sf_close closes it, so it must not be closed again after
    // a successful open.
    SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (file == nullptr)
    {
        const std::string why = sf_strerror(nullptr);
        close(fd);
        return abandon(why);
    }
    // Samples beyond full scale are held at the limit when converted to PCM instead of wrapping
    // round to the other sign: 1.2 becomes 32767 in 16 bits.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // No PEAK chunk: it carries the time of writing, and the same render
    // must give the same file.
    sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    const sf_count_t written = sf_writef_float(file, samples.data(), sf_count_t(samples.size()));
    // Fetched before sf_close, because the message belongs to the open handle. It is empty only
    // when every sample was taken.
    const std::string writeError = written == sf_count_t(samples.size()) ? "" : sf_strerror(file);
    const int closed = sf_close(file);
    if (!writeError.empty())
        return abandon(writeError);
    // Closing can still write data and the final header, so its result counts as part of the
    // write.
    if (closed != 0)
        return abandon(sf_error_number(closed));
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
        return abandon(std::strerror(errno));
    return true;
}

// Each output sample is the mean of the channels, and samples and sampleRate change only on
// success.
bool ReadAudio(const std::string& path, std::vector<float>& samples, int& sampleRate, std::string& error)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
    {
        error = "cannot read " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    // At most 2^31 values over all channels, so 2^30 frames for stereo. The limit is divided
    // instead of the frames multiplied, which cannot overflow, and the channel test comes first to
    // rule out a division by zero.
    if (info.channels < 1 || info.frames < 0 || info.frames > (sf_count_t(1) << 31) / info.channels)
    {
        sf_close(file);
        error = "cannot read " + path + ": too long";
        return false;
    }
    std::vector<float> interleaved(size_t(info.frames) * size_t(info.channels));
    const sf_count_t got = sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    if (got != info.frames)
    {
        error = "cannot read " + path + ": the file ends early";
        return false;
    }
    samples.assign(size_t(info.frames), 0.0f);
    for (size_t i = 0; i < samples.size(); ++i)
    {
        // Averaging keeps the result within the range of the channels: 0.5 and -0.1 give 0.2.
        float sum = 0.0f;
        for (int c = 0; c < info.channels; ++c)
            sum += interleaved[i * size_t(info.channels) + size_t(c)];
        samples[i] = sum / float(info.channels);
    }
    sampleRate = info.samplerate;
    return true;
}
}  // namespace bonkel
