// `bonkel demo`: renders the built-in demo, a short sequence of hits on wood,
// glass and metal, and of cross-synthesized hits, into one file.
#include <iostream>
#include <memory>
#include <sys/stat.h>

#include "CommandRegistry.h"
#include "SoundRendering.h"

namespace bonkel
{
namespace
{
struct DemoOptions
{
    std::string output = "demo.wav";
    std::string media;
    std::string plugin;
    std::string format;
    CommonOptions common;
};

// The demo's analysis files, made at build time from examples/media/.
const char* const kDemoFiles[] = {"wood-1", "wood-2", "wood-3", "glass-1", "glass-2", "metal-1", "metal-2"};
constexpr uint64_t kWood = 0x07;   // files 0 to 2
constexpr uint64_t kGlass = 0x18;  // files 3 and 4
constexpr uint64_t kMetal = 0x60;  // files 5 and 6
constexpr double kSegmentGapSeconds = 0.15;

struct Segment
{
    const char* title;
    uint64_t files;          // which demo files the sound holds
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
    SoundSettings settings;
    QoSoundDescription& d = settings.sound;
    d.exciterMask = 0;
    d.resonatorMask = 0;
    for (size_t i = 0; i < sizeof(kDemoFiles) / sizeof(kDemoFiles[0]); ++i)
    {
        if (!((s.files >> i) & 1u))
            continue;
        const uint64_t bit = uint64_t(1) << settings.files.size();
        if ((s.exciterMask >> i) & 1u)
            d.exciterMask |= bit;
        if ((s.resonatorMask >> i) & 1u)
            d.resonatorMask |= bit;
        settings.files.push_back(folder + "/" + kDemoFiles[i] + ".bonk");
    }
    d.loopCount = s.loops;
    d.weight = s.weight;
    d.force = s.force;
    d.strikePoint = s.strikePoint;
    d.coarseness = s.coarseness;
    d.weightRandom = s.weightRandom;
    d.forceRandom = s.forceRandom;
    d.strikePointRandom = s.strikePointRandom;
    d.coarsenessRandom = s.coarsenessRandom;
    d.outputLevel = s.outputLevel;
    d.seed = s.seed;
    d.selectionKey = s.seed;
    return settings;
}

void Run(const DemoOptions& o)
{
    SampleFormat format = SampleFormat::Default;
    if (!o.format.empty() && !ParseSampleFormat(o.format, format))
        throw InputError("--format: expected float, 16 or 24, got \"" + o.format + "\"");
    std::string error;
    if (!CheckAudioPath(o.output, format, error))
        throw InputError(error);
    const std::string folder = o.media.empty() ? ExecutableDirectory() + "/../demo" : o.media;
    struct stat info;
    const std::string first = folder + "/" + kDemoFiles[0] + ".bonk";
    if (stat(first.c_str(), &info) != 0)
        throw InputError("the demo's analysis files are not in " + folder +
                         " (they are made by the build; or name their folder with --media)");

    std::vector<LoadedSound> sounds;
    for (const Segment& segment : kSegments)
        sounds.push_back(LoadSound(SegmentSettings(segment, folder)));
    QoPluginSession session;
    OpenPlugin(session, o.plugin);
    QoRenderResult all;
    const uint32_t gapFrames = uint32_t(kSegmentGapSeconds * QoSoundRenderer::kOutputRate);
    uint32_t segmentNumber = 0;
    for (const LoadedSound& sound : sounds)
    {
        const Segment& segment = kSegments[segmentNumber];
        const SoundSettings& settings = sound.settings;
        ProgressLine progress;
        QoRenderResult part = RenderSound(session, sound, &progress);
        if (!all.samples.empty())
            all.samples.insert(all.samples.end(), gapFrames, 0.0f);
        const uint64_t offset = all.samples.size();
        for (QoHitInfo& hit : part.hits)
        {
            hit.startFrame += offset;
            hit.voice = segmentNumber;
        }
        if (o.common.verbose)
        {
            std::cout << segment.title << ":\n";
            PrintHits(std::cout, part, settings.files);
        }
        all.samples.insert(all.samples.end(), part.samples.begin(), part.samples.end());
        all.hits.insert(all.hits.end(), part.hits.begin(), part.hits.end());
        ++segmentNumber;
    }
    all.ok = true;
    WriteAndReport(o.output, all, format);
}

void AddDemoCommand(CLI::App& app)
{
    CLI::App* command = app.add_subcommand("demo", "Render the built-in demo: wood, glass, metal and cross-synthesis");
    auto o = std::make_shared<DemoOptions>();
    command->add_option("-o,--output", o->output, "Output file, .wav or .flac (default demo.wav)");
    command->add_option("--media", o->media, "Folder of the demo's analysis files (default: ../demo beside bonkel)");
    command->add_option("--plugin", o->plugin, "Plug-in library (default: libQoBonkel.so next to bonkel)");
    command->add_option("--format", o->format, "Sample format: float (WAV default), 16 or 24");
    AddCommonOptions(*command, o->common);
    command->callback([o]() { Guarded(o->common, [&] { Run(*o); }); });
}

const bool registered = RegisterCommand("demo", &AddDemoCommand);
}  // namespace
}  // namespace bonkel
