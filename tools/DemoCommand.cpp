// `bonkel demo`: renders the built-in demo, a short sequence of hits on wood,
// glass and metal, and of cross-synthesized hits, into one file.
#include <iostream>
#include <memory>
#include <sys/stat.h>

#include "CommandRegistry.h"
#include "DemoMedia.h"
#include "SoundRendering.h"

namespace bonkel
{
namespace
{
// Renders a fixed table of segments one after another into a single output stream, with a short
// silence between them. Each table row becomes a sound description over its own subset of the demo
// files, with the row's masks renumbered to fit. Run loads every sound before it opens the
// plug-in, then streams them in table order while keeping a running frame position, and finishes
// the output last.
struct DemoOptions
{
    OutputOptions output;
    std::string media;
    std::string plugin;
    CommonOptions common;
};

// The demo's analysis files, made at build time from examples/media/.
const char* const kDemoFiles[] = {"wood-1", "wood-2", "wood-3", "glass-1", "glass-2", "metal-1", "metal-2"};
// Bit i of these masks stands for entry i of kDemoFiles, so the list and the masks have to change
// together.
constexpr uint64_t kWood = 0x07;   // files 0 to 2
constexpr uint64_t kGlass = 0x18;  // files 3 and 4
constexpr uint64_t kMetal = 0x60;  // files 5 and 6
constexpr double kSegmentGapSeconds = 0.15;

// The rows of kSegments fill this by position. Most fields are floats, so swapping two of them
// would still compile and silently exchange their values.
struct Segment
{
    const char* title;
    uint64_t files;          // which demo files the sound holds
    // A bit for a file that is not in files has no effect.
    uint64_t exciterMask;    // over the whole list, narrowed to the sound's files
    uint64_t resonatorMask;
    int16_t loops;
    float weight, force, strikePoint, coarseness;
    float weightRandom, forceRandom, strikePointRandom, coarsenessRandom;
    float outputLevel;
    uint32_t seed;
};

// Four sounds: each material on its own, then wood and glass exciters struck
// through metal and glass resonators.
const Segment kSegments[] = {
    {"wood", kWood, kWood, kWood, 4, 1.0f, 0.7f, 0.2f, 0.0f, 0.3f, 0.3f, 0.4f, 0.0f, -3.0f, 1},
    {"glass", kGlass, kGlass, kGlass, 3, 0.8f, 0.8f, 0.1f, 0.0f, 0.2f, 0.2f, 0.3f, 0.0f, -6.0f, 2},
    {"metal", kMetal, kMetal, kMetal, 2, 1.1f, 0.9f, 0.3f, 0.1f, 0.3f, 0.1f, 0.4f, 0.3f, -6.0f, 3},
    {"cross", kWood | kGlass | kMetal, kWood | kGlass, kMetal | kGlass, 4, 1.0f, 0.8f, 0.2f, 0.0f, 0.4f, 0.2f,
     0.5f, 0.2f, -6.0f, 4},
};

// The sound of one segment: its files in demo order, the masks renumbered.
SoundSettings SegmentSettings(const Segment& s, const std::string& folder)
{
    // Glass, 0x18, shows the renumbering: demo files 3 and 4 become files 0 and 1 of the sound,
    // and both masks become 0x3. The cross segment holds all seven files, so its masks stay as
    // they are, 0x1F for exciters and 0x78 for resonators.
    SoundSettings settings;
    QoSoundDescription& d = settings.sound;
    // Cleared first, since the loop only adds bits.
    d.exciterMask = 0;
    d.resonatorMask = 0;
    for (size_t i = 0; i < sizeof(kDemoFiles) / sizeof(kDemoFiles[0]); ++i)
    {
        if (!((s.files >> i) & 1u))
            continue;
        // The current size is the index this file is about to get, so the bit must be taken before
        // the push_back.
        const uint64_t bit = uint64_t(1) << settings.files.size();
        if ((s.exciterMask >> i) & 1u)
            d.exciterMask |= bit;
        if ((s.resonatorMask >> i) & 1u)
            d.resonatorMask |= bit;
        settings.files.push_back(folder + "/" + kDemoFiles[i] + ".bonk");
    }
    d.loopCount = s.loops;
    d.Value(kParamWeight) = s.weight;
    d.Value(kParamForce) = s.force;
    d.Value(kParamStrikePoint) = s.strikePoint;
    d.Value(kParamCoarseness) = s.coarseness;
    d.Value(kParamWeightRandom) = s.weightRandom;
    d.Value(kParamForceRandom) = s.forceRandom;
    d.Value(kParamStrikePointRandom) = s.strikePointRandom;
    d.Value(kParamCoarsenessRandom) = s.coarsenessRandom;
    d.Value(kParamOutputLevel) = s.outputLevel;
    // Fixed by the table, so each run of the demo asks for the same random choices.
    d.seed = s.seed;
    d.selectionKey = s.seed;
    return settings;
}

// Tests for the first demo file only, as a sign that the folder is the right one. An empty name
// means that no folder was found, and the message then gives the place beside the program where it
// was expected.
std::string DemoFolder(const DemoOptions& o)
{
    const std::string folder = o.media.empty() ? DemoMediaFolder() : o.media;
    struct stat info;
    const std::string first = folder + "/" + kDemoFiles[0] + ".bonk";
    if (folder.empty() || stat(first.c_str(), &info) != 0)
        throw InputError("the demo's analysis files are not in " +
                         (folder.empty() ? ExecutableDirectory() + "/../demo" : folder) +
                         " (they are made by the build; or name their folder with --media)");
    return folder;
}

void Run(const DemoOptions& o)
{
    AudioStream stream;
    // Opened before anything is loaded or rendered, so an output problem shows up at once.
    OpenOutput(stream, o.output);
    const std::string folder = DemoFolder(o);
    std::vector<LoadedSound> sounds;
    // All sounds are loaded before the first is played, so a missing file is noticed before any
    // audio is streamed.
    for (const Segment& segment : kSegments)
        sounds.push_back(LoadSound(SegmentSettings(segment, folder)));
    QoPluginSession session;
    OpenPlugin(session, o.plugin);
    const uint64_t gapFrames = uint64_t(kSegmentGapSeconds * QoSoundRenderer::kOutputRate);
    uint64_t hits = 0;
    // Position in the output, gaps included, which tells each segment where it starts.
    uint64_t frames = 0;
    for (size_t s = 0; s < sounds.size(); ++s)
    {
        CheckLoadedSound(session, sounds[s]);
        // The gap comes before each segment except the first, so the output neither begins nor
        // ends with one.
        if (s > 0)
        {
            StreamSilence(stream, gapFrames);
            frames += gapFrames;
        }
        StreamPlacement placement;
        // After a first sound of 96000 frames and a gap of 7200, the second starts at 103200. The
        // gap must already be counted here.
        placement.frameOffset = frames;
        placement.voiceOffset = uint32_t(s);
        if (o.common.verbose)
        {
            Report() << kSegments[s].title << ": " << PluginValues(sounds[s].sound) << "\n";
            // Set only under --verbose; otherwise the placement keeps its default.
            placement.hitLines = &Report();
        }
        ProgressLine progress;
        const StreamedSound played = StreamSound(session, sounds[s], stream, &progress, placement);
        hits += played.hits;
        frames += played.frames;
    }
    // Reached only when all segments have played, since an error on the way leaves by exception.
    FinishOutput(stream, hits);
}

void AddDemoCommand(CLI::App& app)
{
    CLI::App* command = app.add_subcommand("demo", "Render the built-in demo: wood, glass, metal and cross-synthesis");
    // Shared with the callback, because parsing fills these fields after this function has
    // returned.
    auto o = std::make_shared<DemoOptions>();
    AddOutputOptions(*command, o->output, "demo.wav");
    command->add_option("--media", o->media, "Folder of the demo's analysis files")
        ->default_str("../demo beside bonkel");
    command->add_option("--plugin", o->plugin, "Plug-in library")->default_str("libQoBonkel.so next to bonkel");
    AddCommonOptions(*command, o->common);
    command->callback([o]() { Guarded(o->common, [&] { Run(*o); }); });
}

// Its initialiser registers the command before main begins.
const bool registered = RegisterCommand("demo", &AddDemoCommand);
}  // namespace
}  // namespace bonkel
