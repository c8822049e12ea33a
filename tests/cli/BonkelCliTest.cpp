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
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "BonkelFile.h"
#include "LevelConvention.h"
#include "ProgramRunner.h"

// The last test hands this to posix_spawn so that the child runs with the environment of the test
// process; POSIX leaves the declaration to the program that uses it.
extern char** environ;

namespace
{
// The folder comes in as a compile-time definition. Media() builds the paths of the ready-made
// analysis files from it.
const std::string kDemoMedia = BONKEL_DEMO_MEDIA;

#ifdef BONKEL_HAVE_PLUGIN
// A constant rather than an #ifdef around the tests, so the plug-in code paths still compile in a
// build without the plug-in and are left out at run time.
constexpr bool kHavePlugin = true;
#else
constexpr bool kHavePlugin = false;
#endif

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave the helper and let the test go on. The do/while makes it a single statement that
// takes a semicolon. Tests that need the plug-in for part of their checks look at kHavePlugin
// themselves.
#define REQUIRE_PLUGIN()                                                   \
    do                                                                     \
    {                                                                      \
        if (!kHavePlugin)                                                  \
            GTEST_SKIP() << "the plug-in library is not part of this build"; \
    } while (0)

// Samples are interleaved, so their number is frames times channels. A file that could not be
// opened leaves the defaults: rate 0, no channels and no samples.
struct Audio
{
    int rate = 0;
    int channels = 0;
    std::vector<float> samples;
};

// The names come back as a sorted set, so two snapshots of a folder can be compared with ==,
// whatever order readdir gives. It looks one level deep and lists subfolders by name. A folder
// that cannot be opened gives the same empty set as an empty one.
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

// Failure is reported through the empty Audio rather than an assertion, so callers that compare
// two results also have to check that there are samples.
Audio ReadAudio(const std::string& path)
{
    Audio audio;
    // libsndfile wants the format field to be zero when it opens a file for reading, hence the
    // cleared struct.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        return audio;
    audio.rate = info.samplerate;
    audio.channels = info.channels;
    // The frame-based read below counts frames, not floats, so the buffer needs room for every
    // channel: 44100 stereo frames take 88200 floats.
    audio.samples.resize(size_t(info.frames) * size_t(info.channels));
    sf_readf_float(file, audio.samples.data(), info.frames);
    sf_close(file);
    return audio;
}

// Returns void because ASSERT_NE does a plain return on failure. That leaves this helper and not
// the calling test, which then goes on without the file.
void WriteWav(const std::string& path, const std::vector<float>& samples, int rate)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    // Float samples are stored without scaling or rounding. The tests rely on this when they
    // compare an excitation exactly and when they put a NaN into a recording.
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    // The count is in frames; with one channel it equals the number of samples.
    sf_writef_float(file, samples.data(), sf_count_t(samples.size()));
    sf_close(file);
}

// A file that cannot be opened gives an empty vector, and two of those are equal. A byte
// comparison therefore means something only beside a check that the files were written, such as
// the exit codes.
std::vector<uint8_t> Bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An empty vector gives 0. A NaN is passed over, because std::max keeps its first argument when
// the comparison is false, so a finite peak does not show that the samples are finite.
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
    // 240 frames are 5 ms at 48000 Hz. Onsets are reported as window starts, so one can lie up to
    // 239 frames before the real start. A last window that is not full is dropped.
    const size_t window = 240;
    std::vector<double> energy;
    for (size_t at = 0; at + window <= samples.size(); at += window)
    {
        double e = 0.0;
        for (size_t i = at; i < at + window; ++i)
            e += double(samples[i]) * samples[i];
        // Dividing by the window length gives the mean square of the window.
        energy.push_back(e / window);
    }
    // Both thresholds below are relative to the loudest window, so the result does not depend on
    // the output level. For pure silence this stays 0, no window rises above it, and no onset is
    // found.
    double loudest = 0.0;
    for (double e : energy)
        loudest = std::max(loudest, e);
    std::vector<size_t> onsets;
    // Starting in the quiet state lets a sound that begins at frame 0 count as an onset.
    bool quiet = true;
    for (size_t w = 0; w < energy.size(); ++w)
    {
        // The two thresholds lie apart on purpose: an onset needs 1/100 of the loudest energy (20
        // dB down), and the next one is allowed only after a fall below 1/10000 (40 dB down). A
        // ringing tail that wavers around one threshold is thus not counted as several hits.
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

// Gives each test a new folder of its own and starts the program on files in it. Because the
// folder begins empty, a test can compare its listing before and after a run to see what the
// program left behind.
class BonkelCli : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/bonkel-cli-XXXXXX";
        // A fatal failure here makes googletest skip the test body. TearDown still runs, with dir
        // empty.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        // std::remove also takes empty folders, such as folder.bonk in one of the tests. It does
        // not go into folders, so a test that has files put into a subfolder must empty it itself,
        // or the rmdir below fails and the folder stays in /tmp.
        for (const std::string& name : Entries(dir))
            std::remove((dir + "/" + name).c_str());
        rmdir(dir.c_str());
    }

    // Takes the arguments by value because the program's path is put in front of them. The
    // caller's vector stays as it was and can be extended and used for a second run, as the
    // --strict checks do.
    ProgramOutput Bonkel(std::vector<std::string> args, const std::string& workDir = "")
    {
        args.insert(args.begin(), BONKEL_PROGRAM);
        return RunProgram(args, workDir);
    }

    std::string Path(const std::string& name) const { return dir + "/" + name; }

    // Writes in binary mode with the string's own length, so the text may also be the bytes of an
    // encoded file with zeros in it. The stream is closed on return, before the program is started
    // to read the file.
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
    // The search ignores what stands before the counts, such as the output's name. Without a match
    // the two results keep the caller's values, so the tests assert the return value before they
    // use them.
    std::smatch m;
    // The optional s lets a single hit match as well. The peak is matched for its form only and is
    // not handed back; it may be a number or -inf, the level of silence in decibels.
    static const std::regex line(R"((\d+) hits?, (\d+) frames, [0-9.]+ s, peak (-?[0-9.]+|-inf) dBFS)");
    if (!std::regex_search(out, m, line))
        return false;
    hits = std::stoul(m[1]);
    frames = std::stoul(m[2]);
    return true;
}

// One line of the hit listing. The frame is the position in the output file where the hit starts,
// so it can index the samples read back from it.
struct HitLine
{
    size_t frame;
    std::string exciter, resonator;
    float weight;
};

// The tests that use this pass -v to get the listing. Text that does not match the pattern is
// passed over without an error, so they check the number of hits before they index the result.
std::vector<HitLine> ParseHits(const std::string& out)
{
    std::vector<HitLine> hits;
    // The names are matched as runs without white space. The weight may be in exponent form, so e
    // and both signs are in its character set.
    static const std::regex line(
        R"(hit \d+ at [0-9.]+ s \(frame (\d+)\): exciter (\S+), resonator (\S+); Weight ([-0-9.e+]+))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
        hits.push_back({std::stoul((*it)[1]), (*it)[2], (*it)[3], std::stof((*it)[4])});
    return hits;
}
}  // namespace

