// The render pipeline that `render` and `demo` share: plug-in, files, report.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "AudioOutput.h"
#include "BonkelFile.h"
#include "QoPluginSession.h"
#include "QoSoundRenderer.h"
#include "SoundSettings.h"
#include "ToolSupport.h"

namespace bonkel
{
// Opens the plug-in at `path`, or the one built next to the program when
// `path` is empty. Fails the command with a clear message.
void OpenPlugin(QoPluginSession& session, const std::string& path);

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

// Plays a loaded sound's voices. A malformed file fails the command, after
// showing what the plug-in says about the sound without it; so does a
// refusal by the plug-in. Messages the plug-in posts during a successful
// render are shown as warnings.
QoRenderResult RenderSound(QoPluginSession& session, const LoadedSound& loaded, ProgressLine* progress);

// Writes the samples (Fail on error) and prints the one-line summary.
void WriteAndReport(const std::string& output, const QoRenderResult& result, SampleFormat format);

// "OUT: 3 hits, 72000 frames, 1.500 s, peak -6.02 dBFS, RMS -18.31 dBFS".
std::string Summary(const std::string& output, const QoRenderResult& result);

// One line per hit: voice, time, exciter and resonator files, the values.
void PrintHits(std::ostream& out, const QoRenderResult& result, const std::vector<std::string>& files);

// Notes about files that break the rules a sound's files share (equal pole
// and residue counts and sample rates; envelope times that rise and end
// before the file's end time). Empty when all is well.
std::vector<std::string> SoundFileNotes(const std::vector<BonkelFile>& files, const std::vector<std::string>& names);
}  // namespace bonkel
