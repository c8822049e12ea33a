// The output chain of the tools on its own: the WAV size limit against the
// header libsndfile really writes, a resampled sound that overflows, and
// outputs that are devices or FIFOs.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "AudioStream.h"
#include "OutputFile.h"

namespace
{
std::string TempFolder()
{
    char pattern[] = "/tmp/bonkel-stream-XXXXXX";
    return mkdtemp(pattern) != nullptr ? pattern : "";
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

std::vector<uint8_t> FileBytes(const std::string& path)
{
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb"))
    {
        int c;
        while ((c = std::fgetc(f)) != EOF)
            bytes.push_back(uint8_t(c));
        std::fclose(f);
    }
    return bytes;
}

// Where the "data" chunk's samples start in a RIFF file.
size_t DataStart(const std::vector<uint8_t>& b)
{
    for (size_t at = 12; at + 8 <= b.size(); at += 8 + Le32(b, at + 4) + (Le32(b, at + 4) & 1))
        if (b[at] == 'd' && b[at + 1] == 'a' && b[at + 2] == 't' && b[at + 3] == 'a')
            return at + 8;
    return 0;
}
}  // namespace

// For each layout, a small file is written and its real header read back:
// the RIFF size field is the header after its first 8 bytes plus the samples.
// The limit must be the largest frame count whose RIFF size still fits 32
// bits (a few frames under it at most, from a header that shrinks at close).
TEST(AudioStream, TheWavLimitIsWhereTheRiffSizeWouldWrap)
{
    const std::string dir = TempFolder();
    ASSERT_FALSE(dir.empty());
    const struct
    {
        bonkel::SampleFormat format;
        uint32_t channels;
        uint64_t bytesPerFrame;
    } layouts[] = {{bonkel::SampleFormat::Float, 1, 4},
                   {bonkel::SampleFormat::Float, 2, 8},
                   {bonkel::SampleFormat::Pcm16, 2, 4},
                   {bonkel::SampleFormat::Pcm24, 1, 3}};
    for (const auto& l : layouts)
    {
        bonkel::OutputTarget target;
        target.path = dir + "/small.wav";
        target.format = l.format;
        target.channels = l.channels;
        bonkel::AudioStream stream;
        ASSERT_TRUE(stream.Open(target)) << stream.Error();
        const std::vector<float> frames(100 * l.channels, 0.25f);
        ASSERT_TRUE(stream.Write(frames.data(), 100));
        ASSERT_TRUE(stream.Finish() && stream.Commit()) << stream.Error();
        const std::vector<uint8_t> b = FileBytes(target.path);
        const size_t start = DataStart(b);
        ASSERT_GT(start, 0u);
        ASSERT_EQ(b.size(), start + 100 * l.bytesPerFrame);
        const uint64_t overhead = uint64_t(Le32(b, 4)) - 100 * l.bytesPerFrame;  // RIFF size less the samples
        const uint64_t exact = (0xFFFFFFFFull - overhead) / l.bytesPerFrame;
        const uint64_t limit = bonkel::AudioStream::MaxWavFrames(start, l.channels, l.format);
        EXPECT_LE(limit, exact) << l.channels << " channels";
        EXPECT_LE(exact - limit, 64 / l.bytesPerFrame) << l.channels << " channels";
        // Beside the wrap: one frame more than the exact count does not fit.
        EXPECT_GT(overhead + (exact + 1) * l.bytesPerFrame, 0xFFFFFFFFull);
        std::remove(target.path.c_str());
    }
    rmdir(dir.c_str());
}

// A finite sound near the largest float overflows in resampling: that is an
// error naming the rate, not a file of zeros. The same sound at 48000 Hz
// (no resampler) is stored as it is.
TEST(AudioStream, AResampledSoundThatOverflowsIsAnError)
{
    const std::string dir = TempFolder();
    ASSERT_FALSE(dir.empty());
    std::vector<float> loud(4800);
    for (size_t i = 0; i < loud.size(); ++i)
        loud[i] = (i / 2) % 2 == 0 ? 3.0e38f : -3.0e38f;
    for (uint32_t rate : {48000u, 44100u})
    {
        bonkel::OutputTarget target;
        target.path = dir + "/loud.wav";
        target.rate = rate;
        bonkel::AudioStream stream;
        ASSERT_TRUE(stream.Open(target)) << stream.Error();
        const bool ok = stream.Write(loud.data(), loud.size()) && stream.Finish() && stream.Commit();
        if (rate == 48000)
        {
            EXPECT_TRUE(ok) << stream.Error();
            EXPECT_EQ(stream.Levels().nonFinite, 0u);
            EXPECT_GT(stream.Levels().outputPeak, 1e38);
        }
        else
        {
            EXPECT_FALSE(ok);
            EXPECT_NE(stream.Error().find("resampling to 44100 Hz gave samples that are not finite"),
                      std::string::npos)
                << stream.Error();
            struct stat info;
            EXPECT_NE(stat(target.path.c_str(), &info), 0) << "a file was left";
        }
        std::remove(target.path.c_str());
    }
    rmdir(dir.c_str());
}

// The writers' common ground: a regular file is replaced whole, a FIFO and a
// character device are written straight into and stay what they are, and
// nothing else is left in the folder.
TEST(OutputFile, ReplacesRegularFilesAndWritesIntoDevicesAndFifos)
{
    const std::string dir = TempFolder();
    ASSERT_FALSE(dir.empty());
    const std::string text = "twelve bytes";
    std::string error;

    const std::string regular = dir + "/out.bin";
    {
        std::FILE* f = std::fopen(regular.c_str(), "wb");
        std::fputs("the old contents, longer", f);
        std::fclose(f);
    }
    {
        bonkel::OutputFile out;
        ASSERT_TRUE(out.Open(regular, error)) << error;
        EXPECT_FALSE(out.Direct());
        ASSERT_TRUE(out.WriteAll(text.data(), text.size(), error)) << error;
        // Until the commit, readers see the old file.
        EXPECT_EQ(FileBytes(regular).size(), 24u);
        ASSERT_TRUE(out.Commit(error)) << error;
    }
    EXPECT_EQ(FileBytes(regular), std::vector<uint8_t>(text.begin(), text.end()));
    {
        bonkel::OutputFile dropped;
        ASSERT_TRUE(dropped.Open(dir + "/never.bin", error)) << error;
        ASSERT_TRUE(dropped.WriteAll(text.data(), text.size(), error));
    }  // destroyed uncommitted

    const std::string fifo = dir + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<uint8_t> heard;
    std::thread reader([&] { heard = FileBytes(fifo); });
    {
        bonkel::OutputFile out;
        ASSERT_TRUE(out.Open(fifo, error)) << error;
        EXPECT_TRUE(out.Direct());
        EXPECT_FALSE(out.Seekable());
        ASSERT_TRUE(out.WriteAll(text.data(), text.size(), error)) << error;
        ASSERT_TRUE(out.Commit(error)) << error;
    }
    reader.join();
    EXPECT_EQ(heard, std::vector<uint8_t>(text.begin(), text.end()));
    struct stat info;
    ASSERT_EQ(stat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));