// Runs make and then info, and compares the printed JSON with the description that went in. Values
// that pass through unchanged are compared directly; derived ones are worked out again here from
// the formulas.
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
    // A short decaying sine as the audio excitation. Its rate, 32000 Hz, differs from the 44100 Hz
    // of the other description and from the 48000 Hz filter rate, so finding it in b.bonk shows
    // that it came from the audio file.
    std::vector<float> tap(300);
    for (size_t i = 0; i < tap.size(); ++i)
        tap[i] = std::sin(float(i) * 0.3f) * std::exp(-float(i) / 50.0f);
    WriteWav(Path("tap.wav"), tap, 32000);
    // The description gives no sampleRate, which leaves the rate to the audio file. tap.wav is
    // named without a folder although the program is not told to work in dir, so it has to be
    // found beside the description.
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
    // info prints an array with one object per file, in the order of the arguments.
    ASSERT_EQ(j.size(), 2u);

    // Each object is the description make reads (seconds, floats in their
    // shortest form), with the derived figures under "info".
    const nlohmann::json& a = j[0];
    EXPECT_EQ(a["sampleRate"].get<float>(), 44100.0f);
    // Compared as parsed JSON and not as a float: this holds only if the text reads 0.012, not the
    // longer decimal expansion of the nearest float.
    EXPECT_EQ(a["onsetTime"], nlohmann::json::parse("0.012"));
    EXPECT_EQ(a["directGain"].get<float>(), 0.25f);
    EXPECT_EQ(a["endTime"], nlohmann::json::parse("0.5"));
    // 0.5 s at 44100 Hz is 22050 samples.
    EXPECT_EQ(a["info"]["endSamples"].get<uint32_t>(), 22050u);
    ASSERT_EQ(a["info"]["modeCount"].get<int>(), 2);
    const nlohmann::json& m0 = a["modes"][0];
    EXPECT_EQ(m0["frequency"].get<float>(), 440.0f);
    EXPECT_EQ(m0["phase"].get<float>(), 0.5f);
    EXPECT_EQ(m0["breakpoints"], nlohmann::json::parse("[[0, 0.2], [0.01, 1.0], [0.3, 0.1]]"));
    const nlohmann::json& m1 = a["modes"][1];
    EXPECT_EQ(m1["frequency"].get<float>(), 1234.5f);
    ASSERT_EQ(a["info"]["modes"][1]["breakpointCount"].get<int>(), 5);  // the attack and four segments of decay
    // The attack of 0.002 s is 88.2 samples at 44100 Hz. The time stored is that of whole sample
    // 88, so the printed seconds are turned back into samples before the comparison.
    EXPECT_EQ(std::lround(m1["breakpoints"][0][0].get<double>() * 44100.0), 88);
    EXPECT_EQ(m1["breakpoints"][0][1].get<float>(), 0.5f);
    // The decay of 0.2 s starts after the attack: 0.202 s times 44100 is 8908.2, stored as 8908.
    EXPECT_EQ(std::lround(m1["breakpoints"][4][0].get<double>() * 44100.0), 8908);  // 0.202 s
    EXPECT_NEAR(m1["breakpoints"][4][1].get<double>(), 0.5e-3, 1e-7);  // 60 dB down
    // Resonances become conjugate pole pairs at the 48000 Hz filter rate.
    ASSERT_EQ(a["info"]["poleCount"].get<int>(), 4);
    ASSERT_EQ(a["info"]["residueCount"].get<int>(), 4);
    const nlohmann::json& poles = a["body"]["poles"];
    // A resonance of bandwidth B gives a pole radius of exp(-pi B / rate) and an angle of 2 pi f /
    // rate. For 50 Hz and 1000 Hz at 48000 Hz that is 0.99673 and 0.1309 rad, so the first pole
    // lies near 0.98821 + 0.13010i.
    const double radius = std::exp(-M_PI * 50.0 / 48000.0);
    const double angle = 2.0 * M_PI * 1000.0 / 48000.0;
    EXPECT_NEAR(poles[0][0].get<double>(), radius * std::cos(angle), 1e-6);
    EXPECT_NEAR(poles[0][1].get<double>(), radius * std::sin(angle), 1e-6);
    // The second pole of a pair is the exact conjugate, so its imaginary part is compared without
    // a tolerance.
    EXPECT_EQ(poles[1][1].get<float>(), -poles[0][1].get<float>());
    // The residue is the gain scaled by the pole's distance from the unit circle: 2 times (1 -
    // 0.99673) is about 0.00653.
    EXPECT_NEAR(a["body"]["residues"][0][0].get<double>(), 2.0 * (1.0 - radius), 1e-6);
    // 0.02 s of burst at 44100 Hz is 882 samples; the listing and the count in the info block must
    // agree.
    EXPECT_EQ(a["info"]["excitation"]["samples"].get<int>(), 882);
    EXPECT_EQ(a["excitation"]["samples"].size(), 882u);

    const nlohmann::json& b = j[1];
    EXPECT_EQ(b["sampleRate"].get<float>(), 32000.0f);
    EXPECT_EQ(b["body"]["poles"], nlohmann::json::parse("[[0.9, 0.1], [0.9, -0.1]]"));
    EXPECT_EQ(b["info"]["modeCount"].get<int>(), 0);
    // The excitation is the audio file's, scaled.
    bonkel::BonkelFile file;
    std::string error;
    // The file is decoded directly here, so the samples are compared without going through decimal
    // text. Doubling a float is exact, which is why the loop below can ask for equality.
    ASSERT_TRUE(bonkel::ReadFile(Path("b.bonk"), file, error)) << error;
    ASSERT_EQ(file.excitation.size(), tap.size());
    for (size_t i = 0; i < tap.size(); ++i)
        ASSERT_EQ(file.excitation[i], tap[i] * 2.0f) << i;

    // The text form names the same things.
    const ProgramOutput text = Bonkel({"info", Path("a.bonk")});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("sample rate 44100 Hz"), std::string::npos) << text.out;
    // The two resonances give two conjugate poles each, and a pair makes one section: 4 poles in 2
    // sections.
    EXPECT_NE(text.out.find("4 poles, 4 residues, 2 sections"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("modes: 2"), std::string::npos) << text.out;
}

TEST_F(BonkelCli, InfoReportsWhatIsWrongWithAMalformedFileAndWhere)
{
    const std::vector<uint8_t> good = Bytes(Media("wood-1"));
    // The next step writes 100 bytes out of this buffer, so it has to hold more than that; it also
    // makes the copy a truly shortened one.
    ASSERT_GT(good.size(), 100u);
    {
        std::ofstream out(Path("cut.bonk"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(good.data()), 100);
    }
    // A good, a cut and an absent file in a single run: a failure on one must not keep the others
    // from being shown or reported, yet the exit code has to tell of it.
    const ProgramOutput info = Bonkel({"info", Media("wood-1"), Path("cut.bonk"), Path("none.bonk")});
    EXPECT_NE(info.exitCode, 0);
    EXPECT_NE(info.out.find("wood-1.bonk"), std::string::npos) << info.out;  // the good file is still shown
    EXPECT_NE(info.err.find("cut.bonk: malformed analysis file"), std::string::npos) << info.err;
    EXPECT_NE(info.err.find("at byte"), std::string::npos) << info.err;
    EXPECT_NE(info.err.find("none.bonk"), std::string::npos) << info.err;
}

// Each case starts the program with one thing wrong and looks for the words that name it. Nearly
// all of the cases also run in a build without the plug-in; needsPlugin marks those that do not.
TEST_F(BonkelCli, BadInputFailsWithAMessageAndLeavesNoFile)
{
    const std::string wood = Media("wood-1");
    const std::vector<uint8_t> good = Bytes(wood);
    {
        std::ofstream out(Path("cut.bonk"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(good.data()), 60);
    }
    // A folder whose name ends like an analysis file's, so it is the kind of entry that has to be
    // noticed, not the name.
    mkdir(Path("folder.bonk").c_str(), 0755);
    // The comma after the last array element makes this invalid JSON.
    WriteText("syntax.json", "{\"files\": [\"x.bonk\",]}");
    WriteText("unknown.json", "{\"weigth\": 1}");
    WriteText("type.json", "{\"weight\": \"heavy\"}");
    WriteText("range.json", "{\"loopCount\": -2}");
    WriteText("mask.json", "{\"exciterMask\": \"0xZZ\"}");
    WriteText("not-a-library.so", "plain text");
    // The second breakpoint lies at 0.1 s, before the first at 0.2 s.
    WriteText("desc-order.json", R"({"modes": [{"frequency": 100, "breakpoints": [[0.2, 1], [0.1, 0.5]]}]})");
    // The poles 1.0 +- 0.1i have a magnitude of about 1.005, just outside the unit circle.
    WriteText("desc-unstable.json", R"({"body": {"poles": [[1.0, 0.1], [1.0, -0.1]], "residues": [[1, 0], [1, 0]]}})");
    WriteText("desc-key.json", R"({"modes": [{"frequency": 100, "decay": 0.1, "sustain": 1}]})");
    const std::string out = Path("out.wav");

    // The expected words are a part of standard error, so a case need not spell out the whole
    // message. The cut file appears twice to check two parts of one report: where the file breaks
    // off, and what the plug-in itself said.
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
    // Taken after the inputs are written, so any difference found later comes from the program.
    const std::set<std::string> before = Entries(dir);
    for (const auto& c : cases)
    {
        if (c.needsPlugin && !kHavePlugin)
            continue;
        const ProgramOutput run = Bonkel(c.args);
        EXPECT_NE(run.exitCode, 0) << c.says;
        // Stricter than the line above: a negative exit code is not accepted as an ordinary
        // refusal either.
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
    // With one channel the number of samples is the number of frames, so the printed summary can
    // be held against the file itself.
    EXPECT_EQ(audio.samples.size(), frames);
    EXPECT_GT(frames, 2u * 48000u);  // a few seconds
    EXPECT_LT(frames, 15u * 48000u);
    EXPECT_GE(hits, 8u);
    // Checked sample by sample because Peak passes over NaN values and would not reveal them.
    for (float s : audio.samples)
        ASSERT_TRUE(std::isfinite(s));
    EXPECT_GT(Peak(audio.samples), 0.01);
}

// The same sound is described once in a JSON file and once with options, and the two outputs must
// be identical. Each setting has a value in both places, so a key and an option that do not mean
// the same thing would show up as different bytes.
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
    // The masks are deliberately spelled in other ways than in the sound file: "0x3" there is 3
    // here, and 2 there is 0b10 here.
    const ProgramOutput fromOptions = Bonkel(
        {"render", Media("wood-1"), Media("wood-2"), "-o", Path("options.wav"), "--weight", "1.3", "--force", "0.6",
         "--strike-point", "0.3", "--coarseness", "0.2", "--output-level", "-3", "--weight-random", "0.2",
         "--force-random", "0.1", "--strike-point-random", "0.2", "--coarseness-random", "0.1", "--loop-interval",
         "0.3", "--loops", "3", "--exciter-mask", "3", "--resonator-mask", "0b10", "--exciter-select", "random",
         "--resonator-select", "fixed", "--resonator-index", "1", "--buffer", "256", "--seed", "99", "--key", "5",
         "--voices", "2", "--gap", "0.1"});
    ASSERT_EQ(fromOptions.exitCode, 0) << fromOptions.err;
    const std::vector<uint8_t> a = Bytes(Path("file.wav"));
    // Two empty or nearly empty files would also be equal, so there has to be a real amount of
    // sound first.
    EXPECT_GT(a.size(), 48000u);
    EXPECT_EQ(a, Bytes(Path("options.wav")));

    // An option given on top of the sound file wins over it.
    const ProgramOutput louder =
        Bonkel({"render", "-s", Path("sound.json"), "--output-level", "0", "-o", Path("louder.wav")});
    ASSERT_EQ(louder.exitCode, 0) << louder.err;
    // Going from -3 dB to 0 dB raises the peak by a factor of about 1.41. Asking for 1.2 leaves
    // room and still fails if the option is ignored.
    EXPECT_GT(Peak(ReadAudio(Path("louder.wav")).samples), Peak(ReadAudio(Path("file.wav")).samples) * 1.2);
}

TEST_F(BonkelCli, TheSeedDecidesTheSound)
{
    REQUIRE_PLUGIN();
    // Uses EXPECT and not ASSERT for the exit code, because the lambda returns a value and ASSERT
    // can be used only where a plain return is allowed.
    auto render = [&](const std::string& seed, const std::string& name) {
        const ProgramOutput run =
            Bonkel({"render", Media("wood-1"), Media("wood-2"), Media("wood-3"), "--loops", "4", "--weight-random",
                    "0.5", "--strike-point-random", "0.5", "--seed", seed, "-o", Path(name)});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return ReadAudio(Path(name)).samples;
    };
    const std::vector<float> first = render("7", "a.wav");
    // Without samples the comparison of the two equal seeds would hold for two failed renders.
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(render("7", "b.wav"), first);
    // Weight and strike point both vary over four hits, so another seed must give other samples.
    EXPECT_NE(render("8", "c.wav"), first);
}

// The hits are found in three independent ways that must agree: the count in the summary, the
// frames in the -v listing, and the onsets detected in the audio.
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
    // Asserted before the loop, which indexes three onsets.
    ASSERT_EQ(onsets.size(), 3u);
    for (size_t h = 0; h < 3; ++h)
    {
        EXPECT_NEAR(double(onsets[h]), double(lines[h].frame), 480.0) << h;  // within 10 ms of the hit start
        EXPECT_EQ(lines[h].exciter, "wood-1.bonk");
    }
    // Half a second apart, rounded up to whole 512-frame buffers.
    EXPECT_EQ(lines[1].frame, 24064u);
    // 0.5 s is 24000 frames, or 46.875 buffers of 512. Rounded up that is 47 buffers, 24064
    // frames, so the third hit starts at 48128.
    EXPECT_EQ(lines[2].frame, 2u * 24064u);
}

// Four voices of two hits give eight lines. Neighbours in the listing are compared, so the pairs
// 1-2, 3-4 and 5-6, counted from 0, run from the last hit of one voice to the first hit of the
// next: the choice has to be remembered across voices that share a key.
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
    // The first hit plays the value as set, so it can be compared exactly; variation begins with
    // the second.
    EXPECT_EQ(hits[0].weight, 1.2f);
    // Makes sure that the draw moved the value. With an unchanged Weight the comparison below
    // would prove nothing about variations.
    EXPECT_GT(hits[1].weight, 1.2f);
    char weight[32];
    // Nine significant digits are enough to bring a float back exactly, so the single render gets
    // the very Weight that the second hit was reported to play.
    std::snprintf(weight, sizeof(weight), "%.9g", double(hits[1].weight));
    const ProgramOutput single =
        Bonkel({"render", Media("metal-1"), "--weight", weight, "-o", Path("single.wav")});
    ASSERT_EQ(single.exitCode, 0) << single.err;

    const std::vector<float> a = ReadAudio(Path("looped.wav")).samples;
    const std::vector<float> b = ReadAudio(Path("single.wav")).samples;
    // Checked before the subtraction below, which is unsigned and would wrap to a huge length.
    ASSERT_GT(a.size(), hits[1].frame);
    const size_t n = std::min(a.size() - hits[1].frame, b.size());
    // At least 0.1 s has to be shared, far more than the part that the loop skips.
    ASSERT_GT(n, 4800u);
    // The modes of a voice's very first buffer ramp in from silence; from the
    // third buffer on both hits play the same.
    double difference = 0.0;
    double energy = 0.0;
    // 1024 frames are the first two buffers of 512.
    for (size_t i = 1024; i < n; ++i)
    {
        const double d = double(a[hits[1].frame + i]) - double(b[i]);
        difference += d * d;
        energy += double(b[i]) * b[i];
    }
    // The difference may hold at most 1/10000 of the energy, which is 40 dB below the sound. Two
    // silent renders fail, since 0 is not less than 0.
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
    // Both voices must have the same length and the second must start exactly half way. This also
    // gives std::equal below as many samples in the second half as it reads from the first.
    ASSERT_EQ(s.size(), 2 * hits[1].frame);
    const auto half = s.begin() + std::ptrdiff_t(hits[1].frame);
    EXPECT_TRUE(std::equal(s.begin(), half, half));
}

