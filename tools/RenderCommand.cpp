// `bonkel render`: plays a sound through the plug-in into a WAV or FLAC file.
#include <iostream>
#include <memory>

#include "CommandRegistry.h"
#include "JsonFields.h"
#include "SoundRendering.h"

namespace bonkel
{
namespace
{
// The command line of one render; every value option overrides the sound
// file only when it was given.
struct RenderOptions
{
    std::string soundFile;
    std::vector<std::string> files;
    std::string output;
    std::string plugin;
    std::string format;
    CommonOptions common;

    SoundSettings values;  // the option values, applied when given
    std::string exciterMask, resonatorMask, exciterSelect, resonatorSelect;
    int64_t selectionKey = 0;

    struct Override
    {
        CLI::Option* option;
        void (*apply)(const RenderOptions& from, SoundSettings& to);
    };
    std::vector<Override> overrides;
};

template <typename T>
CLI::Option* AddValue(CLI::App& command, RenderOptions& o, const char* name, T& value, const char* help,
                      void (*apply)(const RenderOptions&, SoundSettings&))
{
    CLI::Option* option = command.add_option(name, value, help);
    o.overrides.push_back({option, apply});
    return option;
}

int16_t SelectModeOption(const std::string& text, const char* name)
{
    int16_t mode = 0;
    if (!ParseSelectMode(text, mode))
        throw InputError(std::string(name) + ": expected random, fixed or a number, got \"" + text + "\"");
    return mode;
}

uint64_t MaskOption(const std::string& text, const char* name)
{
    uint64_t mask = 0;
    if (!ParseMask(text, mask))
        throw InputError(std::string(name) + ": \"" + text + "\" is not a 64-bit mask (write 0x..., 0b... or digits)");
    return mask;
}

void Run(const RenderOptions& o)
{
    SampleFormat format = SampleFormat::Default;
    if (!o.format.empty() && !ParseSampleFormat(o.format, format))
        throw InputError("--format: expected float, 16 or 24, got \"" + o.format + "\"");
    std::string error;
    if (!CheckAudioPath(o.output, format, error))
        throw InputError(error);

    SoundSettings settings = o.soundFile.empty() ? SoundSettings() : ReadSoundFile(o.soundFile);
    if (!o.files.empty())
        settings.files = o.files;
    for (const auto& override : o.overrides)
        if (override.option->count() > 0)
            override.apply(o, settings);
    if (settings.files.empty())
        throw InputError("no analysis files: name them on the command line or in the sound file's \"files\"");

    const LoadedSound loaded = LoadSound(settings);
    QoPluginSession session;
    OpenPlugin(session, o.plugin);
    ProgressLine progress;
    const QoRenderResult result = RenderSound(session, loaded, &progress);
    WriteAndReport(o.output, result, format);
    if (o.common.verbose)
        PrintHits(std::cout, result, settings.files);
}

void AddRenderCommand(CLI::App& app)
{
    CLI::App* command = app.add_subcommand("render", "Render a sound through the plug-in into a WAV or FLAC file");
    auto o = std::make_shared<RenderOptions>();
    command->add_option("files", o->files, "Analysis files (override the sound file's list)");
    command->add_option("-s,--sound", o->soundFile, "JSON sound file (see docs/FORMATS.md)");
    command->add_option("-o,--output", o->output, "Output file, .wav or .flac")->required();
    command->add_option("--format", o->format, "Sample format: float (WAV default), 16 or 24 (FLAC default)");
    command->add_option("--plugin", o->plugin, "Plug-in library (default: libQoBonkel.so next to bonkel)");
    AddCommonOptions(*command, o->common);

    QoSoundDescription& v = o->values.sound;
    AddValue(*command, *o, "--weight", v.weight, "Weight (0.01 to 2)",
             [](const RenderOptions& f, SoundSettings& t) { t.sound.weight = f.values.sound.weight; });
    AddValue(*command, *o, "--force", v.force, "Force (0.05 to 1)",
             [](const RenderOptions& f, SoundSettings& t) { t.sound.force = f.values.sound.force; });
    AddValue(*command, *o, "--strike-point", v.strikePoint, "StrikePoint (0 to 1)",
             [](const RenderOptions& f, SoundSettings& t) { t.sound.strikePoint = f.values.sound.strikePoint; });
    AddValue(*command, *o, "--coarseness", v.coarseness, "Coarseness (0 to 1)",
             [](const RenderOptions& f, SoundSettings& t) { t.sound.coarseness = f.values.sound.coarseness; });
    AddValue(*command, *o, "--output-level", v.outputLevel, "OutputLevel in dB (-96 to 24)",
             [](const RenderOptions& f, SoundSettings& t) { t.sound.outputLevel = f.values.sound.outputLevel; });
    AddValue(*command, *o, "--weight-random", v.weightRandom, "Random range added to Weight per hit",
             [](const RenderOptions& f, SoundSettings& t) { t.sound.weightRandom = f.values.sound.weightRandom; });
    AddValue(*command, *o, "--force-random", v.forceRandom, "Random range added to Force per hit",
             [](const RenderOptions& f, SoundSettings& t) { t.sound.forceRandom = f.values.sound.forceRandom; });
    AddValue(*command, *o, "--strike-point-random", v.strikePointRandom, "Random range added to StrikePoint",
             [](const RenderOptions& f, SoundSettings& t) {
                 t.sound.strikePointRandom = f.values.sound.strikePointRandom;
             });
    AddValue(*command, *o, "--coarseness-random", v.coarsenessRandom, "Random range added to Coarseness",
             [](const RenderOptions& f, SoundSettings& t) {
                 t.sound.coarsenessRandom = f.values.sound.coarsenessRandom;
             });
    AddValue(*command, *o, "--loop-interval", v.loopInterval, "Shortest time from hit to hit, seconds",
             [](const RenderOptions& f, SoundSettings& t) { t.sound.loopInterval = f.values.sound.loopInterval; });
    AddValue(*command, *o, "-n,--loops", v.loopCount, "Hits per voice (0 endless, bounded by --max-seconds)",
             [](const RenderOptions& f, SoundSettings& t) { t.sound.loopCount = f.values.sound.loopCount; })
        ->check(CLI::Range(0, 32767));
    AddValue(*command, *o, "--exciter-mask", o->exciterMask, "Files that may excite (bit i = file i)",
             [](const RenderOptions& f, SoundSettings& t) {
                 t.sound.exciterMask = MaskOption(f.exciterMask, "--exciter-mask");
             });
    AddValue(*command, *o, "--resonator-mask", o->resonatorMask, "Files that may resonate",
             [](const RenderOptions& f, SoundSettings& t) {
                 t.sound.resonatorMask = MaskOption(f.resonatorMask, "--resonator-mask");
             });
    AddValue(*command, *o, "--exciter-select", o->exciterSelect, "random or fixed",
             [](const RenderOptions& f, SoundSettings& t) {
                 t.sound.exciterSelectMode = SelectModeOption(f.exciterSelect, "--exciter-select");
             });
    AddValue(*command, *o, "--resonator-select", o->resonatorSelect, "random or fixed",
             [](const RenderOptions& f, SoundSettings& t) {
                 t.sound.resonatorSelectMode = SelectModeOption(f.resonatorSelect, "--resonator-select");
             });
    AddValue(*command, *o, "--exciter-index", v.exciterFixedIndex, "Exciter file in fixed mode",
             [](const RenderOptions& f, SoundSettings& t) {
                 t.sound.exciterFixedIndex = f.values.sound.exciterFixedIndex;
             });
    AddValue(*command, *o, "--resonator-index", v.resonatorFixedIndex, "Resonator file in fixed mode",
             [](const RenderOptions& f, SoundSettings& t) {
                 t.sound.resonatorFixedIndex = f.values.sound.resonatorFixedIndex;
             });
    AddValue(*command, *o, "-b,--buffer", v.bufferFrames, "Frames per buffer (multiple of 4, at most 4096)",
             [](const RenderOptions& f, SoundSettings& t) { t.sound.bufferFrames = f.values.sound.bufferFrames; })
        ->check(CLI::Range(4, 4096));
    AddValue(*command, *o, "--seed", v.seed, "Seed of the host's random integers",
             [](const RenderOptions& f, SoundSettings& t) { t.sound.seed = f.values.sound.seed; });
    AddValue(*command, *o, "--key", o->selectionKey, "Selection key the voices share",
             [](const RenderOptions& f, SoundSettings& t) { t.sound.selectionKey = uint32_t(f.selectionKey); })
        ->check(CLI::Range(int64_t(INT32_MIN), int64_t(UINT32_MAX)));
    AddValue(*command, *o, "--voices", o->values.voices, "Voices played one after another",
             [](const RenderOptions& f, SoundSettings& t) { t.voices = f.values.voices; })
        ->check(CLI::Range(1u, kMaxVoices));
    AddValue(*command, *o, "--gap", o->values.gapSeconds, "Silence between voices, seconds",
             [](const RenderOptions& f, SoundSettings& t) { t.gapSeconds = f.values.gapSeconds; })
        ->check(CLI::Range(0.0, kMaxGapSeconds));
    AddValue(*command, *o, "--max-seconds", v.maxSeconds, "Longest voice, seconds (bounds endless voices)",
             [](const RenderOptions& f, SoundSettings& t) { t.sound.maxSeconds = f.values.sound.maxSeconds; })
        ->check(CLI::Range(0.001, kMaxRenderSeconds));

    command->callback([o]() { Guarded(o->common, [&] { Run(*o); }); });
}

const bool registered = RegisterCommand("render", &AddRenderCommand);
}  // namespace
}  // namespace bonkel