    // A private null device (major 1, minor 3), where the system lets us make one.
    const std::string device = dir + "/null";
    struct statvfs mount;
    const bool devicesOpen = statvfs(dir.c_str(), &mount) == 0 && (mount.f_flag & ST_NODEV) == 0;
    bool made = devicesOpen && mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    if (made)
    {
        // Some containers let a device be made but not opened.
        const int fd = open(device.c_str(), O_WRONLY);
        if (fd >= 0)
            close(fd);
        else
            std::remove(device.c_str());
        made = fd >= 0;
    }
    if (made)
    {
        bonkel::OutputFile out;
        ASSERT_TRUE(out.Open(device, error)) << error;
        EXPECT_TRUE(out.Direct());
        ASSERT_TRUE(out.WriteAll(text.data(), text.size(), error)) << error;
        ASSERT_TRUE(out.Commit(error)) << error;
        ASSERT_EQ(stat(device.c_str(), &info), 0);
        EXPECT_TRUE(S_ISCHR(info.st_mode));
        std::remove(device.c_str());
    }
    else
        std::printf("no character device can be made and opened in %s; the FIFO stands in for it\n", dir.c_str());

    EXPECT_FALSE(bonkel::OutputFile().Open(dir, error));
    EXPECT_NE(error.find("it is a folder"), std::string::npos) << error;
    EXPECT_FALSE(bonkel::OutputFile().Open(dir + std::string("/a\0b", 4), error));
    EXPECT_NE(error.find("NUL"), std::string::npos) << error;

    std::remove(fifo.c_str());
    std::remove(regular.c_str());
    EXPECT_EQ(rmdir(dir.c_str()), 0) << "something was left in " << dir;
}

// 16-bit output is dithered: a 1 kHz sine of 0.4 steps, which plain rounding
// turns into silence, comes through as itself in noise. Baseline: the same
// sine stored as 24-bit keeps it at full accuracy; the dither's error is
// about half a step RMS (TPDF adds 1/6 of a step squared to rounding's 1/12;
// rounding down instead of to the nearest step would add another 1/4).
TEST(AudioStream, SixteenBitOutputIsDitheredSoQuietSoundsSurvive)
{
    const std::string dir = TempFolder();
    ASSERT_FALSE(dir.empty());
    const double step = 1.0 / 32768.0;
    std::vector<float> sine(48000);
    for (size_t i = 0; i < sine.size(); ++i)
        sine[i] = float(0.4 * step * std::sin(2.0 * M_PI * 1000.0 * double(i) / 48000.0));
    for (auto format : {bonkel::SampleFormat::Pcm16, bonkel::SampleFormat::Pcm24})
    {
        bonkel::OutputTarget target;
        target.path = dir + "/quiet.wav";
        target.format = format;
        bonkel::AudioStream stream;
        ASSERT_TRUE(stream.Open(target)) << stream.Error();
        ASSERT_TRUE(stream.Write(sine.data(), sine.size()) && stream.Finish() && stream.Commit()) << stream.Error();
        SF_INFO info{};
        SNDFILE* file = sf_open(target.path.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr);
        std::vector<double> back(size_t(info.frames));
        sf_readf_double(file, back.data(), info.frames);
        sf_close(file);
        ASSERT_EQ(back.size(), sine.size());
        double projection = 0.0, error = 0.0;
        for (size_t i = 0; i < back.size(); ++i)
        {
            projection += back[i] * std::sin(2.0 * M_PI * 1000.0 * double(i) / 48000.0);
            error += (back[i] - double(sine[i])) * (back[i] - double(sine[i]));
        }
        const double amplitude = 2.0 * projection / double(back.size()) / step;  // in steps
        const double rmsError = std::sqrt(error / double(back.size())) / step;
        std::printf("%s: the sine comes back at %.3f steps (0.4 sent), error %.3f steps RMS\n",
                    format == bonkel::SampleFormat::Pcm16 ? "16-bit" : "24-bit", amplitude, rmsError);
        if (format == bonkel::SampleFormat::Pcm16)
        {
            EXPECT_NEAR(amplitude, 0.4, 0.03);
            EXPECT_GT(rmsError, 0.35);
            EXPECT_LT(rmsError, 0.65);
        }
        else
            EXPECT_NEAR(amplitude, 0.4, 0.001);
        std::remove(target.path.c_str());
    }
    rmdir(dir.c_str());
}