namespace
{
// The samples of a WAV stream read from its bytes as the WAV format lays
// them out (RIFF chunks; the "data" chunk's float samples), independent of
// libsndfile; the format tag and channel count of its "fmt " chunk.
struct WavBytes
{
    // The fields keep 0 when the stream has no such chunk, or when its "fmt " chunk is too short
    // to hold them.
    uint16_t formatTag = 0;
    uint16_t channels = 0;
    uint16_t extensionSize = 0;
    uint16_t subFormat = 0;  // first two bytes of the extensible format's GUID
    std::vector<float> samples;
};

// Puts together a little-endian number of up to four bytes: FE FF gives 0xFFFE. The cast to
// uint8_t is needed where char is signed, or FE would be extended to 0xFFFFFFFE and fill the
// higher bytes. The caller makes sure that the bytes lie inside the string.
uint32_t Le(const std::string& b, size_t at, int bytes)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= uint32_t(uint8_t(b[at + size_t(i)])) << (8 * i);
    return v;
}

// Walks the chunks until it has read the first "data" chunk, so "fmt " has to come before it, as
// the format requires. The total size in the RIFF header is not looked at. Without the two marks
// at the start the result stays empty.
WavBytes ParseWav(const std::string& b)
{
    WavBytes w;
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
        return w;
    // The chunks start after "RIFF", four bytes of size and "WAVE".
    size_t at = 12;
    while (at + 8 <= b.size())
    {
        const std::string id = b.substr(at, 4);
        uint32_t size = Le(b, at + 4, 4);
        const size_t body = at + 8;
        if (id == "fmt ")
        {
            w.formatTag = uint16_t(Le(b, body, 2));
            w.channels = uint16_t(Le(b, body + 2, 2));
            // The plain format fields take 16 bytes. The extension size follows at offset 16, and
            // the sub-format at 24, after the valid bits and the channel mask. The full extensible
            // chunk is 16 + 2 + 22 = 40 bytes long.
            if (size >= 18)
                w.extensionSize = uint16_t(Le(b, body + 16, 2));
            if (size >= 40)
                w.subFormat = uint16_t(Le(b, body + 24, 2));
        }
        if (id == "data")
        {
            // A stream of unknown length says so with all ones.
            if (size == 0xFFFFFFFFu || body + size > b.size())
                size = uint32_t(b.size() - body);
            // Stops before a last float that is not complete.
            for (size_t i = body; i + 4 <= body + size; i += 4)
            {
                // The bits are put together from bytes and copied into the float, so the value is
                // kept exactly and the byte order of the machine does not matter.
                const uint32_t bits = Le(b, i, 4);
                float f;
                std::memcpy(&f, &bits, 4);
                w.samples.push_back(f);
            }
            return w;
        }
        // RIFF chunks start at even offsets: a chunk of 5 bytes is followed by one byte of padding
        // that its size does not count.
        at = body + size + (size & 1u);
    }
    return w;
}

// ParseWav takes a string because the program's standard output arrives as one; this turns a
// file's bytes into the same form.
std::string Text(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Full scale is 0 dB and half of it about -6.02 dB. Silence gives minus infinity, which fails a
// lower limit but passes an upper one, so a check for "not louder than" needs a second one beside
// it.
double PeakDb(const std::vector<float>& samples)
{
    return 20.0 * std::log10(Peak(samples));
}
}  // namespace

// A scene's two overlapping hits are the two voices rendered alone, each
// shifted to its frame and added: sample for sample, with nothing else.
TEST_F(BonkelCli, ASceneIsTheSumOfItsVoicesRenderedAloneAndShifted)
{
    REQUIRE_PLUGIN();
    // The events start at 0.1 s and 0.15 s, frames 4800 and 7200 at 48000 Hz. Their settings are
    // repeated as options in the two renders below and have to stay the same in both places.
    WriteText("two.json", R"({"events": [
        {"time": 0.1, "sound": {"files": [")" + Media("wood-1") + R"("], "weight": 1.3, "seed": 11}},
        {"time": 0.15, "sound": {"files": [")" + Media("metal-1") + R"(", ")" + Media("metal-2") +
                               R"("], "force": 0.7, "seed": 12, "selectionKey": 9}}]})");
    const ProgramOutput scene = Bonkel({"scene", Path("two.json"), "-o", Path("scene.wav")});
    ASSERT_EQ(scene.exitCode, 0) << scene.err;
    const ProgramOutput a = Bonkel({"render", Media("wood-1"), "--weight", "1.3", "--seed", "11", "-o", Path("a.wav")});
    const ProgramOutput b = Bonkel({"render", Media("metal-1"), Media("metal-2"), "--force", "0.7", "--seed", "12",
                                    "--key", "9", "-o", Path("b.wav")});
    ASSERT_EQ(a.exitCode, 0) << a.err;
    ASSERT_EQ(b.exitCode, 0) << b.err;
    const std::vector<float> sa = ReadAudio(Path("a.wav")).samples;
    const std::vector<float> sb = ReadAudio(Path("b.wav")).samples;
    // The second voice starts 2400 frames after the first, so the first has to be longer than
    // that.
    ASSERT_GT(sa.size(), 2400u);  // the voices overlap
    // The mix ends with the voice that ends last, whichever one that is.
    std::vector<float> expected(std::max(4800 + sa.size(), 7200 + sb.size()), 0.0f);
    for (size_t i = 0; i < sa.size(); ++i)
        expected[4800 + i] += sa[i];
    for (size_t i = 0; i < sb.size(); ++i)
        expected[7200 + i] += sb[i];
    const std::vector<float> mixed = ReadAudio(Path("scene.wav")).samples;
    ASSERT_EQ(mixed.size(), expected.size());
    size_t differing = 0;
    // Counts the mismatches so that a failure gives one figure and not a message per sample. Exact
    // equality is a fair demand with two voices, because adding two floats gives the same result
    // in either order.
    for (size_t i = 0; i < mixed.size(); ++i)
        differing += mixed[i] != expected[i];
    EXPECT_EQ(differing, 0u);
    // Not satisfied by silence: both voices sound in the overlap.
    EXPECT_GT(Peak(std::vector<float>(mixed.begin() + 7200, mixed.begin() + 4800 + std::ptrdiff_t(sa.size()))), 1e-3);
}

