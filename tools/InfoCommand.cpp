// `bonkel info`: what an analysis file holds, as text or JSON.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include <nlohmann/json.hpp>

#include "BonkelFile.h"
#include "CommandRegistry.h"
#include "QoBonkelVersion.h"
#include "QoMediaFiles.h"
#include "SoundRendering.h"
#include "ToolSupport.h"
#include "ValueWarnings.h"

namespace bonkel
{
namespace
{
// Filled by the parser and read by Run once parsing is done.
struct InfoOptions
{
    std::vector<std::string> files;
    bool json = false;
    CommonOptions common;
};

// Figures that Summarize derives from one mode. Times are in samples, and callers turn them into
// seconds. A mode without breakpoints keeps the zeros.
struct ModeSummary
{
    float peakGain = 0.0f;
    uint32_t peakTime = 0;
    uint32_t lastTime = 0;
};

// One pass over the breakpoints in stored order, so lastTime is the time of the final entry and
// not a maximum.
ModeSummary Summarize(const Mode& m)
{
    ModeSummary s;
    for (const Breakpoint& b : m.breakpoints)
    {
        // Compares magnitudes but keeps the sign, and the strict test keeps the earliest of equal
        // peaks: gains 0.5, -0.8, 0.8 give -0.8 with its time. A NaN gain never compares greater,
        // so it cannot become the peak.
        if (std::fabs(b.gain) > std::fabs(s.peakGain))
        {
            s.peakGain = b.gain;
            s.peakTime = b.time;
        }
        s.lastTime = b.time;
    }
    return s;
}

// For figures that are only shown. A rate that is zero, negative or NaN gives 0 instead of a
// division; 22050 samples at 44100 Hz give 0.5.
double Seconds(uint32_t samples, float rate)
{
    return rate > 0.0f ? double(samples) / double(rate) : 0.0;
}

// A float as the JSON number of its shortest round-trip text, so that it
// prints as "0.1", not as the double nearest to the float.
double Short(float v)
{
    // Widening 0.1f directly would print 0.10000000149011612.
    return std::strtod(ShortFloat(v).c_str(), nullptr);
}

// Samples at the file's rate as seconds; make turns them back into the same
// samples (it rounds seconds x rate to the nearest sample).
double TimeOf(uint32_t samples, float rate)
{
    // Double precision leaves the way back far within half a sample: sample 1 at 48000 Hz becomes
    // about 0.0000208333, and times 48000 that rounds to 1 again.
    return double(samples) / double(rate);
}

nlohmann::ordered_json ComplexList(const std::vector<std::complex<float>>& values)
{
    // Starts as an array because a default JSON value is null; an empty list must print as [].
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // Each number becomes a pair of real and imaginary part: 1+2i is [1.0, 2.0].
    for (const auto& v : values)
        list.push_back({Short(v.real()), Short(v.imag())});
    return list;
}

// What make does not read: the file, counts, and figures derived from the
// contents.
nlohmann::ordered_json Facts(const std::string& path, size_t bytes, const BonkelFile& f)
{
    // The ordered type keeps insertion order, so the order of the assignments below is the order
    // in the output.
    nlohmann::ordered_json facts;
    facts["file"] = path;
    facts["bytes"] = bytes;
    facts["endSamples"] = f.endTime;
    facts["poleCount"] = f.poles.size();
    facts["residueCount"] = f.residues.size();
    // One section per two poles, by integer division: 5 poles count as 2 sections.
    facts["sectionCount"] = f.poles.size() / 2;
    const Levels levels = MeasureLevels(f.excitation);
    // The peak is linear here, while PrintText shows the same measurement in dB.
    facts["excitation"] = {{"samples", f.excitation.size()},
                           {"seconds", Seconds(uint32_t(f.excitation.size()), f.sampleRate)},
                           {"peak", Short(float(levels.peak))}};
    facts["modeCount"] = f.modes.size();
    nlohmann::ordered_json modes = nlohmann::ordered_json::array();
    for (const Mode& m : f.modes)
    {
        const ModeSummary s = Summarize(m);
        // Entries carry no index; they match the description's own "modes" list by position.
        modes.push_back({{"breakpointCount", m.breakpoints.size()},
                         {"peakGain", Short(s.peakGain)},
                         {"peakSeconds", Seconds(s.peakTime, f.sampleRate)},
                         {"lastSeconds", Seconds(s.lastTime, f.sampleRate)}});
    }
    facts["modes"] = modes;
    facts["version"] = QOBONKEL_VERSION;
    return facts;
}

// The file as the description that make reads, plus "info", which make
// ignores: make of this gives the same file byte for byte.
nlohmann::ordered_json ToJson(const std::string& path, size_t bytes, const BonkelFile& f)
{
    nlohmann::ordered_json j;
    j["sampleRate"] = Short(f.sampleRate);
    j["onsetTime"] = Short(f.onsetTime);
    j["directGain"] = Short(f.directGain);
    // The file holds the end as a sample count but the description states seconds. The count
    // itself is under "info" as endSamples.
    j["endTime"] = TimeOf(f.endTime, f.sampleRate);
    nlohmann::ordered_json modes = nlohmann::ordered_json::array();
    for (const Mode& m : f.modes)
    {
        nlohmann::ordered_json breakpoints = nlohmann::ordered_json::array();
        // Each breakpoint is a pair of seconds and gain: sample 12000 at 48000 Hz with gain 0.5
        // gives [0.25, 0.5].
        for (const Breakpoint& b : m.breakpoints)
            breakpoints.push_back({TimeOf(b.time, f.sampleRate), Short(b.gain)});
        modes.push_back(
            {{"frequency", Short(m.baseFrequency)}, {"phase", Short(m.initialPhase)}, {"breakpoints", breakpoints}});
    }
    j["modes"] = modes;
    j["body"] = {{"poles", ComplexList(f.poles)}, {"residues", ComplexList(f.residues)}};
    nlohmann::ordered_json samples = nlohmann::ordered_json::array();
    for (float s : f.excitation)
        samples.push_back(Short(s));
    // The double braces build an object with the one key "samples", not a bare array.
    j["excitation"] = {{"samples", samples}};
    j["info"] = Facts(path, bytes, f);
    return j;
}

// Prints the facts for reading, with rounded numbers: %g keeps six significant digits, so unlike
// ToJson this output cannot restore the values.
void PrintText(std::ostream& out, const std::string& path, size_t bytes, const BonkelFile& f)
{
    // Reused for each formatted line; snprintf cuts a longer line off instead of writing past the
    // end. The path goes straight to the stream because its length has no bound.
    char line[256];
    out << path << ": " << bytes << " bytes\n";
    std::snprintf(line, sizeof(line), "  sample rate %g Hz, onset %.4f s, end %.4f s (%u samples), direct gain %g\n",
                  double(f.sampleRate), double(f.onsetTime), Seconds(f.endTime, f.sampleRate), f.endTime,
                  double(f.directGain));
    out << line;
    std::snprintf(line, sizeof(line), "  body filter: %zu poles, %zu residues, %zu sections\n", f.poles.size(),
                  f.residues.size(), f.poles.size() / 2);
    out << line;
    const Levels levels = MeasureLevels(f.excitation);
    std::snprintf(line, sizeof(line), "  excitation: %zu samples (%.4f s), peak %s dBFS\n", f.excitation.size(),
                  Seconds(uint32_t(f.excitation.size()), f.sampleRate), FormatDb(levels.peakDb).c_str());
    out << line;
    out << "  modes: " << f.modes.size() << "\n";
    // Leaves before the heading, so that no empty table is printed.
    if (f.modes.empty())
        return;
    out << "     #   frequency Hz   phase rad  breakpoints  peak gain  peak at s  last at s\n";
    for (size_t i = 0; i < f.modes.size(); ++i)
    {
        const Mode& m = f.modes[i];
        const ModeSummary s = Summarize(m);
        // The field widths match the heading above; change both together.
        std::snprintf(line, sizeof(line), "  %4zu  %13.3f  %10.4f  %11zu  %9.4f  %9.4f  %9.4f\n", i,
                      double(m.baseFrequency), double(m.initialPhase), m.breakpoints.size(), double(s.peakGain),
                      Seconds(s.peakTime, f.sampleRate), Seconds(s.lastTime, f.sampleRate));
        out << line;
    }
}

// Values of the file that are infinities or NaN (make never writes them;
// other writers may).
size_t NonFiniteValues(const BonkelFile& f)
{
    size_t count = 0;
    // Counts into the enclosing variable by reference, one per value. The two parts of a complex
    // number count separately, so a pole that is NaN in both adds 2.
    auto check = [&count](float v) { count += std::isfinite(v) ? 0 : 1; };
    check(f.sampleRate);
    check(f.onsetTime);
    check(f.directGain);
    for (const auto& p : f.poles)
        check(p.real()), check(p.imag());
    for (const auto& r : f.residues)
        check(r.real()), check(r.imag());
    for (float x : f.excitation)
        check(x);
    for (const Mode& m : f.modes)
    {
        check(m.baseFrequency);
        check(m.initialPhase);
        // Only the gain is tested: the time is a whole number of samples, which cannot be infinite
        // or NaN.
        for (const Breakpoint& b : m.breakpoints)
            check(b.gain);
    }
    return count;
}

// Handles the files one by one; one that fails is reported, counted and skipped. Text appears as
// each file is done, while JSON is collected and printed at the end as one document. The bare
// object needs exactly one file named and read: of two files with one failing, the other still
// comes in an array, and a single failing file prints [].
void Run(const InfoOptions& o)
{
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    size_t failures = 0;
    for (const std::string& path : o.files)
    {
        QoHostSourceContext::Media media;
        std::string error;
        BonkelFile file;
        if (!QoMediaFiles::Read(path, media, error))
        {
            std::cerr << "bonkel: " << error << "\n";
            ++failures;
            continue;
        }
        // Tested before Decode, so that a recording gets its hint instead of the message about a
        // malformed file.
        const std::string recording = RecordingFormat(media->data(), media->size());
        if (!recording.empty())
        {
            std::cerr << "bonkel: " << RecordingHint(path, recording) << "\n";
            ++failures;
            continue;
        }
        if (!Decode(media->data(), media->size(), file, error))
        {
            std::cerr << "bonkel: " << path << ": malformed analysis file: " << error << "\n";
            ++failures;
            continue;
        }
        for (const std::string& note : SoundFileNotes({file}, {path}))
            Warn(note);
        const size_t nonFinite = NonFiniteValues(file);
        // Only a warning: the file is still printed and does not count as a failure.
        if (nonFinite != 0)
            Warn(path + ": " + std::to_string(nonFinite) + " stored values are not finite numbers" +
                 (o.json ? "; JSON has no such numbers and prints them as null, which make refuses" : ""));
        if (o.json)
            all.push_back(ToJson(path, media->size(), file));
        else
            PrintText(std::cout, path, media->size(), file);
    }
    // One file: its description; several: an array of them.
    if (o.json && all.size() == 1 && o.files.size() == 1)
        std::cout << all[0].dump(2) << "\n";
    else if (o.json)
        std::cout << all.dump(2) << "\n";
    // Thrown after the output, so that the readable files are still shown. The messages are
    // already out, so the exception carries just the exit code.
    if (failures != 0)
        throw CLI::RuntimeError(kExitFailure);
}

void AddInfoCommand(CLI::App& app)
{
    CLI::App* command = app.add_subcommand("info", "Show what analysis files hold");
    // Shared because parsing happens after this function has returned: the options write into this
    // object by reference, and the callback's copy of the pointer keeps it alive.
    auto o = std::make_shared<InfoOptions>();
    command->add_option("files", o->files, "Analysis files")->required();
    command->add_flag("--json", o->json, "Print the description that make reads (an array of them for several files)");
    AddCommonOptions(*command, o->common);
    command->callback([o]() { Guarded(o->common, [&] { Run(*o); }); });
}

// Exists for its side effect: the command is entered while static objects are initialised. The
// name must equal the one given to add_subcommand, since the main program looks the subcommand up
// by it.
const bool registered = RegisterCommand("info", &AddInfoCommand);
}  // namespace
}  // namespace bonkel
