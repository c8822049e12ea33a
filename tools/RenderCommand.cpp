// `bonkel render`: plays a sound through the plug-in into a WAV or FLAC file.
#include <cmath>
#include <functional>
#include <iostream>
#include <map>
#include <memory>

#include "CommandRegistry.h"
#include "ParameterNames.h"
#include "SoundRendering.h"
#include "ValueWarnings.h"

namespace bonkel
{
namespace
{
// The command line of one render; every value option overrides the sound
// file only when it was given.
struct RenderOptions
{
    // Empty when no sound file was named, which ReadSettings and SourceNames both test.
    std::string soundFile;
    // When not empty, replaces the sound file's list as a whole; the two are not joined.
    std::vector<std::string> files;
    std::string plugin;
    OutputOptions output;
    CommonOptions common;

    SoundSettings values;  // the option values, applied when given
    // Kept as typed. The overrides turn them into numbers in ReadSettings, so malformed text is
    // reported there and not by the parser.
    std::string exciterMask, resonatorMask, exciterSelect, resonatorSelect;
    // Wider than the key itself, so that both -1 and 4294967295 can be entered.
    int64_t selectionKey = 0;

    // Ties a parser option to the one setting it replaces. AddValue makes an entry for every
    // option it adds, given or not; which ones count is known only after parsing.
    struct Override
    {
        std::string key;  // the sound file's key of the value
        // Not owned: the parser's app owns its options and must outlive this pointer.
        CLI::Option* option;
        // Gets both objects as arguments instead of capturing them, and copies just its own value.
        std::function<void(const RenderOptions& from, SoundSettings& to)> apply;
    };
    std::vector<Override> overrides;
};

using Apply = std::function<void(const RenderOptions&, SoundSettings&)>;

// Adds the option and records its override in one step, so neither can be forgotten. The parser
// keeps a reference to value, which must therefore stay at its address until parsing ends. The
// option is returned so that callers can chain a check or a default text.
template <typename T>
CLI::Option* AddValue(CLI::App& command, RenderOptions& o, const std::string& key, const std::string& name, T& value,
                      const std::string& help, Apply apply)
{
    CLI::Option* option = command.add_option(name, value, help);
    o.overrides.push_back({key, option, apply});
    return option;
}

// A parameter of the plug-in: its key, option and help from the parameter table.
template <typename T>
CLI::Option* AddParameter(CLI::App& command, RenderOptions& o, int16_t id, T& value, Apply apply)
{
    const BonkelParamInfo& p = BonkelParam(id);
    return AddValue(command, o, ParameterKey(p), ParameterOption(p), value, ParameterHelp(p), std::move(apply));
}

// Runs only from an override, so the text of an option that was not given is never parsed. The
// name serves only the error message.
int16_t SelectModeOption(const std::string& text, const char* name)
{
    int16_t mode = 0;
    if (!ParseSelectMode(text, mode))
        throw UsageError(std::string(name) + ": expected random, fixed or a number, got \"" + text + "\"");
    return mode;
}

// Works like SelectModeOption; a UsageError leaves the settings unused, because ReadSettings does
// not return.
uint64_t MaskOption(const std::string& text, const char* name)
{
    uint64_t mask = 0;
    if (!ParseMask(text, mask))
        throw UsageError(std::string(name) + ": \"" + text + "\" is not a 64-bit mask (write 0x..., 0b... or digits)");
    return mask;
}

// The sound file, then the options given on top of it.
SoundSettings ReadSettings(const RenderOptions& o)
{
    // Built in layers, each replacing the one before: defaults, sound file, file list, single
    // options.
    SoundSettings settings;
    std::string error;
    if (!o.soundFile.empty() && !ReadSoundFile(o.soundFile, settings, error))
        throw InputError(error);
    if (!o.files.empty())
        settings.files = o.files;
    // Asks whether an option was given, not whether its value differs from the default: with a gap
    // of 2 in the sound file, --gap 0 gives 0, and no --gap keeps 2.
    for (const auto& override : o.overrides)
        if (override.option->count() > 0)
            override.apply(o, settings);
    // Checked only now, because either source may supply the list.
    if (settings.files.empty())
        throw UsageError("no analysis files: name them on the command line or in the sound file's \"files\"");
    // Needed besides the option's range check: a value from the sound file does not pass that
    // check, and NaN compares false against both bounds.
    if (!std::isfinite(settings.gapSeconds))
        throw UsageError("--gap: not a finite number");
    if (!std::isfinite(settings.sound.maxSeconds))
        throw UsageError("--max-seconds: not a finite number");
    return settings;
}

// Names a value by the option that set it, or by its key in the sound file.
ValueSource SourceNames(const RenderOptions& o)
{
    // From sound-file key to option name, for the given options only.
    std::map<std::string, std::string> given;
    for (const auto& override : o.overrides)
        if (override.option->count() > 0)
            given[override.key] = override.option->get_name();
    // Copied, like the map, so that the returned function does not depend on the options object.
    const std::string soundFile = o.soundFile;
    // With --gap given, "gap" is named --gap; otherwise it is named as "gap" in the sound file, or
    // by the bare key when there is no sound file.
    return [given, soundFile](const std::string& key) {
        const auto it = given.find(key);
        if (it != given.end())
            return it->second;
        return soundFile.empty() ? key : "\"" + key + "\" in " + soundFile;
    };
}

void Run(const RenderOptions& o)
{
    const SoundSettings settings = ReadSettings(o);
    WarnAboutValues(settings.sound, settings.files.size(), SourceNames(o));
    AudioStream stream;
    // Comes after ReadSettings, so that unusable settings throw before the output is opened.
    OpenOutput(stream, o.output);
    const LoadedSound loaded = LoadSound(settings);
    QoPluginSession session;
    OpenPlugin(session, o.plugin);
    CheckLoadedSound(session, loaded);
    if (o.common.verbose)
        Report() << PluginValues(settings.sound) << "\n";
    ProgressLine progress;
    StreamPlacement placement;
    // Hit lines go to the report stream only when verbose; otherwise the placement keeps its
    // default.
    if (o.common.verbose)
        placement.hitLines = &Report();
    // The whole sound is streamed first, since its hit count is an argument of FinishOutput.
    FinishOutput(stream, StreamSound(session, loaded, stream, &progress, placement).hits);
}

void AddSoundValues(CLI::App& command, RenderOptions& o)
{
    // A reference into the shared options, not a copy: the parser writes through it after this
    // function has returned.
    QoSoundDescription& v = o.values.sound;
    // The plug-in's float parameters, all from the table: the values, then
    // their random ranges.
    for (const bool ranges : {false, true})
        for (const BonkelParamInfo& row : kBonkelParams)
            if (row.type == BonkelParamType::Float32 && IsRandomRange(row) == ranges)
            {
                // Captured by value below, because the lambda runs long after the loop has ended.
                const int16_t id = row.id;
                // The field bound here and the field the lambda copies must be the same one; both
                // are found by this id.
                AddParameter(command, o, id, v.Value(id), [id](const RenderOptions& f, SoundSettings& t) {
                    t.sound.Value(id) = f.values.sound.Value(id);
                });
            }
    // The range is enforced while parsing, so a negative count never reaches Run.
    AddValue(command, o, "loopCount", "-n,--loops", v.loopCount, "Hits per voice (0 endless, bounded by --max-seconds)",
             [](const RenderOptions& f, SoundSettings& t) { t.sound.loopCount = f.values.sound.loopCount; })
        ->check(CLI::Range(0, 32767));
}

// Masks and select modes are read as text and converted when applied; the fixed indices are bound
// directly to their numbers.
void AddSelection(CLI::App& command, RenderOptions& o)
{
    QoSoundDescription& v = o.values.sound;
    // The default text is for the help only. The bound string stays empty, and without the option
    // its override is skipped, so the sound file's mask stands.
    AddParameter(command, o, kParamExciterFileMask, o.exciterMask,
                 [](const RenderOptions& f, SoundSettings& t) {
                     // The option's real name comes from the parameter table; this literal only
                     // feeds the error message and must be kept in step with it.
                     t.sound.exciterMask = MaskOption(f.exciterMask, "--exciter-mask");
                 })
        ->default_str("0x7fffffffffffffff");
    AddParameter(command, o, kParamResonatorFileMask, o.resonatorMask,
                 [](const RenderOptions& f, SoundSettings& t) {
                     t.sound.resonatorMask = MaskOption(f.resonatorMask, "--resonator-mask");
                 })
        ->default_str("0x7fffffffffffffff");
    // Takes a word or a number, hence the string.
    AddParameter(command, o, kParamExciterSelectMode, o.exciterSelect,
                 [](const RenderOptions& f, SoundSettings& t) {
                     t.sound.exciterSelectMode = SelectModeOption(f.exciterSelect, "--exciter-select");
                 })
        ->default_str("random");
    AddParameter(command, o, kParamResonatorSelectMode, o.resonatorSelect,
                 [](const RenderOptions& f, SoundSettings& t) {
                     t.sound.resonatorSelectMode = SelectModeOption(f.resonatorSelect, "--resonator-select");
                 })
        ->default_str("random");
    AddParameter(command, o, kParamExciterFixedIndex, v.exciterFixedIndex,
                 [](const RenderOptions& f, SoundSettings& t) {
                     t.sound.exciterFixedIndex = f.values.sound.exciterFixedIndex;
                 });
    AddParameter(command, o, kParamResonatorFixedIndex, v.resonatorFixedIndex,
                 [](const RenderOptions& f, SoundSettings& t) {
                     t.sound.resonatorFixedIndex = f.values.sound.resonatorFixedIndex;
                 });
}

// Adds the settings of the host rather than of the plug-in, so keys, names and help are written
// out here instead of coming from the parameter table.
void AddHostValues(CLI::App& command, RenderOptions& o)
{
    QoSoundDescription& v = o.values.sound;
    AddValue(command, o, "bufferFrames", "-b,--buffer", v.bufferFrames, "Frames per buffer (multiple of 4, at most 4096)",
             [](const RenderOptions& f, SoundSettings& t) { t.sound.bufferFrames = f.values.sound.bufferFrames; })
        ->check(CLI::Range(4, 4096));
    AddValue(command, o, "seed", "--seed", v.seed, "Seed of the host's random integers",
             [](const RenderOptions& f, SoundSettings& t) { t.sound.seed = f.values.sound.seed; });
    // The cast wraps negative keys to the same 32 bits: -1 becomes 4294967295. The check admits
    // exactly the signed and unsigned 32-bit ranges, so no bits are lost.
    AddValue(command, o, "selectionKey", "--key", o.selectionKey, "Selection key the voices share",
             [](const RenderOptions& f, SoundSettings& t) { t.sound.selectionKey = uint32_t(f.selectionKey); })
        ->check(CLI::Range(int64_t(INT32_MIN), int64_t(UINT32_MAX)));
    // Starts at 1, so a render without voices is refused while parsing.
    AddValue(command, o, "voices", "--voices", o.values.voices, "Voices played one after another",
             [](const RenderOptions& f, SoundSettings& t) { t.voices = f.values.voices; })
        ->check(CLI::Range(1u, kMaxVoices));
    AddValue(command, o, "gap", "--gap", o.values.gapSeconds, "Silence between voices, seconds",
             [](const RenderOptions& f, SoundSettings& t) { t.gapSeconds = f.values.gapSeconds; })
        ->check(CLI::Range(0.0, kMaxGapSeconds));
    // The lower bound is above zero because this limit is what ends an endless voice.
    AddValue(command, o, "maxSeconds", "--max-seconds", v.maxSeconds, "Longest voice, seconds (bounds endless voices)",
             [](const RenderOptions& f, SoundSettings& t) { t.sound.maxSeconds = f.values.sound.maxSeconds; })
        ->check(CLI::Range(0.001, kMaxRenderSeconds));
}

void AddRenderCommand(CLI::App& app)
{
    CLI::App* command = app.add_subcommand("render", "Render a sound through the plug-in into a WAV or FLAC file");
    // On the heap because the bound references must stay valid until the callback has run.
    auto o = std::make_shared<RenderOptions>();
    // Not marked as required, since the sound file may name the files; ReadSettings refuses the
    // case where neither does.
    command->add_option("files", o->files, "Analysis files (override the sound file's list)");
    command->add_option("-s,--sound", o->soundFile, "JSON sound file (see docs/FORMATS.md)");
    AddOutputOptions(*command, o->output);
    // The default is a text for the help; without the option the field stays empty and OpenPlugin
    // receives it so.
    command->add_option("--plugin", o->plugin, "Plug-in library")->default_str("libQoBonkel.so next to bonkel");
    AddCommonOptions(*command, o->common);
    AddSoundValues(*command, *o);
    AddSelection(*command, *o);
    AddHostValues(*command, *o);
    command->callback([o]() { Guarded(o->common, [&] { Run(*o); }); });
}

// Registers the command before main runs, under the same name as its subcommand.
const bool registered = RegisterCommand("render", &AddRenderCommand);
}  // namespace
}  // namespace bonkel