// `-o -` streams the same samples as the file, and both headers are the
// extensible format that float WAV needs.
TEST_F(BonkelCli, StandardOutputCarriesTheFilesSamplesBitForBit)
{
    REQUIRE_PLUGIN();
    // The arguments shared by both runs are written once, so the two commands can differ in their
    // output alone.
    const std::vector<std::string> sound = {Media("glass-1"), Media("glass-2"), "--loops", "5", "--weight-random",
                                            "0.4", "--seed", "3"};
    std::vector<std::string> toFile = {"render"};
    toFile.insert(toFile.end(), sound.begin(), sound.end());
    // Copied before -o is added, so each list gets an output of its own.
    std::vector<std::string> toPipe = toFile;
    toFile.insert(toFile.end(), {"-o", Path("file.wav")});
    toPipe.insert(toPipe.end(), {"-o", "-"});
    const ProgramOutput file = Bonkel(toFile);
    const ProgramOutput pipe = Bonkel(toPipe);
    ASSERT_EQ(file.exitCode, 0) << file.err;
    ASSERT_EQ(pipe.exitCode, 0) << pipe.err;
    // Standard output carries the audio in this run, and a summary printed there would end up
    // among the samples.
    EXPECT_NE(pipe.err.find("standard output: 5 hits"), std::string::npos) << pipe.err;  // the report moves aside

    const WavBytes fromFile = ParseWav(Text(Bytes(Path("file.wav"))));
    const WavBytes fromPipe = ParseWav(pipe.out);
    for (const WavBytes* w : {&fromFile, &fromPipe})
    {
        EXPECT_EQ(w->formatTag, 0xFFFEu);  // extensible
        EXPECT_EQ(w->extensionSize, 22u);
        EXPECT_EQ(w->subFormat, 3u);  // IEEE float
        EXPECT_EQ(w->channels, 1u);
    }
    ASSERT_GT(fromFile.samples.size(), 48000u);
    ASSERT_EQ(fromPipe.samples.size(), fromFile.samples.size());
    // Compares the bits and not the values, so 0 and -0 count as different. The sizes were
    // asserted equal just above, which keeps the read inside both buffers.
    EXPECT_EQ(std::memcmp(fromPipe.samples.data(), fromFile.samples.data(), 4 * fromFile.samples.size()), 0);
    // Reads the same file through libsndfile, which also checks the hand-written parser that the
    // comparison above rests on.
    EXPECT_EQ(ReadAudio(Path("file.wav")).samples, fromFile.samples);
}

// Ten minutes of sound are 115 MB as floats; a streamed render holds a few
// buffers of it. Peak resident sizes of a 6 s and a 600 s render.
TEST_F(BonkelCli, MemoryStaysFlatOverALongRender)
{
    REQUIRE_PLUGIN();
    auto peakKb = [&](const char* seconds) {
        // Calls RunProgram directly for its third argument, which Bonkel does not pass. With
        // --loops 0 the length is set by --max-seconds.
        const ProgramOutput run = RunProgram({BONKEL_PROGRAM, "render", Media("wood-1"), Media("wood-2"), "--loops",
                                              "0", "--max-seconds", seconds, "-q", "-o", "-"},
                                             "", false);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run.peakRssKb;
    };
    const long shortRender = peakKb("6");
    const long longRender = peakKb("600");
    // 600 s times 48000 frames times 4 bytes is 112500 KB.
    const long wholeBufferKb = 600L * 48000L * 4L / 1024L;  // what holding the samples would take
    std::cout << "peak RSS: 6 s render " << shortRender << " KB, 600 s render " << longRender
              << " KB (the samples alone: " << wholeBufferKb << " KB)\n";
    // Guards the comparison below: if no memory figure were measured, 0 minus 0 would pass it.
    EXPECT_GT(shortRender, 0);
    // A twentieth of the samples' size, 5625 KB, is allowed as growth. A render that gathered its
    // output would exceed it about twentyfold.
    EXPECT_LT(longRender - shortRender, wholeBufferKb / 20);
}

// Every value the plug-in will not use as given: a warning naming the
// option, the value and what is used, exit code 0, the file written; with
// --strict the same is an error and nothing is left behind.
TEST_F(BonkelCli, EveryValueThePluginWillNotUseAsGivenIsNamed)
{
    REQUIRE_PLUGIN();
    WriteText("hi-mode.json", R"({"modes": [{"frequency": 30000, "decay": 0.1}]})");
    // The force of 3 is set on the shared sound and the strike point of -1 on one event, so the
    // two scene messages have to name different places. The pan has no effect in a mono output,
    // which earns a warning too.
    WriteText("scene.json", R"({"sounds": {"s": {"files": [")" + Media("wood-1") + R"("], "force": 3}},
        "events": [{"time": 0, "sound": "s"}, {"time": 0.1, "sound": "s", "strikePoint": -1, "pan": 0.5}]})");
    const std::string wood = Media("wood-1");
    // Every case here is a valid command, and the expected words are part of the warning. One case
    // with several things to say is listed once for each of them, as the scene is.
    const struct
    {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"render", wood, "--weight", "-5"}, "--weight -5: Weight is used from 0.01 to 2; 0.01 is used"},
        {{"render", wood, "--weight", "7"}, "--weight 7: Weight is used from 0.01 to 2; 2 is used"},
        {{"render", wood, "--force", "50"}, "--force 50: Force is used from 0.05 to 1; 1 is used"},
        {{"render", wood, "--strike-point", "1.5"}, "--strike-point 1.5: StrikePoint is used from 0 to 1; 1 is used"},
        {{"render", wood, "--coarseness", "-0.5"}, "--coarseness -0.5: Coarseness is used from 0 to 1; 0 is used"},
        {{"render", wood, "--output-level", "30"}, "--output-level 30: OutputLevel is used from -96 to 24; 24 is used"},
        {{"render", wood, "--output-level", "-100"}, "--output-level -100: -96 dB and below mute the sound"},
        {{"render", wood, "--loop-interval", "-1"}, "--loop-interval -1: a negative interval is used as 0.001 s"},
        {{"render", wood, "--loop-interval", "12", "--loops", "2"}, "--loop-interval 12: the plug-in waits at most 10 s"},
        {{"render", wood, "--exciter-select", "fixed", "--exciter-index", "99"},
         "--exciter-index 99: the sound has 1 file; file 0 is used"},
        {{"render", wood, "--exciter-index", "3"}, "--exciter-index 3: used only when the exciter choice is fixed"},
        {{"render", wood, "--resonator-select", "5"}, "--resonator-select 5: neither random (1) nor fixed (0)"},
        {{"render", wood, "--exciter-mask", "0"}, "--exciter-mask 0x0: selects none of the 1 file"},
        {{"render", wood, Media("wood-2"), "--resonator-mask", "0x4"}, "--resonator-mask 0x4: selects none of the 2"},
        {{"render", wood, "--weight-random", "0.5"}, "--weight-random 0.5: a voice varies its hits after the first"},
        {{"render", wood, "--loops", "3", "--force", "0.8", "--force-random", "0.5"},
         "--force-random 0.5: hits vary Force from 0.8 to 1.3, and varied values beyond 1 play 1"},
        {{"scene", Path("scene.json")}, "scene.json: events[0] (sounds.s.force) 3: Force is used from 0.05 to 1"},
        {{"scene", Path("scene.json")}, "scene.json: events[1].strikePoint -1: StrikePoint is used from 0 to 1"},
        {{"scene", Path("scene.json")}, "events are panned, but the output is mono"},
        {{"render", wood, "--output-level", "24"}, "peaks at +"},
    };
    // Each case runs twice on the same arguments: first it must succeed with the warning and a
    // file, then with --strict it must fail and leave none.
    for (const auto& c : cases)
    {
        const std::string out = Path("warned.wav");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", out});
        const ProgramOutput run = Bonkel(args);
        EXPECT_EQ(run.exitCode, 0) << c.says << ": " << run.err;
        EXPECT_NE(run.err.find("warning: "), std::string::npos) << c.says;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << "wanted \"" << c.says << "\" in: " << run.err;
        struct stat info;
        EXPECT_EQ(stat(out.c_str(), &info), 0) << c.says;
        // Removed so that the second run starts without an output; otherwise a file left over from
        // the first could not be told from one written under --strict.
        std::remove(out.c_str());

        args.push_back("--strict");
        const std::set<std::string> before = Entries(dir);
        const ProgramOutput strict = Bonkel(args);
        // The code is 1 and not 2: the command itself was well formed, and it was the value that
        // was turned down.
        EXPECT_EQ(strict.exitCode, 1) << c.says << ": " << strict.err;
        EXPECT_NE(strict.err.find("(--strict)"), std::string::npos) << strict.err;
        EXPECT_EQ(Entries(dir), before) << c.says;
    }
    // make: a mode the plug-in cannot play where it was put.
    const ProgramOutput made = Bonkel({"make", Path("hi-mode.json"), "-o", Path("hi.bonk")});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    // The mode lies above 24000 Hz, half of 48000 Hz. make still writes the file and only warns.
    EXPECT_NE(made.err.find("modes[0].frequency 30000 Hz: above 24000 Hz"), std::string::npos) << made.err;

    // Values the plug-in uses as given give no warning at all.
    const ProgramOutput clean = Bonkel({"render", wood, "--weight", "2", "--force", "0.05", "--strike-point", "1",
                                        "--loops", "2", "--weight-random", "-0.5", "-o", Path("clean.wav")});
    EXPECT_EQ(clean.exitCode, 0);
    // Weight 2, Force 0.05 and StrikePoint 1 lie exactly on the ends of their ranges, so this also
    // shows that the ends belong to them. The random amount is not reported either, as there are
    // two hits.
    EXPECT_EQ(clean.err, "");
    // -v shows the value the plug-in plays beside the one given.
    const ProgramOutput verbose = Bonkel({"render", wood, "--force", "1.44", "-v", "-o", Path("v.wav")});
    EXPECT_NE(verbose.out.find("Force 1 (1.44 clamped)"), std::string::npos) << verbose.out;
}

