// The render pipeline that `render` and `demo` share.
#include "SoundRendering.h"

#include <cstdio>
#include <iostream>

#include "QO/SoundEngine/Plugins/QoBonkelWireFormat.h"
#include "QoMediaFiles.h"
#include "QoPluginLibrary.h"

namespace bonkel
{
namespace
{
std::string FileName(const std::vector<std::string>& files, int32_t index)
{
    if (index < 0)
        return "none";
    if (size_t(index) >= files.size())
        return "#" + std::to_string(index) + " (no such file)";
    return BaseName(files[size_t(index)]);
}

std::string Number(float v)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.7g", double(v));
    return text;
}
}  // namespace

void OpenPlugin(QoPluginSession& session, const std::string& path)
{
    const std::string where = path.empty() ? QoDefaultPluginPath() : path;
    if (!session.Open(where, kBonkelTypeCode, kBonkelCompanyId, kBonkelPluginId))
        Fail(session.Error());
}

LoadedSound LoadSound(const SoundSettings& settings)
{
    if (settings.files.empty())
        Fail("a sound needs at least one analysis file");
    LoadedSound loaded;
    loaded.settings = settings;
    loaded.sound = settings.sound;
    loaded.sound.files.clear();
    loaded.decoded.resize(settings.files.size());
    for (size_t i = 0; i < settings.files.size(); ++i)
    {
        QoHostSourceContext::Media media;
        std::string error;
        if (!QoMediaFiles::Read(settings.files[i], media, error))
            Fail(error);
        if (!Decode(media->data(), media->size(), loaded.decoded[i], error))
        {
            // The plug-in reads a file as delivered; a malformed one is never
            // handed to it.
            loaded.malformed.push_back(settings.files[i] + ": malformed analysis file: " + error);
            media = nullptr;
        }
        loaded.sound.files.push_back(std::move(media));
    }
    const std::string problem = QoSoundRenderer::Check(loaded.sound);
    if (!problem.empty())
        Fail(problem);
    return loaded;
}

QoRenderResult RenderSound(QoPluginSession& session, const LoadedSound& loaded, ProgressLine* progress)
{
    const SoundSettings& settings = loaded.settings;
    const QoSoundDescription& sound = loaded.sound;
    QoSoundRenderer renderer(*session.Plugin(), session.Process(), &session.Allocator());
    if (!loaded.malformed.empty())
    {
        for (const std::string& m : loaded.malformed)
            std::cerr << "bonkel: " << m << "\n";
        // Let the plug-in see the sound without the malformed files, and show
        // what it says about them.
        const QoRenderResult probe = renderer.Prepare(sound);
        for (const auto& message : probe.messages)
            std::cerr << "bonkel: the plug-in said: \"" << message.text << "\"\n";
        Fail(loaded.malformed.size() == 1 ? "malformed analysis file" : "malformed analysis files");
    }
    for (const std::string& note : SoundFileNotes(loaded.decoded, settings.files))
        Warn(note);

    if (progress)
        renderer.SetProgress([progress](uint64_t done, uint64_t expected) { progress->Update(done, expected); });
    const uint32_t gapFrames = uint32_t(settings.gapSeconds * QoSoundRenderer::kOutputRate + 0.5);
    QoRenderResult result = renderer.Render(sound, settings.voices, gapFrames);
    if (progress)
        progress->Finish();
    if (!result.ok)
        Fail(result.error);
    for (const auto& message : result.messages)
        Warn("the plug-in said: \"" + message.text + "\"");
    for (const QoVoiceInfo& voice : result.voices)
        if (voice.truncated)
            Warn("a voice was cut at " + Number(float(settings.sound.maxSeconds)) + " s (--max-seconds)");
    if (sound.loopCount == 0 && sound.files.size() < 2)
        Warn("an endless voice of one file shows the host no hit starts after its first; the hits listed are "
             "the first of each voice only");
    return result;
}

