// The render pipeline that `render`, `demo` and `scene` share.
#include "SoundRendering.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>

#include "QO/SoundEngine/Plugins/QoBonkelWireFormat.h"
#include "ParameterNames.h"
#include "QoMediaFiles.h"
#include "QoPluginLibrary.h"
#include "ValueWarnings.h"

namespace bonkel
{
namespace
{
// Carries a sound from its settings to a finished output file and words the reports on the way.
// LoadSound reads and decodes the files, CheckLoadedSound stops on malformed ones, StreamSound
// plays the voices into an AudioStream that OpenOutput has opened, and FinishOutput checks the
// levels, commits the file and prints the summary. File indexes stay the same throughout: media,
// decoded files and paths are parallel lists, and hits refer to them by index. Problems that end
// the command go through Fail or an exception, the others through Warn.
std::string FileName(const std::vector<std::string>& files, int32_t index)
{
    // A negative index means that the hit has no file in this role.
    if (index < 0)
        return "none";
    if (size_t(index) >= files.size())
        return "#" + std::to_string(index) + " (no such file)";
    return BaseName(files[size_t(index)]);
}

std::string Number(float v)
{
    return ShortFloat(v);
}
}  // namespace

void OpenPlugin(QoPluginSession& session, const std::string& path)
{
    const std::string where = path.empty() ? QoDefaultPluginPath() : path;
    if (!session.Open(where, kBonkelTypeCode, kBonkelCompanyId, kBonkelPluginId))
        Fail(session.Error());
}

// Builds parallel lists in one pass over the paths: slot i of the media and of the decoded files
// belongs to path i, even when that file is malformed.
LoadedSound LoadSound(const SoundSettings& settings)
{
    if (settings.files.empty())
        Fail("a sound needs at least one analysis file");
    LoadedSound loaded;
    loaded.settings = settings;
    loaded.sound = settings.sound;
    loaded.sound.files.clear();
    // Sized up front, so that each file is decoded into its own slot.
    loaded.decoded.resize(settings.files.size());
    for (size_t i = 0; i < settings.files.size(); ++i)
    {
        QoHostSourceContext::Media media;
        std::string error;
        if (!QoMediaFiles::Read(settings.files[i], media, error))
            Fail(error);
        // A recording fails the command at once with its hint, while a malformed analysis file is
        // only noted and the loop goes on.
        const std::string recording = RecordingFormat(media->data(), media->size());
        if (!recording.empty())
            Fail(RecordingHint(settings.files[i], recording));
        if (!Decode(media->data(), media->size(), loaded.decoded[i], error))
        {
            // The plug-in reads a file as delivered; a malformed one is never
            // handed to it.
            loaded.malformed.push_back(settings.files[i] + ": malformed analysis file: " + error);
            // The null media is still appended below, which keeps the indexes of the later files
            // unchanged. With file 1 of 3 malformed, file 2 stays at index 2.
            media = nullptr;
        }
        loaded.sound.files.push_back(std::move(media));
    }
    // Runs with null media in the slots of malformed files, so a problem found here is reported
    // before CheckLoadedSound lists those files.
    const std::string problem = QoSoundRenderer::Check(loaded.sound);
    if (!problem.empty())
        Fail(problem);
    return loaded;
}

// Has two exits: any malformed file leads to Fail, and only a sound whose files all decoded
// reaches the notes, which compare the decoded contents.
void CheckLoadedSound(QoPluginSession& session, const LoadedSound& loaded)
{
    if (!loaded.malformed.empty())
    {
        // Every malformed file is listed before the command fails, so the user can mend them all
        // at once.
        for (const std::string& m : loaded.malformed)
            std::cerr << "bonkel: " << m << "\n";
        // Let the plug-in see the sound without the malformed files, and show
        // what it says about them.
        QoSoundRenderer renderer(*session.Plugin(), session.Process(), &session.Allocator());
        // Only the messages of this result are used; the command fails below whatever the plug-in
        // answers.
        const QoRenderResult probe = renderer.Prepare(loaded.sound);
        for (const auto& message : probe.messages)
            std::cerr << "bonkel: the plug-in said: \"" << message.text << "\"\n";
        Fail(loaded.malformed.size() == 1 ? "malformed analysis file" : "malformed analysis files");
    }
    for (const std::string& note : SoundFileNotes(loaded.decoded, loaded.settings.files))
        Warn(note);
}

// The options write into the fields of `o` during parsing, so `o` must stay at its address until
// the command has run. The pointers kept in it later tell a given option from a default.
void AddOutputOptions(CLI::App& command, OutputOptions& o, const char* defaultPath)
{
    CLI::Option* output = command.add_option("-o,--output", o.path, "Output file, .wav or .flac; - writes WAV to "
                                                                    "standard output");
    if (defaultPath == nullptr)
        output->required();
    else
        o.path = defaultPath;
    command.add_option("--format", o.format, "Sample format: float (WAV default), 16 or 24 (FLAC default 24)")
        ->default_str("float for WAV, 24 for FLAC");
    command.add_option("--rate", o.rate, "Output rate in Hz, resampled from 48000 Hz")
        ->check(CLI::Range(AudioStream::kMinRate, AudioStream::kMaxRate));
    o.channelsOption =
        command.add_option("--channels", o.channels, "Output channels, 1 or 2")->check(CLI::Range(1u, 2u));
    // Normalizing is switched on by the option's presence, not by its value: the field already
    // holds -1, which a user may also give.
    o.normalizeOption = command.add_option("--normalize", o.normalizeDb,
                                           "Scale the sound so that its peak lands on this level, dBFS")
                            ->check(CLI::Range(-96.0, 0.0))
                            ->default_str("off");
    command.add_flag("--limit", o.limit, "Keep peaks under -0.1 dBFS with a 1 ms look-ahead limiter");
}

// Goes from the cheapest check to the one with effects: the format text, the whole target, then
// the redirected report and the opening of the stream.
void OpenOutput(AudioStream& stream, const OutputOptions& o)
{
    OutputTarget target;
    target.path = o.path;
    // An empty text leaves the target's format at its own default.
    if (!o.format.empty() && !ParseSampleFormat(o.format, target.format))
        throw UsageError("--format: expected float, 16 or 24, got \"" + o.format + "\"");
    target.rate = o.rate;
    target.channels = o.channels;
    // The pointer is null for options that were not set up by AddOutputOptions; the sound is then
    // not normalized.
    target.normalize = o.normalizeOption != nullptr && o.normalizeOption->count() > 0;
    target.normalizeDb = o.normalizeDb;
    target.limit = o.limit;
    // Standard output carries WAV, so the unset format becomes WAV's default, float.
    if (target.path == "-" && target.format == SampleFormat::Default)
        target.format = SampleFormat::Float;
    const std::string problem = AudioStream::Check(target);
    if (!problem.empty())
        throw InputError(problem);
    // Must come before any report is printed: text on standard output would mix with the audio
    // bytes.
    if (target.path == "-")
        ReportToStandardError();
    if (!stream.Open(target))
        throw InputError(stream.Error());
}

// Writes blocks of at most 4096 frames from one zeroed buffer, so long gaps need no more memory
// than short ones. 10000 frames go out as 4096, 4096 and 1808; 0 frames write nothing.
void StreamSilence(AudioStream& stream, uint64_t frames)
{
    const uint32_t channels = stream.Target().channels;
    const std::vector<float> zeros(size_t(4096) * channels, 0.0f);
    while (frames > 0)
    {
        // The minimum is taken in 64 bits before the cast, so a large frame count is not cut short
        // on the way.
        const size_t n = size_t(std::min<uint64_t>(frames, 4096));
        if (!stream.Write(zeros.data(), n))
            Fail(stream.Error());
        frames -= n;
    }
}

// Hands the renderer two callbacks, one that widens and writes the samples and one that counts and
// lists the hits. Both use local state by reference, so the hit count is complete only when Stream
// has returned.
StreamedSound StreamSound(QoPluginSession& session, const LoadedSound& loaded, AudioStream& stream,
                     ProgressLine* progress, const StreamPlacement& placement)
{
    const SoundSettings& settings = loaded.settings;
    const QoSoundDescription& sound = loaded.sound;
    QoSoundRenderer renderer(*session.Plugin(), session.Process(), &session.Allocator());
    if (progress)
        renderer.SetProgress([progress](uint64_t done, uint64_t expected) { progress->Update(done, expected); });
    const uint32_t channels = stream.Target().channels;
    std::vector<float> wide;
    // The renderer delivers mono. For more channels each sample is repeated within its frame, so
    // samples a, b become a, a, b, b in stereo. Write takes a count of frames, hence n in both
    // cases. The buffer is kept between calls to reuse its memory.
    auto samples = [&](const float* s, size_t n) {
        if (channels == 1)
            return stream.Write(s, n);
        wide.resize(n * channels);
        for (size_t i = 0; i < n; ++i)
            for (uint32_t c = 0; c < channels; ++c)
                wide[i * channels + c] = s[i];
        return stream.Write(wide.data(), n);
    };
    uint64_t hits = 0;
    // Starts at a value that no real voice is expected to have, so the first hit begins a new
    // count.
    uint32_t lastVoice = UINT32_MAX;
    uint32_t number = 0;
    auto hit = [&](const QoHitInfo& h) {
        ++hits;
        // Numbers the hits within a voice and starts again when the voice changes: voices 0, 0, 1
        // give numbers 1, 2, 1. This relies on the hits of one voice arriving together, unlike in
        // a scene, where voices overlap.
        number = h.voice == lastVoice ? number + 1 : 1;
        lastVoice = h.voice;
        if (placement.hitLines)
        {
            // The offsets go into a copy and only affect the printed line; the counting above
            // works on the renderer's own voice numbers.
            QoHitInfo placed = h;
            placed.voice += placement.voiceOffset;
            placed.startFrame += placement.frameOffset;
            PrintHit(*placement.hitLines, placed, number, settings.files);
        }
    };
    // Adding 0.5 before the cast rounds to the nearest frame: 0.25 s at 48000 Hz is 12000 frames.
    // The largest gap a user may give, 60 s, is 2880000 frames and fits 32 bits.
    const uint32_t gapFrames = uint32_t(settings.gapSeconds * QoSoundRenderer::kOutputRate + 0.5);
    const QoRenderResult result = renderer.Stream(sound, settings.voices, gapFrames, samples, hit);
    // Ends the progress display before an error or warning is printed.
    if (progress)
        progress->Finish();
    // The renderer also stops when a write fails; the stream's error then tells the cause better
    // than the renderer's.
    if (!result.ok)
        Fail(stream.Error().empty() ? result.error : stream.Error());
    for (const auto& message : result.messages)
        Warn("the plug-in said: \"" + message.text + "\"");
    // An endless voice (loopCount 0) has no other end than the time limit, so only voices with a
    // set number of loops are reported as cut.
    for (const QoVoiceInfo& voice : result.voices)
        if (voice.truncated && sound.loopCount != 0)
            Warn("a voice was cut at " + Number(float(settings.sound.maxSeconds)) + " s (--max-seconds)");
    if (sound.loopCount == 0 && sound.files.size() < 2)
        Warn("an endless voice of one file shows the host no hit starts after its first; the hit count is that "
             "of first hits only");
    return StreamedSound{hits, result.frames};
}

// The order matters: Finish comes before the levels are read, the warnings come before Commit, and
// the summary is printed only once Commit has succeeded, so it never announces a file that failed.
void FinishOutput(AudioStream& stream, uint64_t hits)
{
    if (!stream.Finish())
        Fail(stream.Error());
    const StreamLevels& levels = stream.Levels();
    const std::string name = stream.Name();
    // The level before the limiter, used only in the limiter's report; the warnings use the output
    // peak below. A silent stream counts as minus infinity.
    const double peakDb = levels.peak > 0.0 ? 20.0 * std::log10(levels.peak) : -INFINITY;
    if (levels.nonFinite != 0)
        Warn(name + ": " + std::to_string(levels.nonFinite) + " samples were not finite numbers; stored as 0");
    const bool pcm = stream.StoredFormat() != SampleFormat::Float;
    // An output peak of 1.5 gives about 3.52 dB, which is also the amount to lower the level by to
    // bring the peak down to full scale.
    const double storedDb = levels.outputPeak > 0.0 ? 20.0 * std::log10(levels.outputPeak) : -INFINITY;
    const std::string remedy = "; lower the level by " + FormatDb(storedDb) + " dB (--output-level), or use "
                               "--normalize -1 or --limit";
    // PCM has lost the samples that clipped, so the count is given. Float keeps values above 1, so
    // there the peak alone decides and the warning is about later playback.
    if (pcm && levels.clipped > 0)
        Warn(name + ": " + std::to_string(levels.clipped) + " samples clipped at full scale (the sound peaks at +" +
             FormatDb(storedDb) + " dBFS)" + remedy);
    else if (!pcm && levels.outputPeak > 1.0)
        Warn(name + " peaks at +" + FormatDb(storedDb) + " dBFS, above full scale: players and converters clip it" +
             remedy);
    if (levels.limited > 0 && Settings().verbose)
        Report() << "bonkel: the limiter turned down " << levels.limited << " frames (the sound peaked at "
                 << FormatDb(peakDb) << " dBFS)\n";
    if (!stream.Commit())
        Fail(stream.Error());
    if (!Settings().quiet)
        Report() << Summary(stream, hits) << "\n";
}

// Reads the stream's levels, so it is meant to be called after Finish, as FinishOutput does.
std::string Summary(const AudioStream& stream, uint64_t hits)
{
    const StreamLevels& levels = stream.Levels();
    const double peakDb = levels.outputPeak > 0.0 ? 20.0 * std::log10(levels.outputPeak) : -INFINITY;
    char text[256];
    // Frames are divided by the output's own rate, not the renderer's: 72000 frames at 48000 Hz
    // are 1.500 s. The casts match %llu on platforms where uint64_t is another type.
    std::snprintf(text, sizeof(text), "%llu hit%s, %llu frames, %.3f s, peak %s dBFS, RMS %s dBFS",
                  static_cast<unsigned long long>(hits), hits == 1 ? "" : "s",
                  static_cast<unsigned long long>(levels.frames), double(levels.frames) / stream.Target().rate,
                  FormatDb(peakDb).c_str(), FormatDb(levels.rmsDb).c_str());
    // The name is joined outside the fixed buffer, so a long path cannot push the figures out of
    // it.
    return stream.Name() + ": " + text;
}

namespace
{
// "Force 1 (1.44 varied)" when the plug-in clamps the value.
std::string Played(const char* name, const char* key, float value)
{
    // A LoopInterval from 0 to 1 ms plays as "as long as the sound" either way.
    const float used = std::string(key) == "loopInterval" && value >= 0.0f && value < 0.001f
                           ? value
                           : PluginValue(key, value);
    std::string text = std::string(name) + " " + Number(used);
    if (used != value)
        text += " (" + Number(value) + " clamped)";
    return text;
}
}  // namespace

void WarnAboutValues(const QoSoundDescription& sound, size_t fileCount, const ValueSource& source)
{
    std::vector<std::string> warnings;
    std::string error;
    // Warnings and error are collected first. When a value is not finite the exception is thrown
    // before any warning is shown, so the user sees only the error.
    const bool finite = CheckSoundValues(sound, fileCount, source, warnings, error);
    if (!finite)
        throw UsageError(error);
    for (const std::string& w : warnings)
        Warn(w);
}

// Walks the parameter table once and builds two lists side by side, so a new float row in the
// table appears here without a change to this code.
std::string PluginValues(const QoSoundDescription& s)
{
    // The float parameters from the table: the values (with their units),
    // then the random ranges by the parameter each varies.
    std::string values, ranges;
    for (const BonkelParamInfo& row : kBonkelParams)
    {
        // Rows that are random ranges are skipped here because they are printed with the parameter
        // they vary.
        if (row.type != BonkelParamType::Float32 || IsRandomRange(row))
            continue;
        values += (values.empty() ? "" : ", ") + Played(row.name, ParameterKey(row).c_str(), s.Value(row.id)) +
                  (row.unit[0] != 0 ? std::string(" ") + row.unit : "");
        // The range is printed as set, without the clamping that Played applies to the values.
        if (row.randomRange != kNoParam)
            ranges += (ranges.empty() ? "" : ", ") + std::string(row.name) + " " + Number(s.Value(row.randomRange));
    }
    return "the plug-in plays " + values + "; random ranges (offset 0 to range, added per hit) " + ranges;
}

void PrintHit(std::ostream& out, const QoHitInfo& hit, uint32_t hitNumber, const std::vector<std::string>& files)
{
    // Frames are counted at the renderer's rate, whatever --rate asks of the file: frame 24000 is
    // 0.500 s.
    char at[64];
    std::snprintf(at, sizeof(at), "%.3f s", double(hit.startFrame) / QoSoundRenderer::kOutputRate);
    // Voices are indexed from 0 and shown from 1; hitNumber must already count from 1.
    out << "voice " << hit.voice + 1 << " hit " << hitNumber << " at " << at << " (frame " << hit.startFrame
        << "): exciter " << FileName(files, hit.exciterFile) << ", resonator " << FileName(files, hit.resonatorFile)
        << "; ";
    const char* separator = "";
    // Lists only the parameters that have a random range, since the others do not vary from hit to
    // hit.
    for (const BonkelParamInfo& row : kBonkelParams)
        if (row.randomRange != kNoParam)
        {
            out << separator << Played(row.name, ParameterKey(row).c_str(), hit.played.Value(row.id));
            separator = ", ";
        }
    out << "\n";
}

// Takes file 0 as the reference for the sizes and rates of the others, then checks each file by
// itself. An empty list gives no notes. When a later file differs from the first, `names` must
// hold at least the first name.
std::vector<std::string> SoundFileNotes(const std::vector<BonkelFile>& files, const std::vector<std::string>& names)
{
    std::vector<std::string> notes;
    for (size_t i = 0; i < files.size(); ++i)
    {
        const BonkelFile& f = files[i];
        // A file beyond the end of the names is called by its index.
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
        // Poles are used in pairs: of 5 poles, 0 and 1 form a section, 2 and 3 the next, and pole
        // 4 is left over.
        if (f.poles.size() % 2 != 0)
            notes.push_back(name + " has an odd number of poles; the last one is never used");
        // Section k uses entries 2k and 2k+1, and both lists must hold them: 5 poles and 6
        // residues give sections 0 and 1. Adding on the left instead of subtracting from the size
        // keeps the test right for empty lists, whose unsigned size would wrap.
        for (size_t k = 0; 2 * k + 1 < f.poles.size() && 2 * k + 1 < f.residues.size(); ++k)
            if (f.residues[2 * k].real() + f.residues[2 * k + 1].real() == 0.0f)
            {
                notes.push_back(name + ": the residues of section " + std::to_string(k) +
                                " have real parts that sum to 0; the plug-in cannot build that section and "
                                "refuses the file as resonator");
                // One section is enough to have the file refused, so the first one found is the
                // only one noted.
                break;
            }
        for (size_t j = 0; j < f.modes.size(); ++j)
        {
            const auto& b = f.modes[j].breakpoints;
            // An envelope without breakpoints counts as unordered from the start. The test below
            // then stops at its first half and never calls back() on an empty list.
            bool ordered = !b.empty();
            // Times must rise strictly: 0, 0.1, 0.1 fails at the third breakpoint. The loop ends
            // at the first pair out of order.
            for (size_t k = 1; k < b.size() && ordered; ++k)
                ordered = b[k].time > b[k - 1].time;
            // The last breakpoint must lie before the end time; one exactly at the end time is
            // noted too.
            if (!ordered || b.back().time >= f.endTime)
            {
                notes.push_back(name + ": mode " + std::to_string(j) +
                                "'s envelope is not a rising series of breakpoint times before the end time");
                // Only the first such mode is named, which keeps it to one envelope note per file.
                break;
            }
        }
    }
    return notes;
}
}  // namespace bonkel