TEST_F(BonkelCli, ExitCodesSayWhoseFaultItIs)
{
    const std::string wood = Media("wood-1");
    // Code 2 stands for a command line that is itself wrong, such as an unknown option or a value
    // that is not a number. Code 1 stands for a well-formed command that fails on its files.
    const struct
    {
        std::vector<std::string> args;
        int code;
        const char* says;  // on standard error, "" for none
    } cases[] = {
        {{"--version"}, 0, ""},
        {{"help"}, 0, ""},
        {{"help", "scene"}, 0, ""},
        {{"render", "--help"}, 0, ""},
        {{}, 2, "a subcommand is required"},
        {{"frobnicate"}, 2, "unknown subcommand \"frobnicate\""},
        {{"help", "frobnicate"}, 2, "unknown subcommand \"frobnicate\""},
        {{"render", wood, "--frobnicate", "-o", Path("x.wav")}, 2, "unknown option --frobnicate"},
        {{"render", wood, "--bogus"}, 2, "unknown option --bogus"},  // named even though -o is missing
        {{"render", wood}, 2, "--output is required"},
        {{"render", wood, "--weight", "heavy", "-o", Path("x.wav")}, 2, "--weight"},
        {{"render", wood, "--gap", "nan", "-o", Path("x.wav")}, 2, "--gap: not a finite number"},
        {{"render", wood, "--weight", "nan", "-o", Path("x.wav")}, 2, "--weight: nan is not a finite number"},
        {{"render", wood, "--rate", "100", "-o", Path("x.wav")}, 2, "--rate"},
        {{"render", wood, "--channels", "3", "-o", Path("x.wav")}, 2, "--channels"},
        {{"render", Path("missing.bonk"), "-o", Path("x.wav")}, 1, "No such file"},
        {{"render", wood, "-o", Path("no/folder/x.wav")}, 1, "cannot write"},
        {{"scene", Path("missing.json"), "-o", Path("x.wav")}, 1, "missing.json"},
    };
    const std::set<std::string> before = Entries(dir);
    for (const auto& c : cases)
    {
        const ProgramOutput run = Bonkel(c.args);
        std::string line;
        // Only a label, so that a failure shows which command it belongs to.
        for (const std::string& a : c.args)
            line += a + " ";
        EXPECT_EQ(run.exitCode, c.code) << line << ": " << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << line << ": wanted \"" << c.says << "\" in " << run.err;
        EXPECT_EQ(Entries(dir), before) << line;
    }
    // The codes are documented where a user looks; defaults are shown.
    const ProgramOutput help = Bonkel({"help", "render"});
    EXPECT_NE(help.out.find("2 usage error"), std::string::npos) << help.out;
    // The range and the default of 60 are matched as help prints them, so a change to either has
    // to be made here as well.
    EXPECT_NE(help.out.find("--max-seconds FLOAT:FLOAT in [0.001 - 86400]=60"), std::string::npos) << help.out;
    EXPECT_EQ(Bonkel({"--version"}).out, "bonkel 1.0.0\n");
}

// Gives --weight twice and expects the bytes of a run with the second value alone, which rules out
// both an error and a use of the first value.
TEST_F(BonkelCli, TheLastOfARepeatedOptionCounts)
{
    REQUIRE_PLUGIN();
    const ProgramOutput twice =
        Bonkel({"render", Media("wood-1"), "--weight", "0.5", "--weight", "1.5", "-o", Path("twice.wav")});
    const ProgramOutput once = Bonkel({"render", Media("wood-1"), "--weight", "1.5", "-o", Path("once.wav")});
    ASSERT_EQ(twice.exitCode, 0) << twice.err;
    ASSERT_EQ(once.exitCode, 0) << once.err;
    EXPECT_EQ(Bytes(Path("twice.wav")), Bytes(Path("once.wav")));
}

// make -> info --json -> make gives the same file, byte for byte, for every
// kind of description.
TEST_F(BonkelCli, InfoJsonIsTheDescriptionMakeReads)
{
    // Starts with the descriptions that ship as examples and adds one with unusual values. This
    // test does not need the plug-in.
    std::vector<std::string> descriptions;
    if (DIR* d = opendir((std::string(BONKEL_EXAMPLES) + "/media").c_str()))
    {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).size() > 5 && std::string(e->d_name).find(".json") != std::string::npos)
                descriptions.push_back(std::string(BONKEL_EXAMPLES) + "/media/" + e->d_name);
        closedir(d);
    }
    // Values chosen to strain the round trip: the first breakpoint, at 0.00002 s, is less than one
    // sample at 44100 Hz (0.88), the level 1e-7 is tiny, one attack is zero, and phase and direct
    // gain are negative.
    WriteText("odd.json", R"({"sampleRate": 44100, "onsetTime": 0.0123, "directGain": -0.3, "endTime": 0.7,
      "excitation": {"burst": "noise", "length": 0.01, "decay": 0.003, "seed": 5},
      "body": {"poles": [[0.91, 0.2], [0.91, -0.2]], "residues": [[0.1, 0.03], [0.1, -0.03]]},
      "modes": [{"frequency": 333.3, "phase": -2.5, "breakpoints": [[0.00002, 0.7], [0.3, 1e-7]]},
                {"frequency": 5000, "attack": 0, "decay": 0.05, "points": 3}]})");
    // Added last on purpose: first.bonk is overwritten for each description, so after the loop it
    // is the one made from odd.json, which the final checks look into.
    descriptions.push_back(Path("odd.json"));
    // odd.json is one of them, so at least one example must have been found as well. A folder that
    // could not be opened would fail here.
    ASSERT_GE(descriptions.size(), 2u);
    for (const std::string& d : descriptions)
    {
        ASSERT_EQ(Bonkel({"make", "-q", d, "-o", Path("first.bonk")}).exitCode, 0) << d;
        const ProgramOutput info = Bonkel({"info", "--json", Path("first.bonk")});
        ASSERT_EQ(info.exitCode, 0) << info.err;
        // The output for a single file goes back to make just as info printed it, with the derived
        // figures still in it.
        WriteText("again.json", info.out);
        const ProgramOutput again = Bonkel({"make", "-q", Path("again.json"), "-o", Path("second.bonk")});
        ASSERT_EQ(again.exitCode, 0) << d << ": " << again.err;
        // Comparing the second file with the first, and not with the description, keeps rounding
        // in the first make out of it: what was stored once must come back unchanged.
        EXPECT_EQ(Bytes(Path("second.bonk")), Bytes(Path("first.bonk"))) << d;
    }
    // Floats print in their shortest form.
    const ProgramOutput info = Bonkel({"info", "--json", Path("first.bonk")});
    EXPECT_NE(info.out.find("333.3,"), std::string::npos);
    // 333.3 has no exact float; the nearest one is about 333.29998779. Printing that would still
    // read back correctly, but it is not the shortest form.
    EXPECT_EQ(info.out.find("333.29998"), std::string::npos);
}

// `make --level-convention` puts the excitation at the analyzer's level
// convention and moves the level into the body filter: the stored
// values change, the file's own sound does not. Without the flag the
// description's levels are kept.
TEST_F(BonkelCli, MakeAppliesTheLevelConventionOnlyWhenAsked)
{
    struct Case
    {
        const char* name;
        const char* description;
        bool leftAlone;  // nothing of the excitation lies in the span
    };
    // The first two cases need scaling. In the third the burst lasts 0.02 s and the onset is at
    // 0.1 s, so the excitation is over before the onset and there is no level to measure.
    const Case cases[] = {
        {"short-burst", R"({"sampleRate": 44100, "onsetTime": 0.012, "directGain": 0.25, "endTime": 0.5,
          "modes": [{"frequency": 440, "breakpoints": [[0, 0.2], [0.01, 1.0], [0.3, 0.1]]}],
          "body": {"resonances": [{"frequency": 1000, "bandwidth": 50, "gain": 2}]},
          "excitation": {"burst": "noise", "length": 0.02, "decay": 0.005, "gain": 0.5, "seed": 3}})",
         false},
        {"long-loud", R"({"onsetTime": 0, "directGain": -0.1, "endTime": 0.6,
          "body": {"poles": [[0.95, 0.2], [0.95, -0.2]], "residues": [[0.05, 0.01], [0.05, -0.01]]},
          "excitation": {"burst": "noise", "length": 0.3, "decay": 0.1, "gain": 3, "seed": 8}})",
         false},
        {"before-onset", R"({"onsetTime": 0.1, "endTime": 0.4,
          "body": {"resonances": [{"frequency": 700, "bandwidth": 30, "gain": 1}]},
          "excitation": {"burst": "noise", "length": 0.02, "decay": 0.005, "gain": 0.5, "seed": 4}})",
         true},
    };
    for (const Case& c : cases)
    {
        const std::string name = c.name;
        WriteText(name + ".json", c.description);
        // The same description is made twice, with and without the flag, so each difference
        // between the files comes from the flag.
        const ProgramOutput asGiven = Bonkel({"make", Path(name + ".json"), "-o", Path(name + "-given.bonk")});
        ASSERT_EQ(asGiven.exitCode, 0) << name << ": " << asGiven.err;
        const ProgramOutput scaled =
            Bonkel({"make", Path(name + ".json"), "--level-convention", "-o", Path(name + "-unit.bonk")});
        ASSERT_EQ(scaled.exitCode, 0) << name << ": " << scaled.err;
        bonkel::BonkelFile given, unit;
        std::string error;
        ASSERT_TRUE(bonkel::ReadFile(Path(name + "-given.bonk"), given, error)) << error;
        ASSERT_TRUE(bonkel::ReadFile(Path(name + "-unit.bonk"), unit, error)) << error;
        ASSERT_EQ(unit.excitation.size(), given.excitation.size()) << name;
        ASSERT_EQ(unit.residues.size(), given.residues.size()) << name;
        if (c.leftAlone)
        {
            // With nothing to measure there is no factor to divide by, and the flag must leave the
            // file the same to the byte.
            EXPECT_EQ(Bytes(Path(name + "-unit.bonk")), Bytes(Path(name + "-given.bonk"))) << name;
            continue;
        }

        // The factor make divided by, read off the loudest sample; the
        // convention's measure itself is checked with the analyzer's tests.
        size_t loudest = 0;
        // The loudest sample gives the factor with the smallest relative rounding error.
        for (size_t i = 0; i < given.excitation.size(); ++i)
            if (std::fabs(given.excitation[i]) > std::fabs(given.excitation[loudest]))
                loudest = i;
        ASSERT_GT(std::fabs(unit.excitation[loudest]), 0.0f) << name;
        // The factor by which the given excitation exceeds the stored one. With a factor of 4, a
        // sample of 0.8 is stored as 0.2 and a residue of 0.05 as 0.2; their product stays 0.04,
        // which is why the sound does not change.
        const double givenRms = double(given.excitation[loudest]) / double(unit.excitation[loudest]);
        EXPECT_NEAR(bonkel::LevelConvention::ExcitationLevel(unit) / bonkel::LevelConvention::TargetLevel(unit), 1.0,
                    1e-3)
            << name;
        // The logarithm treats louder and quieter alike: the factor has to lie outside about 0.82
        // to 1.22. With a factor near 1 the checks below would pass even if nothing was scaled.
        EXPECT_GT(std::fabs(std::log(givenRms)), 0.2) << name << ": the case must need scaling";
        // One factor over the whole excitation, its inverse on every residue and the direct gain.
        for (size_t i = 0; i < unit.excitation.size(); ++i)
            ASSERT_NEAR(unit.excitation[i] * givenRms, given.excitation[i], 1e-5 * (1.0 + std::fabs(given.excitation[i])))
                << name << " sample " << i;
        for (size_t i = 0; i < unit.residues.size(); ++i)
            EXPECT_NEAR(std::abs(unit.residues[i] - given.residues[i] * float(givenRms)), 0.0,
                        1e-5 * (1.0 + std::abs(given.residues[i]) * givenRms))
                << name << " residue " << i;
        // The direct gain passes the excitation on without the poles, so it needs the same factor
        // as the residues to keep its share of the sound.
        EXPECT_NEAR(unit.directGain, given.directGain * givenRms, 1e-5 * (1.0 + givenRms)) << name;
        ASSERT_EQ(unit.modes.size(), given.modes.size()) << name;
        for (size_t m = 0; m < unit.modes.size(); ++m)
            EXPECT_EQ(unit.modes[m].breakpoints.size(), given.modes[m].breakpoints.size()) << name;

        // The plug-in renders both files alike.
        if (!kHavePlugin)
            continue;
        ASSERT_EQ(Bonkel({"render", "-q", Path(name + "-given.bonk"), "-o", Path(name + "-given.wav")}).exitCode, 0);
        ASSERT_EQ(Bonkel({"render", "-q", Path(name + "-unit.bonk"), "-o", Path(name + "-unit.wav")}).exitCode, 0);
        const std::vector<float> a = ReadAudio(Path(name + "-given.wav")).samples;
        const std::vector<float> b = ReadAudio(Path(name + "-unit.wav")).samples;
        ASSERT_EQ(a.size(), b.size()) << name;
        const double peak = Peak(a);
        // Two silent renders would agree with each other and say nothing about the scaling.
        ASSERT_GT(peak, 1e-3) << name << ": silence proves nothing";
        double worst = 0.0;
        for (size_t i = 0; i < a.size(); ++i)
            worst = std::max(worst, double(std::fabs(a[i] - b[i])));
        // The samples may differ by a thousandth of the peak, 60 dB down, because the scaled
        // values are rounded to float again.
        EXPECT_LT(worst, 1e-3 * peak) << name;
    }
}