std::string Summary(const std::string& output, const QoRenderResult& result)
{
    const Levels levels = MeasureLevels(result.samples);
    char text[256];
    std::snprintf(text, sizeof(text), "%zu hit%s, %zu frames, %.3f s, peak %s dBFS, RMS %s dBFS", result.hits.size(),
                  result.hits.size() == 1 ? "" : "s", result.samples.size(),
                  double(result.samples.size()) / QoSoundRenderer::kOutputRate, FormatDb(levels.peakDb).c_str(),
                  FormatDb(levels.rmsDb).c_str());
    return output + ": " + text;
}

void WriteAndReport(const std::string& output, const QoRenderResult& result, SampleFormat format)
{
    const Levels levels = MeasureLevels(result.samples);
    if (levels.nonFinite != 0)
        Warn(std::to_string(levels.nonFinite) + " samples are not finite numbers");
    if (levels.peak > 1.0 && format != SampleFormat::Float && format != SampleFormat::Default)
        Warn("the sound peaks above full scale and is clipped in PCM output");
    std::string error;
    if (!WriteAudio(output, result.samples, int(QoSoundRenderer::kOutputRate), format, error))
        Fail(error);
    std::cout << Summary(output, result) << "\n";
}

void PrintHits(std::ostream& out, const QoRenderResult& result, const std::vector<std::string>& files)
{
    for (size_t h = 0, number = 0; h < result.hits.size(); ++h)
    {
        const QoHitInfo& hit = result.hits[h];
        number = (h > 0 && result.hits[h - 1].voice == hit.voice) ? number + 1 : 1;
        char at[64];
        std::snprintf(at, sizeof(at), "%.3f s", double(hit.startFrame) / QoSoundRenderer::kOutputRate);
        out << "voice " << hit.voice + 1 << " hit " << number << " at " << at << " (frame " << hit.startFrame
            << "): exciter " << FileName(files, hit.exciterFile) << ", resonator "
            << FileName(files, hit.resonatorFile) << "; Weight " << Number(hit.weight) << ", Force "
            << Number(hit.force) << ", StrikePoint " << Number(hit.strikePoint) << ", Coarseness "
            << Number(hit.coarseness) << "\n";
    }
}

std::vector<std::string> SoundFileNotes(const std::vector<BonkelFile>& files, const std::vector<std::string>& names)
{
    std::vector<std::string> notes;
    for (size_t i = 0; i < files.size(); ++i)
    {
        const BonkelFile& f = files[i];
        const std::string name = i < names.size() ? names[i] : "file " + std::to_string(i);
        if (i > 0 && (f.poles.size() != files[0].poles.size() || f.residues.size() != files[0].residues.size()))
            notes.push_back(name + " has " + std::to_string(f.poles.size()) + " poles and " +
                            std::to_string(f.residues.size()) + " residues, " + names[0] + " has " +
                            std::to_string(files[0].poles.size()) + " and " +
                            std::to_string(files[0].residues.size()) +
                            "; the files of one sound should share their body-filter size");
        if (i > 0 && f.sampleRate != files[0].sampleRate)
            notes.push_back(name + " is at " + Number(f.sampleRate) + " Hz, " + names[0] + " at " +
                            Number(files[0].sampleRate) + " Hz; the files of one sound should share their rate");
        if (f.poles.size() % 2 != 0)
            notes.push_back(name + " has an odd number of poles; the last one is never used");
        for (size_t k = 0; 2 * k + 1 < f.poles.size() && 2 * k + 1 < f.residues.size(); ++k)
            if (f.residues[2 * k].real() + f.residues[2 * k + 1].real() == 0.0f)
            {
                notes.push_back(name + ": the residues of section " + std::to_string(k) +
                                " have real parts that sum to 0; the plug-in cannot build that section and "
                                "refuses the file as resonator");
                break;
            }
        for (size_t j = 0; j < f.modes.size(); ++j)
        {
            const auto& b = f.modes[j].breakpoints;
            bool ordered = !b.empty();
            for (size_t k = 1; k < b.size() && ordered; ++k)
                ordered = b[k].time > b[k - 1].time;
            if (!ordered || b.back().time >= f.endTime)
            {
                notes.push_back(name + ": mode " + std::to_string(j) +
                                "'s envelope is not a rising series of breakpoint times before the end time");
                break;
            }
        }
    }
    return notes;
}
}  // namespace bonkel
