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

#include "FilePaths.h"

namespace bonkel
{
namespace
{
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

}  // namespace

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
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    {
        error = "cannot write " + path + ": it is a folder";
        return false;
    }
    return true;
}

bool ReadAudio(const std::string& path, std::vector<float>& samples, int& sampleRate, std::string& error)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
    {
        error = "cannot read " + path + ": " + sf_strerror(nullptr);
        return false;
    }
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
        float sum = 0.0f;
        for (int c = 0; c < info.channels; ++c)
            sum += interleaved[i * size_t(info.channels) + size_t(c)];
        samples[i] = sum / float(info.channels);
    }
    sampleRate = info.samplerate;
    return true;
}
}  // namespace bonkel