// Peaks: above full scale a float file is written with a warning that
// gives the figure; --normalize and --limit put the peak where they say.
// The unprocessed render is the baseline each is measured beside.
TEST_F(BonkelCli, LevelOptionsPutThePeakWhereTheySay)
{
    REQUIRE_PLUGIN();
    const std::vector<std::string> loud = {"render", Media("wood-1"), Media("metal-1"), "--loops", "3",
                                           "--output-level", "18"};
    // Adds the options under test to the same loud render, so the plain run with no extra options
    // is a baseline for the others.
    auto run = [&](std::vector<std::string> extra, const std::string& name) {
        std::vector<std::string> args = loud;
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"-o", Path(name)});
        return Bonkel(args);
    };
    const ProgramOutput plain = run({}, "plain.wav");
    ASSERT_EQ(plain.exitCode, 0);
    const double plainDb = PeakDb(ReadAudio(Path("plain.wav")).samples);
    // The warning is expected with a plus sign in front of the figure, so the level has to be
    // positive for the text built below to fit.
    ASSERT_GT(plainDb, 3.0);  // the baseline is well above full scale
    char figure[32];
    // The figure is worked out from the samples in the file, so the warning has to state the real
    // peak to two decimals.
    std::snprintf(figure, sizeof(figure), "peaks at +%.2f dBFS", plainDb);
    EXPECT_NE(plain.err.find(figure), std::string::npos) << plain.err;
    EXPECT_NE(plain.err.find("--normalize"), std::string::npos);

    const ProgramOutput normalized = run({"--normalize", "-3"}, "normalized.wav");
    ASSERT_EQ(normalized.exitCode, 0) << normalized.err;
    // Once normalized the output stays below full scale, so the warning of the plain run must be
    // gone.
    EXPECT_EQ(normalized.err, "");
    EXPECT_NEAR(PeakDb(ReadAudio(Path("normalized.wav")).samples), -3.0, 0.01) << "baseline " << plainDb;

    const ProgramOutput limited = run({"--limit"}, "limited.wav");
    ASSERT_EQ(limited.exitCode, 0) << limited.err;
    const std::vector<float> l = ReadAudio(Path("limited.wav")).samples;
    // The limiter's ceiling is -0.1 dBFS; the small extra amount allows for rounding in the
    // conversion to decibels.
    EXPECT_LE(PeakDb(l), -0.1 + 1e-4) << "baseline " << plainDb;
    EXPECT_GT(PeakDb(l), -1.0);  // limited, not silenced
    // Limiting must not add or drop frames.
    EXPECT_EQ(l.size(), ReadAudio(Path("plain.wav")).samples.size());

    // FLAC cannot hold the excess: it clips, and says so.
    const ProgramOutput flac = run({}, "loud.flac");
    EXPECT_EQ(flac.exitCode, 0);
    // FLAC stores integer samples, so values beyond full scale are cut off. That is reported, but
    // it is no failure: the exit code stays 0.
    EXPECT_NE(flac.err.find("samples clipped at full scale"), std::string::npos) << flac.err;
}

TEST_F(BonkelCli, RateAndChannelsShapeTheFile)
{
    REQUIRE_PLUGIN();
    const ProgramOutput base = Bonkel({"render", Media("glass-1"), "--loops", "2", "-o", Path("48.wav")});
    const ProgramOutput resampled =
        Bonkel({"render", Media("glass-1"), "--loops", "2", "--rate", "44100", "--channels", "2", "--format", "24",
                "-o", Path("44.wav")});
    ASSERT_EQ(base.exitCode, 0) << base.err;
    ASSERT_EQ(resampled.exitCode, 0) << resampled.err;
    const Audio a = ReadAudio(Path("48.wav"));
    const Audio b = ReadAudio(Path("44.wav"));
    EXPECT_EQ(b.rate, 44100);
    EXPECT_EQ(b.channels, 2);
    // The first file is mono, so its samples are its frames. The same duration at the new rate has
    // 44100/48000 as many: 48000 frames become 44100.
    const double expectedFrames = double(a.samples.size()) * 44100.0 / 48000.0;
    EXPECT_NEAR(double(b.samples.size() / 2), expectedFrames, 2.0);
    std::vector<float> left;
    // Walks the interleaved pairs. Both channels carry the same mono sound, so they must be equal
    // exactly, and one of them is enough for the level check.
    for (size_t i = 0; i + 1 < b.samples.size(); i += 2)
    {
        ASSERT_EQ(b.samples[i], b.samples[i + 1]);
        left.push_back(b.samples[i]);
    }
    // The same sound: its peak within a fraction of a dB after resampling.
    EXPECT_NEAR(PeakDb(left), PeakDb(a.samples), 0.5);
}

// Each scene has one mistake, and the message has to give the path to it, such as events[1].time.
// No plug-in is needed, as these mistakes are found in the description.
TEST_F(BonkelCli, SceneMistakesNameTheEventAndTheKey)
{
    const std::string wood = Media("wood-1");
    const struct
    {
        const char* scene;
        const char* says;
    } cases[] = {
        {R"({"events": [{"sound": {"files": ["WOOD"]}}]})", "events[0].time: missing"},
        {R"({"events": [{"time": 0, "sound": "kick"}]})", "events[0].sound: no sound named \"kick\""},
        {R"({"events": [{"time": 0, "sound": {"files": ["WOOD"]}, "volume": 1}]})", "events[0].volume: unknown key"},
        {R"({"events": [{"time": 0, "sound": {"files": ["WOOD"]}}, {"time": -1, "sound": {"files": ["WOOD"]}}]})",
         "events[1].time"},
        {R"({"events": [{"time": 0, "sound": {"files": ["WOOD"]}, "pan": 2}]})", "events[0].pan"},
        {R"({"sounds": {"s": {"files": ["WOOD"], "wieght": 1}}, "events": []})", "sounds.s.wieght: unknown key"},
        {R"({"events": [{"time": 0, "sound": {"files": []}}]})", "events[0].sound: the sound has no files"},
        {R"({"events": [{"time": 0, "sound": {"files": ["missing.bonk"]}}]})", "events[0]: "},
        {R"({"channels": 3, "events": []})", "channels"},
        {R"({"sounds": {}})", "events: missing"},
    };
    for (const auto& c : cases)
    {
        std::string text = c.scene;
        // Puts the real path in place of WOOD, however often it occurs. The search starts again
        // from the beginning each time, so the path itself must not contain that word, or the loop
        // would not end.
        for (size_t at; (at = text.find("WOOD")) != std::string::npos;)
            text.replace(at, 4, wood);
        WriteText("bad.json", text);
        const ProgramOutput run = Bonkel({"scene", Path("bad.json"), "-o", Path("bad.wav")});
        // A mistake inside a scene file gives code 1, not the 2 of a wrong command line.
        EXPECT_EQ(run.exitCode, 1) << c.says;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << "wanted \"" << c.says << "\" in: " << run.err;
        // stat has to fail: a refused scene must not leave an output file.
        struct stat info;
        EXPECT_NE(stat(Path("bad.wav").c_str(), &info), 0) << c.says;
    }
}

