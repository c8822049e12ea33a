// `bonkel analyze`: analysis files from recordings of single hits, with a quality report made
// by playing each file through the plug-in.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Analyzer.h"
#include "BonkelFile.h"
#include "InputFile.h"
#include "OutputFile.h"
#include "CommandRegistry.h"
#include "QoHostGlobalContext.h"
#include "QoPluginLibrary.h"
#include "QoSoundRenderer.h"
#include "QualityReport.h"
#include "Recording.h"
#include "Resampler.h"
#include "SampleBudget.h"
#include "SonogramPlot.h"
#include "ToolSupport.h"

namespace
{
// Turns each recording into an analysis file and measures how close that file sounds to it when
// the plug-in itself plays it. The command-line callback calls Run, which checks every output
// place, opens the plug-in and lets worker threads take recordings one by one through AnalyzeOne.
// Each worker writes into the Job slot of its own recording, so the slots need no lock; only the
// playing, the progress line and the memory budget are shared. Once the workers have joined, Run
// prints the rows, writes the JSON report and raises the warnings, in that order, because a
// warning can end the command.
struct AnalyzeArguments
{
    std::vector<std::string> recordings;
    std::string output;
    // The analyzer's own defaults, which the Python module takes too.
    size_t modes = bonkel::AnalyzerOptions{}.modes;
    size_t sections = bonkel::AnalyzerOptions{}.sections;
    double excitationMs = bonkel::AnalyzerOptions{}.excitationMs;
    // A fraction of the recording's size as 16-bit mono: for one second at 48000 Hz, 96000 bytes,
    // a budget of 0.25 allows a file of 24000 bytes. Under --replay the report gives it as null.
    double sizeBudget = bonkel::AnalyzerOptions{}.sizeBudget;
    bool replay = false;
    std::string report;
    std::string resynthDir;
    std::string plotDir;
    std::string plugin;
    size_t jobs = 1;
    bonkel::CommonOptions common;
};

// One hit of the file as exciter and resonator through the plug-in, at
// 48000 Hz, with neutral parameters (Weight 1, Force 1, StrikePoint 0,
// Coarseness 0, OutputLevel 0 dB, loop count 1). False with `error` when the
// voice does not start.
bool PlayThroughPlugin(const QoPluginRegistration* node, const bonkel::BonkelFile& file, std::vector<float>& audio,
                       std::string& error)
{
    // One voice at a time: the plug-in's process-wide selection memory is
    // made on first use, and hosts start voices from one thread.
    static std::mutex playing;
    // The mutex is one for the whole process, so the workers of -j analyse in parallel but queue
    // here to play.
    const std::lock_guard<std::mutex> lock(playing);
    QoHostGlobalContext process(1);
    node->registrationCallback(&process, 1);
    bool ok = false;
    {
        // The inner block destroys the renderer before the process callbacks run below, while the
        // context it was built on is still alive.
        QoSoundRenderer renderer(*node, process);
        QoSoundDescription sound;
        // The plug-in gets the encoded bytes, just as they would stand on disk, so the figures
        // also cover what encoding does to the values.
        sound.files.push_back(std::make_shared<const std::vector<uint8_t>>(bonkel::Encode(file)));
        sound.loopCount = 1;
        QoRenderResult result = renderer.Render(sound);
        ok = result.ok;
        if (ok)
            audio = std::move(result.samples);
        else
            error = "the plug-in refused the file: " + result.error;
    }
    process.RunProcessCallbacks(128);
    return ok;
}

std::string Stem(const std::string& path)
{
    // Drops the folder and the last extension only: drums/hit.take1.wav gives hit.take1. The
    // analysis file, the WAV and the plot of a recording are all named from this, so two
    // recordings with the same stem would collide; Run refuses them.
    return std::filesystem::path(path).stem().string();
}

nlohmann::json DistanceJson(const bonkel::Distance& d)
{
    // Starts as an explicit array, so that a comparison without bands is written as [] and not as
    // null.
    nlohmann::json bands = nlohmann::json::array();
    for (const bonkel::BandDecay& b : d.bands)
        bands.push_back({{"centreHz", b.centreHz}, {"recordingT30Seconds", b.recordingT30}, {"t30Seconds", b.resynthesisT30}});
    return {{"logSpectralDistanceDb", d.logSpectralDistanceDb},
            {"excitationSpanDb", d.excitationSpanDb},
            {"afterExcitationDb", d.restDb},
            {"frames", d.frames},
            {"excitationFrames", d.excitationFrames},
            {"envelopeCorrelationDb", d.envelopeCorrelation},
            {"t30Ratio", d.t30Ratio},
            {"octaveBands", bands},
            {"peakRatio", d.peakRatio}};
}

// A folder the outputs go to: made when missing; it must be writable.
void PrepareFolder(const std::string& dir, const char* what)
{
    namespace fs = std::filesystem;
    // The error_code overloads keep the file system calls from throwing their own exceptions, so
    // that each failure reaches the user as an InputError naming the folder and its purpose.
    std::error_code ec;
    if (!fs::exists(dir, ec))
    {
        // Makes missing parent folders as well, so -o a/b/c works when not even a exists.
        fs::create_directories(dir, ec);
        if (ec)
            throw bonkel::InputError(std::string("cannot make the ") + what + " folder " + dir + ": " + ec.message());
    }
    else if (!fs::is_directory(dir, ec))
        throw bonkel::InputError(std::string("the ") + what + " folder " + dir + " is not a folder");
    if (access(dir.c_str(), W_OK) != 0)
        throw bonkel::InputError(std::string("cannot write to the ") + what + " folder " + dir + ": " +
                                 std::strerror(errno));
}

// An output file: its folder must exist (or be made) and be writable, and
// the file itself, when it exists, must be a writable file.
void PrepareFile(const std::string& path, const char* what)
{
    namespace fs = std::filesystem;
    // A bare name such as hit.bonk has no parent path and stands for the current folder;
    // out/hit.bonk gives out.
    const std::string dir = fs::path(path).has_parent_path() ? fs::path(path).parent_path().string() : ".";
    PrepareFolder(dir, what);
    std::error_code ec;
    // A file that does not exist yet passes, since the folder check above already covers creating
    // it. An existing one is tested for write permission without being opened or changed.
    if (fs::exists(path, ec) && (fs::is_directory(path, ec) || access(path.c_str(), W_OK) != 0))
        throw bonkel::InputError(std::string("cannot write the ") + what + " " + path + ": " +
                                 (fs::is_directory(path, ec) ? std::string("it is a folder") : std::strerror(errno)));
}

// The reason a write failed, from the system where it has one.
std::string WithReason(const std::string& error)
{
    // Callers set errno to 0 just before the write; otherwise a value left by some earlier call
    // would be reported as the reason. When it is still 0, the error text stands alone.
    return errno != 0 ? error + ": " + std::strerror(errno) : error;
}

// The jobs of -j share a memory budget: the samples of the recordings being
// analysed at once stay within 10 minutes at 48000 Hz (an analysis takes
// about 300 MB plus 2.2 MB per second of recording at 48000 Hz, so about
// 1.6 GB at the budget), except that one recording larger than the budget
// runs alone.
constexpr uint64_t kJobBudgetSamples = uint64_t(bonkel::RecordingIo::kMaxSeconds * 48000.0);

// The mono samples a recording's header claims (0 when it cannot be read:
// the job then fails at once).
uint64_t ClaimedSamples(const std::string& path)
{
    bonkel::RecordingHeader header;
    std::string error;
    // Counts frames and not frames times channels, since the analysis works on one channel. At
    // 48000 Hz a four-minute stereo recording therefore costs 11,520,000, and two of them fit the
    // budget together while a third does not.
    return bonkel::RecordingIo::Open(path, header, error) ? uint64_t(header.frames) : 0;
}

// The slot of one recording. Run fills in the paths before the workers start, one worker fills in
// the rest, and Run reads it after the join. A job with ok false carries the reason in error, and
// may still hold warnings gathered before it failed.
struct Job
{
    std::string path;
    std::string output;  // the analysis file
    bool ok = false;
    std::string error;
    std::vector<std::string> warnings;
    nlohmann::json entry;
    std::string row;  // the summary line
};

// Takes one recording through reading, analysis, two plays through the plug-in, the figures and
// the writing. Each failure returns early with job.error set and job.ok still false, so nothing is
// thrown for the steps that report through error. It runs on several threads at once: args, node
// and options are shared and only read, and job belongs to this call.
void AnalyzeOne(const AnalyzeArguments& args, const QoPluginRegistration* node, const bonkel::AnalyzerOptions& options,
                Job& job)
{
    namespace fs = std::filesystem;
    bonkel::Recording recording;
    bonkel::AnalysisResult result;
    std::string error;
    if (!bonkel::RecordingIo::Read(job.path, recording, error) ||
        !bonkel::Analyzer::Analyze(recording, options, result, error))
    {
        // Run prints the path in front of each error, so a message that already begins with it
        // loses the path and the two characters after it: "a.wav: too short" becomes "too short".
        job.error = error.rfind(job.path, 0) == 0 ? error.substr(job.path.size() + 2) : error;
        return;
    }
    // Copied before playing, so the analyzer's warnings are reported even when the plug-in then
    // refuses the file.
    job.warnings = result.warnings;
    std::vector<float> audio;
    if (!PlayThroughPlugin(node, result.file, audio, error))
    {
        job.error = error;
        return;
    }
    // The plug-in's audio is at 48000 Hz and the recording at its own rate. The onset and the
    // excitation length are sample positions at the recording's rate.
    const bonkel::QualityFigures q = bonkel::QualityReport::Compare(recording.samples, recording.sampleRate, audio,
                                                                    result.hit.onset, result.file.excitation.size());
    const bonkel::Distance& r = q.resynthesis;
    // The modes alone: what carries the sound once the excitation has ended.
    bonkel::BonkelFile silent = result.file;
    // Zeroed and not cleared: the excitation keeps its length, so the second file differs from the
    // first in nothing but the excitation's values and both plays can be compared over the same
    // spans.
    std::fill(silent.excitation.begin(), silent.excitation.end(), 0.0f);
    std::vector<float> modesAlone;
    if (!PlayThroughPlugin(node, silent, modesAlone, error))
    {
        job.error = error;
        return;
    }
    // Uses the same onset and excitation length as the first comparison, so the two distances in
    // the row can be read side by side.
    const bonkel::QualityFigures alone = bonkel::QualityReport::Compare(
        recording.samples, recording.sampleRate, modesAlone, result.hit.onset, result.file.excitation.size());
    // Size of the file as it would be written, against two bytes per sample of 16-bit mono. A
    // one-second recording at 48000 Hz is 96000 bytes, so a file of 24000 bytes shows as 0.25 in
    // the size column.
    const double fileBytes = double(bonkel::Encode(result.file).size());
    const double pcmBytes = 2.0 * double(recording.samples.size());
    // The excitation is stored from the start of the recording, so the part before the onset is
    // taken off. With 2646 samples, an onset at 441 and a rate of 44100 Hz this is 2205 / 44100 =
    // 0.05 s, shown as 50 ms. Both terms are doubles, since an unsigned subtraction would wrap if
    // the onset came later than the end.
    const double excitationSeconds =
        (double(result.file.excitation.size()) - double(result.hit.onset)) / recording.sampleRate;
    const double soundSeconds = bonkel::QualityReport::SoundSeconds(recording.samples, recording.sampleRate,
                                                                    result.hit.onset, result.hit.noiseRms);
    // The ratio is cut to four characters, not rounded: 1.2367 is written as 1.23. The warning is
    // added before the report entry is built, so that the entry's list contains it.
    if (q.overshoot)
        job.warnings.push_back("the resynthesis peaks at " + std::to_string(r.peakRatio).substr(0, 4) +
                               " x the recording's peak");
    char t30[16];
    if (r.bands.empty())
        std::snprintf(t30, sizeof t30, "%6s", "\u2013");  // no band qualified
    else
        std::snprintf(t30, sizeof t30, "%6.2f", r.t30Ratio);
    char row[256];
    // The twelve columns and their widths must match the heading that Run prints; change both
    // together. The exc/s column is the excitation's share of the sound, 0 when no sound was
    // measured, which avoids a division by zero. snprintf cuts a row that a very long name would
    // push past the buffer.
    std::snprintf(row, sizeof row, "%-32s %6.0f %5zu %5.2f %7.0f %5.2f %8.2f %8.2f %8.2f %s %6.3f %6.2f",
                  Stem(job.path).c_str(), recording.sampleRate, result.file.modes.size(), fileBytes / pcmBytes,
                  1000.0 * excitationSeconds, soundSeconds > 0.0 ? excitationSeconds / soundSeconds : 0.0,
                  r.logSpectralDistanceDb, alone.resynthesis.logSpectralDistanceDb, q.baseline.logSpectralDistanceDb, t30,
                  r.envelopeCorrelation, r.peakRatio);
    job.row = row;
    nlohmann::json frequencies = nlohmann::json::array();
    for (const bonkel::Mode& m : result.file.modes)
        frequencies.push_back(m.baseFrequency);
    // Row and entry are finished before the first file is written and before the --strict return,
    // so a recording held back by a warning still shows its figures.
    job.entry = nlohmann::json{{"recording", job.path},
                               {"analysis", job.output},
                               {"analysisKind", args.replay ? "replay" : "model"},
                               {"sampleRate", recording.sampleRate},
                               {"onsetSeconds", result.file.onsetTime},
                               {"endSeconds", double(result.file.endTime) / recording.sampleRate},
                               {"modes", result.file.modes.size()},
                               {"sections", result.file.poles.size() / 2},
                               {"fileBytes", fileBytes},
                               {"pcmBytes", pcmBytes},
                               {"sizeRatio", fileBytes / pcmBytes},
                               {"excitationSeconds", excitationSeconds},
                               {"soundSeconds", soundSeconds},
                               {"excitationScale", result.excitationScale},
                               {"resynthesis", DistanceJson(r)},
                               {"modesAlone", DistanceJson(alone.resynthesis)},
                               {"shapedNoiseBaseline", DistanceJson(q.baseline)},
                               {"overshoot", q.overshoot},
                               {"differenceEnergyDb", q.differenceEnergyDb},
                               {"warnings", job.warnings},
                               {"modeFrequencies", frequencies}};

    // Under --strict a recording with a warning writes nothing (the command
    // fails on the warning).
    if (bonkel::Settings().strict && !job.warnings.empty())
    {
        // Counts as done and not as failed: Run prints its row, and the warning itself is what
        // ends the command.
        job.ok = true;
        return;
    }
    if (!args.resynthDir.empty())
    {
        const std::string wav = (fs::path(args.resynthDir) / (Stem(job.path) + ".wav")).string();
        // Cleared so that WithReason sees only what this write leaves behind. errno belongs to the
        // thread, so other workers do not disturb it.
        errno = 0;
        if (!bonkel::RecordingIo::WriteWav(wav, audio, 48000.0, error))
        {
            job.error = WithReason(error);
            return;
        }
    }
    // Without plot support this is skipped silently for each recording; Run has already warned
    // once for the whole command.
    if (!args.plotDir.empty() && bonkel::SonogramPlot::Available())
    {
        const std::string png = (fs::path(args.plotDir) / (Stem(job.path) + ".png")).string();
        std::vector<double> modeFrequencies;
        for (const bonkel::Mode& m : result.file.modes)
            modeFrequencies.push_back(m.baseFrequency);
        // Both plays are brought from 48000 Hz to the recording's rate, so that the three sounds
        // in the plot share one time axis and the onset and end, counted in the recording's
        // samples, fit them all. For a recording at 44100 Hz, 48000 samples become about 44100.
        const std::vector<float> aligned = bonkel::Resampler(48000.0, recording.sampleRate).Process(audio);
        const std::vector<float> modal = bonkel::Resampler(48000.0, recording.sampleRate).Process(modesAlone);
        errno = 0;
        if (!bonkel::SonogramPlot::Write(png, recording.samples, aligned, modal, recording.sampleRate, result.hit.onset,
                                         result.hit.end, modeFrequencies, error))
        {
            job.error = WithReason(error);
            return;
        }
    }
    // The analysis file last: a recording that fails leaves none behind.
    if (!bonkel::WriteFile(job.output, result.file, error))
    {
        job.error = error;
        return;
    }
    job.ok = true;
}

// Everything that can be refused cheaply comes first: usage, then output places, then the
// recordings, then the plug-in. After that, one bad recording no longer stops the others, and
// failures are gathered and raised at the end.
void Run(const AnalyzeArguments& args)
{
    namespace fs = std::filesystem;
    if (args.recordings.empty())
        throw bonkel::UsageError("no recordings given");
    if (args.jobs < 1)
        throw bonkel::UsageError("-j must be at least 1");

    // Several recordings make several analysis files, into a folder: an -o
    // that names a file (or reads as the name of one) is refused rather than
    // made into a folder of that name.
    if (args.recordings.size() > 1 && !fs::is_directory(args.output))
    {
        // The extension is compared in lower case, so hits.BONK is refused as well as hits.bonk,
        // with hits/ suggested instead. A name such as hits that does not exist yet passes and
        // becomes a folder.
        std::string ext = fs::path(args.output).extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        std::error_code ec;
        if (fs::exists(args.output, ec) || ext == ".bonk")
            throw bonkel::UsageError(std::to_string(args.recordings.size()) + " recordings make " +
                                     std::to_string(args.recordings.size()) + " analysis files: -o " + args.output +
                                     " names a file, not a folder (analyze them one at a time, or name a folder, "
                                     "e.g. -o " + fs::path(args.output).replace_extension().string() + "/)");
    }
    // Every output place is checked (and its folders made) before any work.
    const bool toDirectory = args.recordings.size() > 1 || fs::is_directory(args.output) ||
                             (!args.output.empty() && args.output.back() == '/');
    std::vector<Job> jobs(args.recordings.size());
    // A single recording goes into a folder too when -o is an existing folder or ends in a slash:
    // for hit.wav, -o out/ gives out/hit.bonk, while -o out with no such folder writes a file
    // named out.
    if (toDirectory)
    {
        PrepareFolder(args.output, "output");
        // Maps each output path to the recording that claimed it. With a/hit.wav and b/hit.flac
        // both giving hit.bonk, the second emplace fails and the message names both. As WAVs and
        // plots use the same stems, this check keeps those apart too.
        std::map<std::string, std::string> taken;
        for (size_t i = 0; i < jobs.size(); ++i)
        {
            jobs[i].path = args.recordings[i];
            jobs[i].output = (fs::path(args.output) / (Stem(args.recordings[i]) + ".bonk")).string();
            const auto [at, fresh] = taken.emplace(jobs[i].output, args.recordings[i]);
            if (!fresh)
                throw bonkel::UsageError(args.recordings[i] + " and " + at->second + " would both be written to " +
                                         jobs[i].output);
            PrepareFile(jobs[i].output, "analysis file");
        }
    }
    else
    {
        jobs[0].path = args.recordings[0];
        jobs[0].output = args.output;
        PrepareFile(args.output, "analysis file");
    }
    if (!args.resynthDir.empty())
        PrepareFolder(args.resynthDir, "--resynth");
    if (!args.plotDir.empty())
        PrepareFolder(args.plotDir, "--plot");
    if (!args.report.empty())
        PrepareFile(args.report, "report");
    if (!args.plotDir.empty() && !bonkel::SonogramPlot::Available())
        bonkel::Warn("--plot is not available in this build (built without cairo); no plots written");
    // Recordings are regular files: a FIFO or device named as one fails at
    // once instead of holding the command (nothing is read from it).
    for (Job& job : jobs)
    {
        bonkel::InputFile input;
        std::string error;
        // The error is only noted: a worker skips a job that already has one, and the other
        // recordings are still analysed.
        if (!input.Open(job.path, UINT64_MAX, error))
            job.error = "cannot read the recording (" + error.substr(error.find(": ") + 2) + ")";
    }

    // The registration in node comes from this library, so the library has to stay open until the
    // workers have joined. As a local of Run it does.
    QoPluginLibrary library;
    const std::string pluginPath = args.plugin.empty() ? QoDefaultPluginPath() : args.plugin;
    if (!library.Open(pluginPath))
        throw bonkel::InputError(library.Error());
    const QoPluginRegistration* node = library.Find(2, 0, 184);
    if (node == nullptr)
        throw bonkel::InputError(pluginPath + " holds no QoBonkel plug-in");

    bonkel::AnalyzerOptions options;
    // Filled in once and then shared by all workers, which take it as const.
    options.modes = args.modes;
    options.sections = args.sections;
    options.excitationMs = args.excitationMs;
    options.sizeBudget = args.sizeBudget;
    options.replay = args.replay;

    bonkel::Analyzer::KeepFreedMemory();
    // A pool of workers over the recordings; progress on a terminal.
    const bool progress = bonkel::ProgressWanted();
    // next hands out each index exactly once, so no two workers ever hold the same job. done
    // counts finished recordings, failed ones included, for the progress line.
    std::atomic<size_t> next{0}, done{0};
    std::mutex printing;
    bonkel::SampleBudget budget(kJobBudgetSamples);
    std::vector<std::thread> workers;
    // No more threads than recordings: -j 8 with three recordings starts three.
    for (size_t w = 0; w < std::min(args.jobs, jobs.size()); ++w)
        workers.emplace_back([&] {
            // A worker leaves when the index it draws is past the last job. With three jobs and
            // two workers the indices 0 to 2 are work, and 3 and 4 end one worker each.
            for (size_t i = next++; i < jobs.size(); i = next++)
            {
                if (jobs[i].error.empty())
                {
                    // The header alone gives the cost, so the budget is taken before the samples
                    // are loaded. The same amount has to be released afterwards, or later jobs
                    // would wait for room that never comes back.
                    const uint64_t cost = ClaimedSamples(jobs[i].path);
                    budget.Acquire(cost);
                    AnalyzeOne(args, node, options, jobs[i]);
                    budget.Release(cost);
                }
                const size_t finished = ++done;
                if (progress)
                {
                    const std::lock_guard<std::mutex> lock(printing);
                    // The carriage return rewrites the same terminal line; the newline after the
                    // join ends it.
                    std::fprintf(stderr, "\rbonkel: analysed %zu of %zu recordings", finished, jobs.size());
                    std::fflush(stderr);
                }
            }
        });
    // From here on a single thread reads the jobs, so their order is that of the command line
    // whatever order they finished in.
    for (std::thread& t : workers)
        t.join();
    if (progress)
        std::fprintf(stderr, "\n");

    const bool quiet = args.common.quiet;
    if (!quiet)
    {
        std::printf("analysis: %s\n", args.replay ? "replay (no size budget; the excitation as long as the sound)"
                                                  : "model (size budget; the modes carry the tail)");
        std::printf("%-32s %6s %5s %5s %7s %5s %8s %8s %8s %6s %6s %6s\n", "recording", "rate", "modes", "size",
                    "exc ms", "exc/s", "LSD dB", "modes dB", "noise dB", "T30r", "corr", "peak");
    }
    nlohmann::json report = nlohmann::json::array();
    nlohmann::json failed = nlohmann::json::array();
    size_t failures = 0;
    for (const Job& job : jobs)
    {
        if (!job.ok)
        {
            // Errors go to standard error even under --quiet, which silences only the table.
            std::cerr << "bonkel: " << job.path << ": " << job.error << "\n";
            failed.push_back({{"recording", job.path}, {"error", job.error}});
            ++failures;
            continue;
        }
        if (!quiet)
            std::printf("%s\n", job.row.c_str());
        if (args.common.verbose && !quiet)
            std::printf("    %s -> %s\n", job.path.c_str(), job.output.c_str());
        report.push_back(job.entry);
    }
    bool warned = false;
    // Looks at failed jobs too, since their warnings are raised below and would also fail a strict
    // run.
    for (const Job& job : jobs)
        warned = warned || !job.warnings.empty();
    // Written before the warnings and the final failure, both of which can leave this function. A
    // run with failed recordings therefore still has its report, with the failures listed.
    if (!args.report.empty() && !(warned && args.common.strict))
    {
        const nlohmann::json whole{{"analysisKind", args.replay ? "replay" : "model"},
                                   {"sizeBudget", args.replay ? nlohmann::json(nullptr) : nlohmann::json(args.sizeBudget)},
                                   {"recordings", report},
                                   {"failed", failed}};
        const std::string text = whole.dump(2) + "\n";
        bonkel::OutputFile file;
        std::string error;
        // The steps stop at the first that fails, so error holds the message of that step.
        if (!file.Open(args.report, error) || !file.WriteAll(text.data(), text.size(), error) || !file.Commit(error))
            throw bonkel::InputError(error);
    }
    // Warnings last, in the order of the recordings (under --strict the
    // first one fails the command).
    for (const Job& job : jobs)
        for (const std::string& w : job.warnings)
            bonkel::Warn(job.path + ": " + w);
    // One failed recording is enough to fail the command, but only after the results of the others
    // have been written and printed.
    if (failures > 0)
        bonkel::Fail(std::to_string(failures) + " of " + std::to_string(jobs.size()) + " recordings failed");
}

void AddAnalyzeCommand(CLI::App& app)
{
    // The options below store into these fields when the command line is parsed, after this
    // function has returned. The callback's copy of the pointer keeps them alive until then.
    auto args = std::make_shared<AnalyzeArguments>();
    CLI::App* sub = app.add_subcommand("analyze", "Make analysis files from recordings of single hits");
    sub->add_option("recordings", args->recordings, "Recordings (any rate and channel count)")->required();
    sub->add_option("-o,--output", args->output,
                    "Output folder (made when missing), or the output file for one recording")
        ->required();
    // CLI11 checks the ranges while parsing, so a value outside them never reaches Run. 0 is
    // allowed.
    sub->add_option("--modes", args->modes, "Most modes to keep (at most 127)")->check(CLI::Range(0, 127));
    sub->add_option("--sections", args->sections, "Body-filter sections (order 2 x sections)")->check(CLI::Range(1, 64));
    sub->add_option("--excitation-ms", args->excitationMs, "Longest excitation after the onset, ms")
        ->check(CLI::Range(1.0, 10000.0));
    sub->add_option("--budget", args->sizeBudget,
                    "Largest file as a fraction of the recording's 16-bit mono size (the modes carry the tail)")
        ->check(CLI::Range(0.01, 16.0));
    sub->add_flag("--replay", args->replay,
                  "No size budget: the excitation lasts as long as the residual stands out (up to --excitation-ms), "
                  "so the file gives the recording back");
    sub->add_option("--report", args->report, "Write the quality report as JSON");
    sub->add_option("--resynth", args->resynthDir, "Folder for the resynthesized audio (48 kHz WAV)");
    sub->add_option("--plot", args->plotDir, "Folder for spectrogram plots (PNG: recording and resynthesis)");
    sub->add_option("--plugin", args->plugin, "Path of libQoBonkel.so");
    sub->add_option("-j,--jobs", args->jobs, "Recordings analysed at the same time")->check(CLI::Range(1, 256));
    bonkel::AddCommonOptions(*sub, args->common);
    sub->callback([args] { bonkel::Guarded(args->common, [&] { Run(*args); }); });
}

// Initialising this constant is what registers the command, before main begins; nothing else here
// refers to AddAnalyzeCommand.
const bool registered = bonkel::RegisterCommand("analyze", &AddAnalyzeCommand);
}  // namespace
