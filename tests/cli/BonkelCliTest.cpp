// The bonkel program end to end: it is started as a child process with a
// fixed argument vector, and its files are read back with libsndfile.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "BonkelFile.h"
#include "ProgramRunner.h"

namespace
{
const std::string kDemoMedia = BONKEL_DEMO_MEDIA;

#ifdef BONKEL_HAVE_PLUGIN
constexpr bool kHavePlugin = true;
#else
constexpr bool kHavePlugin = false;
#endif

#define REQUIRE_PLUGIN()                                                   \
    do                                                                     \
    {                                                                      \
        if (!kHavePlugin)                                                  \
            GTEST_SKIP() << "the plug-in library is not part of this build"; \
    } while (0)

struct Audio
{
    int rate = 0;
    int channels = 0;
    std::vector<float> samples;
};

std::set<std::string> Entries(const std::string& folder)
{
    std::set<std::string> names;
    if (DIR* dir = opendir(folder.c_str()))
    {
        while (dirent* e = readdir(dir))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.insert(e->d_name);
        closedir(dir);
    }
    return names;
}

Audio ReadAudio(const std::string& path)
{
    Audio audio;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        return audio;
    audio.rate = info.samplerate;
    audio.channels = info.channels;
    audio.samples.resize(size_t(info.frames) * size_t(info.channels));
    sf_readf_float(file, audio.samples.data(), info.frames);
    sf_close(file);
    return audio;
}

void WriteWav(const std::string& path, const std::vector<float>& samples, int rate)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    sf_writef_float(file, samples.data(), sf_count_t(samples.size()));
    sf_close(file);
}

std::vector<uint8_t> Bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

double Peak(const std::vector<float>& samples)
{
    double peak = 0.0;
    for (float s : samples)
        peak = std::max(peak, double(std::fabs(s)));
    return peak;
}

// Frames where the sound jumps out of near silence: the energy of a 240-frame
// window rises above a threshold after a window well below it.
std::vector<size_t> Onsets(const std::vector<float>& samples)
{
    const size_t window = 240;
    std::vector<double> energy;
    for (size_t at = 0; at + window <= samples.size(); at += window)
    {
        double e = 0.0;
        for (size_t i = at; i < at + window; ++i)
            e += double(samples[i]) * samples[i];
        energy.push_back(e / window);
    }
    double loudest = 0.0;
    for (double e : energy)
        loudest = std::max(loudest, e);
    std::vector<size_t> onsets;
    bool quiet = true;
    for (size_t w = 0; w < energy.size(); ++w)
    {
        if (quiet && energy[w] > loudest * 1e-2)
        {
            onsets.push_back(w * window);
            quiet = false;
        }
        else if (!quiet && energy[w] < loudest * 1e-4)
            quiet = true;
    }
    return onsets;
}

class BonkelCli : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/bonkel-cli-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        for (const std::string& name : Entries(dir))
            std::remove((dir + "/" + name).c_str());
        rmdir(dir.c_str());
    }

    ProgramOutput Bonkel(std::vector<std::string> args, const std::string& workDir = "")
    {
        args.insert(args.begin(), BONKEL_PROGRAM);
        return RunProgram(args, workDir);
    }

    std::string Path(const std::string& name) const { return dir + "/" + name; }

    void WriteText(const std::string& name, const std::string& text)
    {
        std::ofstream out(Path(name), std::ios::binary);
        out << text;
    }

    static std::string Media(const std::string& name) { return kDemoMedia + "/" + name + ".bonk"; }

    std::string dir;
};

// "OUT: 3 hits, 72000 frames, ..." -> hits and frames.
bool ParseSummary(const std::string& out, size_t& hits, size_t& frames)
{
    std::smatch m;
    static const std::regex line(R"((\d+) hits?, (\d+) frames, [0-9.]+ s, peak (-?[0-9.]+|-inf) dBFS)");
    if (!std::regex_search(out, m, line))
        return false;
    hits = std::stoul(m[1]);
    frames = std::stoul(m[2]);
    return true;
}