// Panned hard left, a voice leaves the right channel silent and plays in
// the left exactly as rendered alone; centred, both channels carry it 3 dB
// down.
TEST_F(BonkelCli, ScenePansVoicesIntoStereo)
{
    REQUIRE_PLUGIN();
    // The same sound with the same seed is used twice, so one render on its own serves as the
    // reference for both voices. The second starts at 1 s, frame 48000.
    WriteText("pan.json", R"({"channels": 2, "events": [
        {"time": 0, "pan": -1, "sound": {"files": [")" + Media("glass-1") + R"("], "seed": 4}},
        {"time": 1, "pan": 0, "sound": {"files": [")" + Media("glass-1") + R"("], "seed": 4}}]})");
    const ProgramOutput scene = Bonkel({"scene", Path("pan.json"), "-o", Path("pan.wav")});
    ASSERT_EQ(scene.exitCode, 0) << scene.err;
    const ProgramOutput alone = Bonkel({"render", Media("glass-1"), "--seed", "4", "-o", Path("alone.wav")});
    ASSERT_EQ(alone.exitCode, 0) << alone.err;
    const Audio a = ReadAudio(Path("alone.wav"));
    const Audio s = ReadAudio(Path("pan.wav"));
    ASSERT_EQ(s.channels, 2);
    // If the first voice reached frame 48000 its tail would be added to the second, and the
    // comparisons below would not hold.
    ASSERT_LT(a.samples.size(), 48000u);  // the two voices do not overlap
    ASSERT_EQ(s.samples.size(), 2 * (48000 + a.samples.size()));
    for (size_t i = 0; i < a.samples.size(); ++i)
    {
        // Even indices are the left channel and odd ones the right. Panned hard left the voice has
        // gain 1 on the left, so it must match exactly.
        ASSERT_EQ(s.samples[2 * i], a.samples[i]) << i;
        ASSERT_EQ(s.samples[2 * i + 1], 0.0f) << i;
        // The cosine of a quarter of pi is about 0.7071, or -3.01 dB. With that gain in both
        // channels, a centred voice has the same total power as one panned to a side.
        const float centre = a.samples[i] * std::cos(0.785398163f);
        ASSERT_NEAR(s.samples[2 * (48000 + i)], centre, 1e-6f) << i;
        ASSERT_NEAR(s.samples[2 * (48000 + i) + 1], centre, 1e-6f) << i;
    }
    EXPECT_GT(Peak(a.samples), 0.01);
}

