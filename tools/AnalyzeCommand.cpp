// `bonkel analyze`: analysis files from recordings of single hits, with a quality report made
// by playing each file through the plug-in.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "Analyzer.h"
#include "BonkelFile.h"
#include "CommandRegistry.h"
#include "QoHostGlobalContext.h"
#include "QoPluginLibrary.h"
#include "QoSoundRenderer.h"
#include "QualityReport.h"
#include "Recording.h"
#include "Resampler.h"
#include "SonogramPlot.h"

namespace
{
struct AnalyzeArguments
{
    std::vector<std::string> recordings;
    std::string output;
    size_t modes = 32;
    size_t sections = 16;
    double excitationMs = 4000.0;
    std::string report;
    std::string resynthDir;
    std::string plotDir;
    std::string plugin;
};

[[noreturn]] void Fail(const std::string& message)
{
    std::cerr << "bonkel analyze: " << message << "\n";
    throw CLI::RuntimeError(1);
}

// One hit of the file as exciter and resonator through the plug-in, at
// 48000 Hz, with neutral parameters (the description's defaults: Weight 1,
// Force 1, StrikePoint 0, Coarseness 0, OutputLevel 0 dB, loop count 1).
// False with `error` when the voice does not start.
bool PlayThroughPlugin(const QoPluginRegistration* node, const bonkel::BonkelFile& file, std::vector<float>& audio,
                       std::string& error)
{
    QoHostGlobalContext process(1);
    node->registrationCallback(&process, 1);
    bool ok = false;
    {
        QoSoundRenderer renderer(*node, process);
        QoSoundDescription sound;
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

nlohmann::json DistanceJson(const bonkel::Distance& d)
{
    nlohmann::json bands = nlohmann::json::array();
    for (const bonkel::BandDecay& b : d.bands)
        bands.push_back({{"centreHz", b.centreHz}, {"recordingT30", b.recordingT30}, {"t30", b.resynthesisT30}});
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

std::string Stem(const std::string& path)
{
    return std::filesystem::path(path).stem().string();
}

void Run(const AnalyzeArguments& args)
{
    namespace fs = std::filesystem;
    if (args.recordings.empty())
        Fail("no recordings given");
    if (args.modes > 127)
        Fail("--modes must be at most 127");
    const bool toDirectory = args.recordings.size() > 1 || fs::is_directory(args.output);
    if (toDirectory && !fs::is_directory(args.output))
        Fail("output folder " + args.output + " does not exist (several recordings need -o FOLDER)");
    for (const std::string& dir : {args.resynthDir, args.plotDir})
        if (!dir.empty() && !fs::is_directory(dir))
            Fail("folder " + dir + " does not exist");
    if (!args.plotDir.empty() && !bonkel::SonogramPlot::Available())
        std::cerr << "bonkel analyze: warning: --plot is not available in this build (built without libpng); "
                     "no plots written\n";

    QoPluginLibrary library;
    const std::string pluginPath = args.plugin.empty() ? QoDefaultPluginPath() : args.plugin;
    if (!library.Open(pluginPath))
        Fail(library.Error());
    const QoPluginRegistration* node = library.Find(2, 0, 184);
    if (node == nullptr)
        Fail(pluginPath + " holds no QoBonkel plug-in");

    bonkel::AnalyzerOptions options;
    options.modes = args.modes;
    options.sections = args.sections;
    options.excitationMs = args.excitationMs;

    nlohmann::json report = nlohmann::json::array();
    std::printf("%-32s %6s %5s %9s %8s %8s %6s %6s %6s\n", "recording", "rate", "modes", "onset s", "LSD dB",
                "noise dB", "T30r", "corr", "peak");
    int failures = 0;
    for (const std::string& path : args.recordings)
    {
        bonkel::Recording recording;
        bonkel::AnalysisResult result;
        std::string error;
        if (!bonkel::RecordingIo::Read(path, recording, error) ||
            !bonkel::Analyzer::Analyze(recording, options, result, error))
        {
            std::cerr << "bonkel analyze: " << (error.rfind(path, 0) == 0 ? error : path + ": " + error) << "\n";
            ++failures;
            continue;
        }
        for (const std::string& w : result.warnings)
            std::cerr << "bonkel analyze: warning: " << path << ": " << w << "\n";
        const std::string out = toDirectory ? (fs::path(args.output) / (Stem(path) + ".bonk")).string() : args.output;
        if (!bonkel::WriteFile(out, result.file, error))
        {
            std::cerr << "bonkel analyze: " << error << "\n";
            ++failures;
            continue;
        }

        std::vector<float> audio;
        if (!PlayThroughPlugin(node, result.file, audio, error))
        {
            std::cerr << "bonkel analyze: " << path << ": " << error << "\n";
            ++failures;
            continue;
        }
        const bonkel::QualityFigures q = bonkel::QualityReport::Compare(
            recording.samples, recording.sampleRate, audio, result.hit.onset, result.file.excitation.size());
        const bonkel::Distance& r = q.resynthesis;
        std::printf("%-32s %6.0f %5zu %9.4f %8.2f %8.2f %6.2f %6.3f %6.2f%s\n", Stem(path).c_str(),
                    recording.sampleRate, result.file.modes.size(), double(result.file.onsetTime),
                    r.logSpectralDistanceDb, q.baseline.logSpectralDistanceDb, r.t30Ratio, r.envelopeCorrelation,
                    r.peakRatio, q.overshoot ? "  overshoot" : "");
        if (q.overshoot)
            result.warnings.push_back("the resynthesis peaks above 1.1 x the recording's peak");
        nlohmann::json entry{{"recording", path},
                             {"analysis", out},
                             {"sampleRate", recording.sampleRate},
                             {"onsetTime", result.file.onsetTime},
                             {"endTime", result.file.endTime},
                             {"modes", result.file.modes.size()},
                             {"sections", result.file.poles.size() / 2},
                             {"excitationSamples", result.file.excitation.size()},
                             {"resynthesis", DistanceJson(q.resynthesis)},
                             {"shapedNoiseBaseline", DistanceJson(q.baseline)},
                             {"overshoot", q.overshoot},
                             {"differenceEnergyDb", q.differenceEnergyDb},
                             {"warnings", result.warnings}};
        nlohmann::json frequencies = nlohmann::json::array();
        for (const bonkel::Mode& m : result.file.modes)
            frequencies.push_back(m.baseFrequency);
        entry["modeFrequencies"] = frequencies;
        report.push_back(entry);

        if (!args.resynthDir.empty())
        {
            const std::string wav = (fs::path(args.resynthDir) / (Stem(path) + ".wav")).string();
            if (!bonkel::RecordingIo::WriteWav(wav, audio, 48000.0, error))
            {
                std::cerr << "bonkel analyze: " << error << "\n";
                ++failures;
            }
        }
        if (!args.plotDir.empty() && bonkel::SonogramPlot::Available())
        {
            const std::string png = (fs::path(args.plotDir) / (Stem(path) + ".png")).string();
            std::vector<double> modeFrequencies;
            for (const bonkel::Mode& m : result.file.modes)
                modeFrequencies.push_back(m.baseFrequency);
            const std::vector<float> aligned = bonkel::Resampler(48000.0, recording.sampleRate).Process(audio);
            if (!bonkel::SonogramPlot::Write(png, recording.samples, aligned, recording.sampleRate,
                                                result.hit.onset, result.hit.end, modeFrequencies, error))
            {
                std::cerr << "bonkel analyze: " << error << "\n";
                ++failures;
            }
        }
    }
    if (!args.report.empty())
    {
        const std::string temporary = args.report + ".part";
        std::ofstream file(temporary, std::ios::trunc);
        file << report.dump(2) << "\n";
        file.close();
        if (!file || std::rename(temporary.c_str(), args.report.c_str()) != 0)
        {
            std::remove(temporary.c_str());
            Fail("cannot write " + args.report);
        }
    }
    if (failures > 0)
        throw CLI::RuntimeError(1);
}

void AddAnalyzeCommand(CLI::App& app)
{
    auto args = std::make_shared<AnalyzeArguments>();
    CLI::App* sub = app.add_subcommand("analyze", "Make analysis files from recordings of single hits");
    sub->add_option("recordings", args->recordings, "Recordings (any rate and channel count)")->required();
    sub->add_option("-o,--output", args->output, "Output folder, or the output file for one recording")->required();
    sub->add_option("--modes", args->modes, "Most modes to keep (at most 127)")->check(CLI::Range(0, 127));
    sub->add_option("--sections", args->sections, "Body-filter sections (order 2 x sections)")->check(CLI::Range(1, 64));
    sub->add_option("--excitation-ms", args->excitationMs, "Longest excitation after the onset, ms")
        ->check(CLI::Range(1.0, 10000.0));
    sub->add_option("--report", args->report, "Write the quality report as JSON");
    sub->add_option("--resynth", args->resynthDir, "Folder for the resynthesized audio (48 kHz WAV)");
    sub->add_option("--plot", args->plotDir, "Folder for spectrogram plots (PNG: recording and resynthesis)");
    sub->add_option("--plugin", args->plugin, "Path of libQoBonkel.so");
    sub->callback([args] { Run(*args); });
}

const bool registered = bonkel::RegisterCommand("analyze", &AddAnalyzeCommand);
}  // namespace
