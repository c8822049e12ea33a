// `bonkel scene`: mixes a timeline of hits, voices overlapping, into one file.
#include <cmath>
#include <iostream>
#include <map>
#include <memory>

#include "CommandRegistry.h"
#include "DemoMedia.h"
#include "QoMediaFiles.h"
#include "QoSceneRenderer.h"
#include "SceneFile.h"
#include "SoundRendering.h"
#include "ValueWarnings.h"

namespace bonkel
{
namespace
{
// Mixes a JSON scene of timed hits into one audio file. Run reads the scene, warns about its
// values, opens the output, loads the analysis files and lets MixScene stream the mix before
// FinishOutput ends it. One index ties the steps together: scene event i becomes mixer event i,
// and the voices and messages the mixer reports are matched to the scene by that index. Loading
// must therefore keep the order and number of the events.
struct SceneOptions
{
    std::string sceneFile;
    std::string media;
    std::string plugin;
    OutputOptions output;
    CommonOptions common;
};

// Every value an event's voice will not use as given, named by event and key.
void WarnAboutScene(const SceneSettings& scene, uint32_t channels)
{
    // Collected over the whole scene, so that many panned events give one warning about mono
    // output.
    bool panned = false;
    for (const SceneEventSettings& event : scene.events)
    {
        WarnAboutValues(event.settings.sound, event.settings.files.size(),
                        [&](const std::string& key) { return SceneKeySource(scene, event, key); });
        panned = panned || event.pan != 0.0;
    }
    if (panned && channels == 1)
        Warn(scene.path + ": events are panned, but the output is mono (pan needs --channels 2 or \"channels\": 2)");
}

// The events as the mixer takes them, each file read and checked once
// however many events use it.
std::vector<QoSceneEvent> LoadEvents(const SceneSettings& scene, const std::string& folder)
{
    std::map<std::string, QoHostSourceContext::Media> media;
    std::vector<QoSceneEvent> events;
    for (const SceneEventSettings& e : scene.events)
    {
        QoSceneEvent event;
        // Seconds become the nearest frame: at 48000 Hz, 0.5 s is frame 24000. Truncating instead
        // could start an event one frame early when the product falls just under a whole number.
        event.startFrame = uint64_t(std::llround(e.time * QoSoundRenderer::kOutputRate));
        // Decibels become a linear factor: 0 dB gives 1, -6 dB about 0.501.
        event.gain = float(std::pow(10.0, e.gainDb / 20.0));
        event.pan = float(e.pan);
        event.sound = e.settings.sound;
        // Refilled below in the order of the settings' files, because a hit names its files by
        // their index in that list.
        event.sound.files.clear();
        for (const std::string& path : e.settings.files)
        {
            // The key is the path as spelled, so two spellings of one file are read separately.
            auto it = media.find(path);
            if (it == media.end())
            {
                QoHostSourceContext::Media m;
                std::string error;
                BonkelFile decoded;
                if (!QoMediaFiles::Read(path, m, error))
                    throw InputError(scene.path + ": " + e.where + ": " + error + " (" + MediaSearchHint(folder) +
                                     "; name their folder with --media)");
                // Tested before Decode, so that a recording given by mistake gets its own hint
                // instead of the malformed file error.
                const std::string recording = RecordingFormat(m->data(), m->size());
                if (!recording.empty())
                    throw InputError(scene.path + ": " + e.where + ": " + RecordingHint(path, recording));
                // Decoding serves only as a check here; the event receives the file's bytes, not
                // the decoded form.
                if (!Decode(m->data(), m->size(), decoded, error))
                    throw InputError(scene.path + ": " + e.where + ": " + path + ": malformed analysis file: " + error);
                // Reached only after all the checks above, so media found in the map needs no
                // second check.
                it = media.emplace(path, m).first;
            }
            event.sound.files.push_back(it->second);
        }
        const std::string problem = QoSoundRenderer::Check(event.sound);
        if (!problem.empty())
            throw InputError(scene.path + ": " + e.where + ": " + problem);
        events.push_back(std::move(event));
    }
    return events;
}

// Mixes the events into the stream; returns the hits played.
uint64_t MixScene(QoPluginSession& session, const SceneSettings& scene, const std::vector<QoSceneEvent>& events,
                  AudioStream& stream)
{
    QoSceneRenderer mixer(*session.Plugin(), session.Process(), &session.Allocator());
    ProgressLine progress;
    mixer.SetProgress([&progress](uint64_t done, uint64_t expected) { progress.Update(done, expected); });
    std::ostream* lines = Settings().verbose ? &Report() : nullptr;
    // Voices overlap, so hits of different voices can come interleaved; each voice needs its own
    // counter. The increment comes before printing, which makes the first hit number 1.
    std::vector<uint32_t> hitNumbers(events.size(), 0);
    const QoSceneResult result = mixer.Render(
        events, stream.Target().channels, [&stream](const float* s, size_t n) { return stream.Write(s, n); },
        [&](const QoHitInfo& hit) {
            if (lines)
                PrintHit(*lines, hit, ++hitNumbers[hit.voice], scene.events[hit.voice].settings.files);
        });
    progress.Finish();
    // A failed write also ends the render, so the stream's own error, when there is one, is shown
    // as the cause.
    if (!result.ok)
        Fail(stream.Error().empty() ? scene.path + ": " + result.error : stream.Error());
    for (const QoSceneMessage& m : result.messages)
        Warn(scene.path + ": " + scene.events[m.event].where + ": the plug-in said: \"" + m.text + "\"");
    // A loopCount of 0 is an endless voice, which is expected to end at maxSeconds, so its cut is
    // not reported.
    for (size_t i = 0; i < result.voices.size(); ++i)
        if (result.voices[i].truncated && events[i].sound.loopCount != 0)
            Warn(scene.path + ": " + scene.events[i].where + ": the voice was cut at its maxSeconds");
    return result.hitCount;
}

void Run(SceneOptions& o)
{
    SceneSettings scene;
    std::string error;
    if (!ReadSceneFile(o.sceneFile, o.media, scene, error))
        throw InputError(error);
    // An explicit --channels wins over the scene. This must come before the pan warning and
    // OpenOutput, which both read the final channel count.
    if (o.output.channelsOption->count() == 0)
        o.output.channels = scene.channels;
    WarnAboutScene(scene, o.output.channels);
    AudioStream stream;
    OpenOutput(stream, o.output);
    // The folder given here only words the hint for a file that cannot be read; ReadSceneFile has
    // already been given the media option.
    const std::vector<QoSceneEvent> events = LoadEvents(scene, o.media.empty() ? DirectoryOf(o.sceneFile) : o.media);
    QoPluginSession session;
    OpenPlugin(session, o.plugin);
    FinishOutput(stream, MixScene(session, scene, events, stream));
}

void AddSceneCommand(CLI::App& app)
{
    CLI::App* command =
        app.add_subcommand("scene", "Mix a timeline of hits (a JSON scene) into a WAV or FLAC file; voices overlap");
    // The options bind to fields of this object and the callback runs after this function has
    // returned; the callback's copy of the pointer keeps the fields alive until then.
    auto o = std::make_shared<SceneOptions>();
    command->add_option("scene", o->sceneFile, "JSON scene file (see docs/FORMATS.md)")->required();
    AddOutputOptions(*command, o->output);
    // Set after AddOutputOptions, which creates the option; the help then shows where the scene
    // takes its default from.
    o->output.channelsOption->default_str("the scene's \"channels\", else 1");
    command->add_option("--media", o->media, "Folder that relative analysis file names are taken from")
        ->default_str("the scene file's folder, then the demo's files");
    command->add_option("--plugin", o->plugin, "Plug-in library")->default_str("libQoBonkel.so next to bonkel");
    AddCommonOptions(*command, o->common);
    command->callback([o]() { Guarded(o->common, [&] { Run(*o); }); });
}

// Initialising this constant registers the command during static initialisation, so no other code
// here calls AddSceneCommand.
const bool registered = RegisterCommand("scene", &AddSceneCommand);
}  // namespace
}  // namespace bonkel