namespace
{
// A decaying 440 Hz hit, 0.5 s at 48000 Hz; `clipped` starts it at full scale.
std::vector<float> Hit(bool clipped)
{
    // The first 2400 frames, 50 ms, stay silent, so the recording has a clear start of the hit.
    std::vector<float> hit(24000, 0.0f);
    for (size_t i = 2400; i < hit.size(); ++i)
    {
        const double t = double(i - 2400) / 48000.0;
        // With a factor of 1.2 the sine goes beyond full scale until the decay brings it under 1,
        // after about 15 ms, and the next line flattens those peaks as an overdriven recording
        // would. With 0.5 the limits are not reached.
        hit[i] = float((clipped ? 1.2 : 0.5) * std::sin(2.0 * M_PI * 440.0 * t) * std::exp(-t * 12.0));
        hit[i] = std::max(-1.0f, std::min(1.0f, hit[i]));
    }
    return hit;
}

// Reads a FIFO to its end on a thread of its own, as a listening program
// does. The test holds a writing end of its own until Finish, so the reader
// ends whatever the program did: wrote and closed, never came, or replaced
// the FIFO with a file (the reader then sees only the test's end close).
class FifoReader
{
public:
    // On Linux, opening a FIFO for reading and writing does not wait for another side. With the
    // keeper open, the reader's own open returns at once, and it sees no end of file while the
    // keeper is held. The path is captured by value because the thread may outlive the argument.
    explicit FifoReader(const std::string& path)
        : keeper_(open(path.c_str(), O_RDWR | O_NONBLOCK)), thread_([this, path] {
              std::ifstream in(path, std::ios::binary);
              bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
          })
    {
    }
    // To be called once, before the object goes away, since destroying a std::thread that was not
    // joined ends the process. Closing the keeper comes first: the reader gets its end of file
    // only when no writing end is left, and the join would wait forever. After the join the bytes
    // can be read without a lock.
    std::string Finish()
    {
        if (keeper_ >= 0)
            close(keeper_);
        keeper_ = -1;
        thread_.join();
        return bytes_;
    }

private:
    int keeper_;
    std::string bytes_;
    // Declared last so that it is started last: members are initialized in the order of
    // declaration, and the thread uses bytes_ at once and relies on the keeper being open.
    std::thread thread_;
};

// Whether a private character device can be made and opened here (root,
// a mount that allows devices, the right to make them): a probe is made,
// opened and removed.
bool CanMakeDevices(const std::string& dir)
{
    struct statvfs mount;
    if (statvfs(dir.c_str(), &mount) != 0 || (mount.f_flag & ST_NODEV) != 0)
        return false;
    const std::string probe = dir + "/probe.null";
    // Fails without the right to make devices, which is the usual case for an ordinary user.
    if (mknod(probe.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
        return false;
    // Making the node is not enough: the system can allow mknod and still refuse to open the
    // device, so the answer depends on this open.
    const int fd = open(probe.c_str(), O_WRONLY);
    if (fd >= 0)
        close(fd);
    std::remove(probe.c_str());
    // The descriptor is closed by now; its number serves only as a record that the open succeeded.
    return fd >= 0;
}
}  // namespace

// Every writer, given a FIFO or a character device as its output, writes
// straight into it and leaves it what it was; only a regular file (or
// nothing) is ever replaced. The device is a private null device (1, 3);
// where none can be made the FIFO stands alone.
TEST_F(BonkelCli, OutputsWriteIntoDevicesAndFifosAndNeverReplaceThem)
{
    REQUIRE_PLUGIN();
    WriteText("desc.json", R"({"modes": [{"frequency": 440, "decay": 0.2}],
      "body": {"resonances": [{"frequency": 1000, "bandwidth": 50}]},
      "excitation": {"burst": "click", "length": 0.001, "decay": 0.0005}})");
    WriteText("scene.json", R"({"events": [{"time": 0, "sound": {"files": [")" + Media("wood-1") + R"("]}}]})");
    WriteWav(Path("hit.wav"), Hit(false), 48000);
    const bool devices = CanMakeDevices(dir);
    if (!devices)
        std::cout << "no character device can be made in " << dir << "; the FIFO stands in for it\n";
    // Each argument list ends with -o, so appending a path makes it the output. An empty beginning
    // puts no demand on the first bytes.
    const struct
    {
        const char* name;
        std::vector<std::string> args;  // the output is appended
        const char* begins;             // what the output's bytes begin with
    } writers[] = {
        {"make", {"make", Path("desc.json"), "-o"}, ""},
        {"render", {"render", Media("wood-1"), "-o"}, "RIFF"},
        {"scene", {"scene", Path("scene.json"), "-o"}, "RIFF"},
        {"analyze", {"analyze", Path("hit.wav"), "-q", "-o"}, ""},
    };
    for (const auto& w : writers)
    {
        const std::string fifo = Path(std::string(w.name) + ".fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Started before the program: opening a FIFO for writing waits for a reader, and a pipe
        // holds only a limited amount, so without one a render would stall once it is full.
        FifoReader reader(fifo);
        std::vector<std::string> args = w.args;
        args.push_back(fifo);
        const ProgramOutput run = Bonkel(args);
        // Called before the checks, so the reader is joined even if one of them ends the test.
        const std::string heard = reader.Finish();
        EXPECT_EQ(run.exitCode, 0) << w.name << ": " << run.err;
        EXPECT_GT(heard.size(), 48u) << w.name;
        EXPECT_EQ(heard.compare(0, std::strlen(w.begins), w.begins), 0) << w.name;
        // The result of make has no beginning that is checked, so its whole content is decoded
        // instead; a shortened stream would show up here.
        if (std::string(w.name) == "make")
        {
            bonkel::BonkelFile decoded;
            std::string error;
            EXPECT_TRUE(bonkel::Decode(reinterpret_cast<const uint8_t*>(heard.data()), heard.size(), decoded, error))
                << error;
        }
        struct stat info;
        ASSERT_EQ(stat(fifo.c_str(), &info), 0);
        // A writer that makes a temporary file and renames it over the target would leave a
        // regular file under this name.
        EXPECT_TRUE(S_ISFIFO(info.st_mode)) << w.name << " replaced the FIFO";

        if (!devices)
            continue;
        const std::string device = Path(std::string(w.name) + ".null");
        ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << std::strerror(errno);
        // Swaps the FIFO at the end of the list for the device; the rest of the command stays the
        // same.
        args.back() = device;
        const ProgramOutput into = Bonkel(args);
        EXPECT_EQ(into.exitCode, 0) << w.name << ": " << into.err;
        ASSERT_EQ(stat(device.c_str(), &info), 0);
        EXPECT_TRUE(S_ISCHR(info.st_mode)) << w.name << " replaced the device";
    }
    // Nothing but what the test made.
    for (const std::string& name : Entries(dir))
        EXPECT_TRUE(name == "desc.json" || name == "scene.json" || name == "hit.wav" ||
                    name.find(".fifo") != std::string::npos || name.find(".null") != std::string::npos)
            << name;
}

// Inputs that are not regular files, too large, lying or malformed in a way
// a reader could miss: each is refused at once with a message naming it, and
// nothing is written. A FIFO must not block (the test would hang).
TEST_F(BonkelCli, InputsThatAreNotWhatTheyClaimAreRefusedByName)
{
    const std::string wood = Media("wood-1");
    const std::string corpus = BONKEL_FUZZ_CORPUS;
    ASSERT_EQ(mkfifo(Path("fifo.json").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(Path("fifo.bonk").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(Path("fifo.wav").c_str(), 0600), 0);
    WriteText("from-fifo.json", R"({"excitation": {"file": "fifo.wav"}})");
    // Many JSON readers silently keep the last of two equal keys, so the duplicate has to be
    // looked for.
    WriteText("twice.json", R"({"weight": 1, "force": 0.5, "weight": 2})");
    WriteText("twice-inner.json", R"({"modes": [{"frequency": 1, "frequency": 2, "decay": 0.1}]})");
    // 1e400 is beyond the largest double, about 1.8e308.
    WriteText("overflow.json", R"({"modes": [{"frequency": 440, "breakpoints": [[0, 1], [0.1, 1e400]]}]})");
    // The file holds the escape as six characters, and a NUL appears only once the JSON is
    // decoded. A C function that stops at it would see the path of an existing analysis file and
    // open that one instead of the name as given.
    WriteText("nul.json", std::string(R"({"files": [")") + wood + R"(\u0000.txt"]})");
    WriteText("nan-wav.json", R"({"excitation": {"file": "nan.wav"}})");
    WriteWav(Path("nan.wav"), {0.5f, NAN, 0.25f}, 48000);
    WriteWav(Path("hit.wav"), Hit(false), 48000);
    {
        std::ofstream big(Path("big.json"), std::ios::binary);
        big << "[";
        const std::string zeros(1 << 20, '0');
        // 65 blocks of 1 MiB and two brackets lie just over the 64 MB limit. The stream is closed
        // at the end of this block, before the program reads the file.
        for (int i = 0; i < 65; ++i)
            big << zeros;
        big << "]";
    }
    const std::string out = Path("out.wav");
    const struct
    {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"make", Path("fifo.json"), "-o", Path("x.bonk")}, "fifo.json: not a regular file"},
        {{"make", Path("from-fifo.json"), "-o", Path("x.bonk")}, "excitation.file: cannot read"},
        {{"render", "-s", Path("fifo.json"), wood, "-o", out}, "fifo.json: not a regular file"},
        {{"render", "-s", "/dev/zero", wood, "-o", out}, "/dev/zero: not a regular file"},
        {{"render", "-s", Path("big.json"), wood, "-o", out}, "big.json: larger than 64 MB"},
        {{"render", Path("fifo.bonk"), "-o", out}, "fifo.bonk: not a regular file"},
        {{"info", Path("fifo.bonk")}, "fifo.bonk: not a regular file"},
        {{"analyze", Path("fifo.wav"), "-o", Path("x.bonk")}, "fifo.wav: cannot read the recording (not a regular file)"},
        {{"analyze", corpus + "/recordings/flac_claims_1e9_frames.flac", "-o", Path("x.bonk")},
         "the header claims 1000000000 frames at 48000 Hz (20833 s); recordings of at most 10 minutes"},
        {{"make", corpus + "/descriptions/make_inf_gain.json", "-o", Path("x.bonk")},
         "excitation.samples[0]: 1e+300 is out of range"},
        {{"make", Path("nan-wav.json"), "-o", Path("x.bonk")}, "sample 1 is not a finite number"},
        {{"render", "-s", Path("twice.json"), wood, "-o", out}, "twice.json: weight: the key is given twice"},
        {{"make", Path("twice-inner.json"), "-o", Path("x.bonk")}, "modes[0].frequency: the key is given twice"},
        {{"make", Path("overflow.json"), "-o", Path("x.bonk")},
         "overflow.json: not valid JSON: number overflow parsing '1e400' (in modes[0].breakpoints[1][1])"},
        {{"render", "-s", Path("nul.json"), "-o", out}, "files[0]: the file name holds a NUL character"},
        // A recording where an analysis file belongs.
        {{"render", Path("hit.wav"), "-o", out}, "hit.wav: this is a recording (WAV), not an analysis file; make an "
                                                 "analysis file with bonkel analyze"},
        {{"info", Path("hit.wav")}, "this is a recording (WAV)"},
    };
    const std::set<std::string> before = Entries(dir);
    for (const auto& c : cases)
    {
        const ProgramOutput run = Bonkel(c.args);
        EXPECT_GT(run.exitCode, 0) << c.says << " (crashed?) " << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << "wanted \"" << c.says << "\" in: " << run.err;
        EXPECT_EQ(Entries(dir), before) << c.says;
    }
    // The corpora of hostile recordings and descriptions: each one is read to
    // a verdict (written or refused), never a crash.
    for (const char* kind : {"recordings", "descriptions"})
        for (const std::string& name : Entries(corpus + "/" + kind))
        {
            const std::string file = corpus + "/" + kind + "/" + name;
            const ProgramOutput run = std::string(kind) == "recordings"
                                          ? Bonkel({"analyze", file, "-q", "-o", Path("c.bonk")})
                                          : Bonkel({"make", file, "-q", "-o", Path("c.bonk")});
            // Code 2 would mean that the command line was wrong, so it does not count as a verdict
            // on the file.
            EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << file << ": " << run.err;
            // Removed after each run, so that a file left by one input is not taken for the result
            // of the next and the folder matches its snapshot again below.
            std::remove(Path("c.bonk").c_str());
        }
    // Several recordings into a name that reads as one file: refused, no folder made.
    const ProgramOutput many = Bonkel({"analyze", Path("hit.wav"), Path("nan.wav"), "-o", Path("one.bonk")});
    // Code 2, as the number of recordings does not fit the output name: the command is wrong,
    // whatever the files hold.
    EXPECT_EQ(many.exitCode, 2);
    EXPECT_NE(many.err.find("2 recordings make 2 analysis files: -o " + Path("one.bonk") + " names a file"),
              std::string::npos)
        << many.err;
    EXPECT_EQ(Entries(dir), before);

    // A file from another writer that holds an infinity: info says so (its
    // JSON would print null, which make refuses).
    bonkel::BonkelFile infinite;
    // Built in memory and encoded here, because make refuses numbers that are not finite and so
    // cannot produce such a file.
    infinite.excitation = {0.5f, INFINITY};
    const std::vector<uint8_t> bytes = bonkel::Encode(infinite);
    WriteText("infinite.bonk", std::string(bytes.begin(), bytes.end()));
    const ProgramOutput shown = Bonkel({"info", "--json", Path("infinite.bonk")});
    // The file can still be read, so this is a notice on standard error and not a failure.
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_NE(shown.err.find("infinite.bonk: 1 stored values are not finite numbers; JSON has no such numbers"),
              std::string::npos)
        << shown.err;
}

// A recording that gives a warning fails `analyze --strict` and leaves no
// analysis file and no report behind (the old file stays); a render killed
// half way leaves nothing in the output's folder.
TEST_F(BonkelCli, AFailedOrKilledWriterLeavesNothingBehind)
{
    REQUIRE_PLUGIN();
    WriteWav(Path("clipped.wav"), Hit(true), 48000);
    // The content is plain text, so the later comparison shows at once whether the program touched
    // the file.
    WriteText("old.bonk", "the old file");
    ASSERT_EQ(mkdir(Path("resynth").c_str(), 0755), 0);
    const ProgramOutput strict = Bonkel({"analyze", Path("clipped.wav"), "--strict", "-q", "-o", Path("old.bonk"),
                                         "--report", Path("r.json"), "--resynth", Path("resynth")});
    EXPECT_EQ(strict.exitCode, 1) << strict.err;
    EXPECT_NE(strict.err.find("clipped"), std::string::npos) << strict.err;
    EXPECT_EQ(Text(Bytes(Path("old.bonk"))), "the old file");
    // The exact listing covers the report and temporary files in one check: r.json must not be
    // there.
    EXPECT_EQ(Entries(dir), (std::set<std::string>{"clipped.wav", "old.bonk", "resynth"}));
    EXPECT_TRUE(Entries(Path("resynth")).empty());
    rmdir(Path("resynth").c_str());

    // An endless render; killed once its output is open.
    const std::string folder = Path("renders");
    // A folder for the render alone, so that whatever turns up in it belongs to the render.
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::vector<std::string> argv = {BONKEL_PROGRAM, "render", Media("wood-1"), Media("wood-2"), "--loops", "0",
                                           "--max-seconds", "3000", "-q", "-o", folder + "/long.wav"};
    // The pointers refer to the strings in argv, which therefore has to live until the process is
    // started. posix_spawn takes pointers to non-const char, hence the cast.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // The argument list has to end with a null pointer.
    args.push_back(nullptr);
    pid_t pid = -1;
    // The process is started directly, without RunProgram, because the test needs its id while it
    // is still running.
    ASSERT_EQ(posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
    // Wait (however long it takes) until the program holds a file in the folder.
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    bool open = false;
    while (!open)
    {
        int status = 0;
        // With WNOHANG the call returns 0 while the child is running. If the child has ended, the
        // test stops here; the loop would otherwise wait for a file that can no longer appear.
        ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the render ended before it was killed";
        for (const std::string& fd : Entries(fds))
        {
            // readlink does not add a terminating zero, so the string below is built from the
            // length it returns.
            char target[4096];
            const ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof(target) - 1);
            // Searching backwards from position 0 finds the folder only at the very start of the
            // target, so this is a test for a prefix.
            open = open || (n > 0 && std::string(target, size_t(n)).rfind(folder + "/", 0) == 0);
        }
        if (!open)
            usleep(1000);
    }
    // SIGKILL cannot be caught, so the program gets no chance to tidy up; the folder stays empty
    // only if nothing had been given a name in it yet.
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    // Waits for the real end of the process, so that it can no longer change the folder when the
    // listing is taken.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The name in the message is read only when the check fails, and then the set has at least one
    // entry.
    EXPECT_TRUE(Entries(folder).empty()) << *Entries(folder).begin();
    rmdir(folder.c_str());
}
