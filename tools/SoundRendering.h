// The render pipeline that `render`, `demo` and `scene` share: plug-in,
// files, output options, streaming, level checks and the report.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "AudioOutput.h"
#include "AudioStream.h"
#include "BonkelFile.h"
#include "QoPluginSession.h"
#include "QoSoundRenderer.h"
#include "SoundSettings.h"
#include "ToolSupport.h"
#include "ValueWarnings.h"

namespace CLI
{
class App;
class Option;
}

namespace bonkel
{
// Opens the plug-in at `path`, or the one built next to the program when
// `path` is empty. Fails the command with a clear message.
void OpenPlugin(QoPluginSession& session, const std::string& path);

// The output options of every command that writes sound.
struct OutputOptions
{
    std::string path;
    std::string format;
    uint32_t rate = 48000;
    uint32_t channels = 1;
    double normalizeDb = -1.0;
    bool limit = false;
    CLI::Option* normalizeOption = nullptr;
    CLI::Option* channelsOption = nullptr;
};

// Adds -o (required unless `defaultPath` is given), --format, --rate,
// --channels, --normalize and --limit.
void AddOutputOptions(CLI::App& command, OutputOptions& options, const char* defaultPath = nullptr);

// Checks the output options before any work (UsageError, InputError) and
// opens the stream; "-" sends the report to standard error.
void OpenOutput(AudioStream& stream, const OutputOptions& options);

// A sound with its analysis files read and decoded.
struct LoadedSound
{
    SoundSettings settings;
    QoSoundDescription sound;           // the settings' sound with its media
    std::vector<BonkelFile> decoded;    // file i as decoded (empty when malformed)
    std::vector<std::string> malformed; // "path: what is wrong (at byte n)"
};

// Reads every file of the sound and checks the sound's settings. A missing
// or unreadable file, or a setting out of range, fails the command. A
// malformed file is kept out of the media (never handed to the plug-in) and
// noted in `malformed`.
LoadedSound LoadSound(const SoundSettings& settings);

// What the plug-in is told before a sound plays: the files' notes as
// warnings, and a malformed file fails the command after showing what the
// plug-in says about the sound without it.
void CheckLoadedSound(QoPluginSession& session, const LoadedSound& loaded);

// Where a streamed sound sits in the output and how its hits are listed.
struct StreamPlacement
{
    uint64_t frameOffset = 0;      // frames of the output before this sound
    uint32_t voiceOffset = 0;      // voice numbers of earlier sounds
    std::ostream* hitLines = nullptr;  // -v: one line per hit
};

// Plays a loaded sound's voices into the stream (the mono sound on every
// channel). A refusal or a fault of the plug-in fails the command; messages
// it posts are shown as warnings.
struct StreamedSound
{
    uint64_t hits = 0;
    uint64_t frames = 0;  // at 48000 Hz
};
StreamedSound StreamSound(QoPluginSession& session, const LoadedSound& loaded, AudioStream& stream,
                     ProgressLine* progress, const StreamPlacement& placement);

// Frames of silence at 48000 Hz on every channel.
void StreamSilence(AudioStream& stream, uint64_t frames);

// Ends the stream: the peak check (a warning above full scale, with the
// figure and the remedy; PCM that clipped), the file's name, the summary.
void FinishOutput(AudioStream& stream, uint64_t hits);

// "OUT: 3 hits, 72000 frames, 1.500 s, peak -6.02 dBFS, RMS -18.31 dBFS".
std::string Summary(const AudioStream& stream, uint64_t hits);

// Shows the library's warnings about a sound's values (CheckSoundValues)
// through Warn; a value that is not a finite number fails as a usage error.
void WarnAboutValues(const QoSoundDescription& sound, size_t fileCount, const ValueSource& source);

// One line per hit: voice, time, exciter and resonator files, the values
// the plug-in plays (and the varied value where the plug-in clamps it).
void PrintHit(std::ostream& out, const QoHitInfo& hit, uint32_t hitNumber, const std::vector<std::string>& files);

// The values the plug-in plays for a sound, one line.
std::string PluginValues(const QoSoundDescription& sound);

// Notes about files that break the rules a sound's files share (equal pole
// and residue counts and sample rates; envelope times that rise and end
// before the file's end time). Empty when all is well.
std::vector<std::string> SoundFileNotes(const std::vector<BonkelFile>& files, const std::vector<std::string>& names);
}  // namespace bonkel