struct HitLine
{
    size_t frame;
    std::string exciter, resonator;
    float weight;
};

std::vector<HitLine> ParseHits(const std::string& out)
{
    std::vector<HitLine> hits;
    static const std::regex line(
        R"(hit \d+ at [0-9.]+ s \(frame (\d+)\): exciter (\S+), resonator (\S+); Weight ([-0-9.e+]+))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
        hits.push_back({std::stoul((*it)[1]), (*it)[2], (*it)[3], std::stof((*it)[4])});
    return hits;
}
}  // namespace

TEST_F(BonkelCli, MakeThenInfoGivesBackTheDescription)
{
    // One description of every kind of field: listed and shaped envelopes,
    // resonances, and a generated burst; one with explicit poles and an
    // excitation from an audio file whose rate the file takes.
    WriteText("a.json", R"({
      "sampleRate": 44100, "onsetTime": 0.012, "directGain": 0.25, "endTime": 0.5,
      "modes": [
        {"frequency": 440, "phase": 0.5, "breakpoints": [[0, 0.2], [0.01, 1.0], [0.3, 0.1]]},
        {"frequency": 1234.5, "gain": 0.5, "attack": 0.002, "decay": 0.2, "points": 4}
      ],
      "body": {"resonances": [{"frequency": 1000, "bandwidth": 50, "gain": 2},
                              {"frequency": 3000, "bandwidth": 200, "gain": 0.5}]},
      "excitation": {"burst": "noise", "length": 0.02, "decay": 0.005, "gain": 0.5, "seed": 3}
    })");
    std::vector<float> tap(300);
    for (size_t i = 0; i < tap.size(); ++i)
        tap[i] = std::sin(float(i) * 0.3f) * std::exp(-float(i) / 50.0f);
    WriteWav(Path("tap.wav"), tap, 32000);
    WriteText("b.json", R"({
      "body": {"poles": [[0.9, 0.1], [0.9, -0.1]], "residues": [[0.05, 0.01], [0.05, -0.01]]},
      "excitation": {"file": "tap.wav", "gain": 2}
    })");

    for (const char* name : {"a", "b"})
    {
        const ProgramOutput made = Bonkel({"make", Path(std::string(name) + ".json"), "-o", Path(name) + ".bonk"});
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    const ProgramOutput info = Bonkel({"info", "--json", Path("a.bonk"), Path("b.bonk")});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    const nlohmann::json j = nlohmann::json::parse(info.out);
    ASSERT_EQ(j.size(), 2u);

    const nlohmann::json& a = j[0];
    EXPECT_EQ(a["sampleRate"].get<float>(), 44100.0f);
    EXPECT_EQ(a["onsetTime"].get<float>(), 0.012f);
    EXPECT_EQ(a["directGain"].get<float>(), 0.25f);
    EXPECT_EQ(a["endTime"].get<uint32_t>(), 22050u);
    ASSERT_EQ(a["modeCount"].get<int>(), 2);
    const nlohmann::json& m0 = a["modes"][0];
    EXPECT_EQ(m0["frequency"].get<float>(), 440.0f);
    EXPECT_EQ(m0["phase"].get<float>(), 0.5f);
    EXPECT_EQ(m0["breakpoints"],
              nlohmann::json::parse("[[0, 0.20000000298023224], [441, 1.0], [13230, 0.10000000149011612]]"));
    const nlohmann::json& m1 = a["modes"][1];
    EXPECT_EQ(m1["frequency"].get<float>(), 1234.5f);
    ASSERT_EQ(m1["breakpointCount"].get<int>(), 5);  // the attack and four segments of decay
    EXPECT_EQ(m1["breakpoints"][0][0].get<uint32_t>(), 88u);
    EXPECT_EQ(m1["breakpoints"][0][1].get<float>(), 0.5f);
    EXPECT_EQ(m1["breakpoints"][4][0].get<uint32_t>(), 8908u);  // 0.202 s
    EXPECT_NEAR(m1["breakpoints"][4][1].get<double>(), 0.5e-3, 1e-7);  // 60 dB down
    // Resonances become conjugate pole pairs at the 48000 Hz filter rate.
    ASSERT_EQ(a["poleCount"].get<int>(), 4);
    ASSERT_EQ(a["residueCount"].get<int>(), 4);
    const double radius = std::exp(-M_PI * 50.0 / 48000.0);
    const double angle = 2.0 * M_PI * 1000.0 / 48000.0;
    EXPECT_NEAR(a["poles"][0][0].get<double>(), radius * std::cos(angle), 1e-6);
    EXPECT_NEAR(a["poles"][0][1].get<double>(), radius * std::sin(angle), 1e-6);
    EXPECT_EQ(a["poles"][1][1].get<float>(), -a["poles"][0][1].get<float>());
    EXPECT_NEAR(a["residues"][0][0].get<double>(), 2.0 * (1.0 - radius), 1e-6);
    EXPECT_EQ(a["excitation"]["samples"].get<int>(), 882);

    const nlohmann::json& b = j[1];
    EXPECT_EQ(b["sampleRate"].get<float>(), 32000.0f);
    EXPECT_EQ(b["poles"], nlohmann::json::parse("[[0.8999999761581421, 0.10000000149011612], "
                                                "[0.8999999761581421, -0.10000000149011612]]"));
    EXPECT_EQ(b["modeCount"].get<int>(), 0);
    // The excitation is the audio file's, scaled.
    bonkel::BonkelFile file;
    std::string error;
    ASSERT_TRUE(bonkel::ReadFile(Path("b.bonk"), file, error)) << error;
    ASSERT_EQ(file.excitation.size(), tap.size());
    for (size_t i = 0; i < tap.size(); ++i)
        ASSERT_EQ(file.excitation[i], tap[i] * 2.0f) << i;

    // The text form names the same things.
    const ProgramOutput text = Bonkel({"info", Path("a.bonk")});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("sample rate 44100 Hz"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("4 poles, 4 residues, 2 sections"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("modes: 2"), std::string::npos) << text.out;
}

TEST_F(BonkelCli, InfoReportsWhatIsWrongWithAMalformedFileAndWhere)
{
    const std::vector<uint8_t> good = Bytes(Media("wood-1"));
    ASSERT_GT(good.size(), 100u);
    {
        std::ofstream out(Path("cut.bonk"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(good.data()), 100);
    }
    const ProgramOutput info = Bonkel({"info", Media("wood-1"), Path("cut.bonk"), Path("none.bonk")});
    EXPECT_NE(info.exitCode, 0);
    EXPECT_NE(info.out.find("wood-1.bonk"), std::string::npos) << info.out;  // the good file is still shown
    EXPECT_NE(info.err.find("cut.bonk: malformed analysis file"), std::string::npos) << info.err;
    EXPECT_NE(info.err.find("at byte"), std::string::npos) << info.err;
    EXPECT_NE(info.err.find("none.bonk"), std::string::npos) << info.err;
}

TEST_F(BonkelCli, BadInputFailsWithAMessageAndLeavesNoFile)
{
    const std::string wood = Media("wood-1");
    const std::vector<uint8_t> good = Bytes(wood);
    {
        std::ofstream out(Path("cut.bonk"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(good.data()), 60);
    }
    mkdir(Path("folder.bonk").c_str(), 0755);
    WriteText("syntax.json", "{\"files\": [\"x.bonk\",]}");
    WriteText("unknown.json", "{\"weigth\": 1}");
    WriteText("type.json", "{\"weight\": \"heavy\"}");
    WriteText("range.json", "{\"loopCount\": -2}");
    WriteText("mask.json", "{\"exciterMask\": \"0xZZ\"}");
    WriteText("not-a-library.so", "plain text");
    WriteText("desc-order.json", R"({"modes": [{"frequency": 100, "breakpoints": [[0.2, 1], [0.1, 0.5]]}]})");
    WriteText("desc-unstable.json", R"({"body": {"poles": [[1.0, 0.1], [1.0, -0.1]], "residues": [[1, 0], [1, 0]]}})");
    WriteText("desc-key.json", R"({"modes": [{"frequency": 100, "decay": 0.1, "sustain": 1}]})");
    const std::string out = Path("out.wav");

    const struct
    {
        std::vector<std::string> args;
        const char* says;
        bool needsPlugin;
    } cases[] = {
        {{"render", Path("missing.bonk"), "-o", out}, "missing.bonk: No such file", false},
        {{"render", Path("folder.bonk"), "-o", out}, "not a regular file", false},
        {{"render", Path("cut.bonk"), "-o", out}, "at byte", true},
        {{"render", Path("cut.bonk"), "-o", out}, "the plug-in said: \"Plugin media at index 0 not available\"", true},
        {{"render", "-s", Path("syntax.json"), "-o", out}, "syntax.json: not valid JSON", false},
        {{"render", "-s", Path("unknown.json"), wood, "-o", out}, "weigth: unknown key", false},
        {{"render", "-s", Path("type.json"), wood, "-o", out}, "weight: expected a number, got a string", false},
        {{"render", "-s", Path("range.json"), wood, "-o", out}, "loopCount: expected an integer from 0", false},
        {{"render", "-s", Path("mask.json"), wood, "-o", out}, "exciterMask", false},
        {{"render", "-s", Path("missing.json"), "-o", out}, "missing.json", false},
        {{"render", wood, "-o", Path("no/such/folder/out.wav")}, "cannot write", false},
        {{"render", wood, "-o", Path("out.mp3")}, ".wav or .flac", false},
        {{"render", wood, "-o", Path("out.flac"), "--format", "float"}, "FLAC", false},
        {{"render", wood, "-o", out, "--buffer", "510"}, "multiple of 4", false},
        {{"render", wood, "-o", out, "--plugin", BONKEL_FOREIGN_PLUGIN}, "no plug-in with type 2, company 0 and id 184",
         false},
        {{"render", wood, "-o", out, "--plugin", Path("not-a-library.so")}, "cannot load", false},
        {{"render", wood, "-o", out, "--exciter-select", "sometimes"}, "--exciter-select", false},
        {{"make", Path("desc-order.json"), "-o", Path("x.bonk")}, "modes[0].breakpoints[1]: times must rise", false},
        {{"make", Path("desc-unstable.json"), "-o", Path("x.bonk")}, "unit circle", false},
        {{"make", Path("desc-key.json"), "-o", Path("x.bonk")}, "modes[0].sustain: unknown key", false},
        {{"make", Path("missing.json"), "-o", Path("x.bonk")}, "cannot open", false},
        {{"demo", "-o", out, "--media", Path("no-media")}, "demo's analysis files are not in", false},
    };
    const std::set<std::string> before = Entries(dir);
    for (const auto& c : cases)
    {
        if (c.needsPlugin && !kHavePlugin)
            continue;
        const ProgramOutput run = Bonkel(c.args);
        EXPECT_NE(run.exitCode, 0) << c.says;
        EXPECT_GT(run.exitCode, 0) << c.says << " (crashed?) " << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << "wanted \"" << c.says << "\" in: " << run.err;
        EXPECT_EQ(Entries(dir), before) << c.says;  // nothing written, no temporary left over
    }
}

TEST_F(BonkelCli, DemoWritesTheAnnouncedSound)
{
    REQUIRE_PLUGIN();
    const ProgramOutput run = Bonkel({"demo", "-o", Path("demo.wav")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    size_t hits = 0;
    size_t frames = 0;
    ASSERT_TRUE(ParseSummary(run.out, hits, frames)) << run.out;
    const Audio audio = ReadAudio(Path("demo.wav"));
    EXPECT_EQ(audio.rate, 48000);
    EXPECT_EQ(audio.channels, 1);
    EXPECT_EQ(audio.samples.size(), frames);
    EXPECT_GT(frames, 2u * 48000u);  // a few seconds
    EXPECT_LT(frames, 15u * 48000u);
    EXPECT_GE(hits, 8u);
    for (float s : audio.samples)
        ASSERT_TRUE(std::isfinite(s));
    EXPECT_GT(Peak(audio.samples), 0.01);
}

TEST_F(BonkelCli, ASoundFileRendersLikeTheSameOptions)
{
    REQUIRE_PLUGIN();
    // Paths in a sound file are taken from the sound file's folder.
    WriteText("sound.json", "{\"files\": [\"" + Media("wood-1") + "\", \"" + Media("wood-2") + "\"],\n"
              R"( "weight": 1.3, "force": 0.6, "strikePoint": 0.3, "coarseness": 0.2, "outputLevel": -3,
                  "weightRandom": 0.2, "forceRandom": 0.1, "strikePointRandom": 0.2, "coarsenessRandom": 0.1,
                  "loopInterval": 0.3, "loopCount": 3, "exciterMask": "0x3", "resonatorMask": 2,
                  "exciterSelect": "random", "resonatorSelect": "fixed", "resonatorIndex": 1,
                  "bufferFrames": 256, "seed": 99, "selectionKey": 5, "voices": 2, "gap": 0.1})");
    const ProgramOutput fromFile = Bonkel({"render", "-s", Path("sound.json"), "-o", Path("file.wav")});
    ASSERT_EQ(fromFile.exitCode, 0) << fromFile.err;
    const ProgramOutput fromOptions = Bonkel(
        {"render", Media("wood-1"), Media("wood-2"), "-o", Path("options.wav"), "--weight", "1.3", "--force", "0.6",
         "--strike-point", "0.3", "--coarseness", "0.2", "--output-level", "-3", "--weight-random", "0.2",
         "--force-random", "0.1", "--strike-point-random", "0.2", "--coarseness-random", "0.1", "--loop-interval",
         "0.3", "--loops", "3", "--exciter-mask", "3", "--resonator-mask", "0b10", "--exciter-select", "random",
         "--resonator-select", "fixed", "--resonator-index", "1", "--buffer", "256", "--seed", "99", "--key", "5",
         "--voices", "2", "--gap", "0.1"});
    ASSERT_EQ(fromOptions.exitCode, 0) << fromOptions.err;
    const std::vector<uint8_t> a = Bytes(Path("file.wav"));
    EXPECT_GT(a.size(), 48000u);
    EXPECT_EQ(a, Bytes(Path("options.wav")));

    // An option given on top of the sound file wins over it.
    const ProgramOutput louder =
        Bonkel({"render", "-s", Path("sound.json"), "--output-level", "0", "-o", Path("louder.wav")});
    ASSERT_EQ(louder.exitCode, 0) << louder.err;
    EXPECT_GT(Peak(ReadAudio(Path("louder.wav")).samples), Peak(ReadAudio(Path("file.wav")).samples) * 1.2);
}

TEST_F(BonkelCli, TheSeedDecidesTheSound)
{
    REQUIRE_PLUGIN();
    auto render = [&](const std::string& seed, const std::string& name) {
        const ProgramOutput run =
            Bonkel({"render", Media("wood-1"), Media("wood-2"), Media("wood-3"), "--loops", "4", "--weight-random",
                    "0.5", "--strike-point-random", "0.5", "--seed", seed, "-o", Path(name)});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return ReadAudio(Path(name)).samples;
    };
    const std::vector<float> first = render("7", "a.wav");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(render("7", "b.wav"), first);
    EXPECT_NE(render("8", "c.wav"), first);
}

TEST_F(BonkelCli, ALoopCountOfThreeGivesThreeHits)
{
    REQUIRE_PLUGIN();
    const ProgramOutput run =
        Bonkel({"render", Media("wood-1"), "--loops", "3", "--loop-interval", "0.5", "-v", "-o", Path("three.wav")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    size_t hits = 0;
    size_t frames = 0;
    ASSERT_TRUE(ParseSummary(run.out, hits, frames)) << run.out;
    EXPECT_EQ(hits, 3u);
    const std::vector<HitLine> lines = ParseHits(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    const std::vector<size_t> onsets = Onsets(ReadAudio(Path("three.wav")).samples);
    ASSERT_EQ(onsets.size(), 3u);
    for (size_t h = 0; h < 3; ++h)
    {
        EXPECT_NEAR(double(onsets[h]), double(lines[h].frame), 480.0) << h;  // within 10 ms of the hit start
        EXPECT_EQ(lines[h].exciter, "wood-1.bonk");
    }
    // Half a second apart, rounded up to whole 512-frame buffers.
    EXPECT_EQ(lines[1].frame, 24064u);
    EXPECT_EQ(lines[2].frame, 2u * 24064u);
}

TEST_F(BonkelCli, VoicesUnderOneKeyNeverRepeatTheExciter)
{
    REQUIRE_PLUGIN();
    const ProgramOutput run = Bonkel({"render", Media("glass-1"), Media("glass-2"), Media("wood-1"), "--loops", "2",
                                      "--voices", "4", "--gap", "0.05", "-v", "-o", Path("voices.wav")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<HitLine> hits = ParseHits(run.out);
    ASSERT_EQ(hits.size(), 8u) << run.out;
    for (size_t h = 1; h < hits.size(); ++h)
        EXPECT_NE(hits[h].exciter, hits[h - 1].exciter) << h;
}

TEST_F(BonkelCli, TheSecondHitPlaysTheVariationTheHostReports)
{
    REQUIRE_PLUGIN();
    // One file, so both hits play the same files; hit 2 plays the drawn
    // Weight, which a fresh voice set to that Weight plays as its first hit.
    const ProgramOutput looped = Bonkel({"render", Media("metal-1"), "--loops", "2", "--weight", "1.2",
                                         "--weight-random", "0.6", "--seed", "5", "-v", "-o", Path("looped.wav")});
    ASSERT_EQ(looped.exitCode, 0) << looped.err;
    const std::vector<HitLine> hits = ParseHits(looped.out);
    ASSERT_EQ(hits.size(), 2u) << looped.out;
    EXPECT_EQ(hits[0].weight, 1.2f);
    EXPECT_GT(hits[1].weight, 1.2f);
    char weight[32];
    std::snprintf(weight, sizeof(weight), "%.9g", double(hits[1].weight));
    const ProgramOutput single =
        Bonkel({"render", Media("metal-1"), "--weight", weight, "-o", Path("single.wav")});
    ASSERT_EQ(single.exitCode, 0) << single.err;

    const std::vector<float> a = ReadAudio(Path("looped.wav")).samples;
    const std::vector<float> b = ReadAudio(Path("single.wav")).samples;
    ASSERT_GT(a.size(), hits[1].frame);
    const size_t n = std::min(a.size() - hits[1].frame, b.size());
    ASSERT_GT(n, 4800u);
    // The modes of a voice's very first buffer ramp in from silence; from the
    // third buffer on both hits play the same.
    double difference = 0.0;
    double energy = 0.0;
    for (size_t i = 1024; i < n; ++i)
    {
        const double d = double(a[hits[1].frame + i]) - double(b[i]);
        difference += d * d;
        energy += double(b[i]) * b[i];
    }
    EXPECT_LT(difference, energy * 1e-4);
}

TEST_F(BonkelCli, EveryVoiceStartsFromTheValuesAsSet)
{
    REQUIRE_PLUGIN();
    // One file and one hit per voice: both voices play the values as set,
    // whatever the first voice drew for a next hit.
    const ProgramOutput run = Bonkel({"render", Media("metal-1"), "--voices", "2", "--weight-random", "0.8",
                                      "--force-random", "0.5", "-v", "-o", Path("two.wav")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<HitLine> hits = ParseHits(run.out);
    ASSERT_EQ(hits.size(), 2u) << run.out;
    const std::vector<float> s = ReadAudio(Path("two.wav")).samples;
    ASSERT_EQ(s.size(), 2 * hits[1].frame);
    const auto half = s.begin() + std::ptrdiff_t(hits[1].frame);
    EXPECT_TRUE(std::equal(s.begin(), half, half));
}
