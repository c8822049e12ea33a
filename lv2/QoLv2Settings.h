// The control values that decide how the voices of the instrument are made.
#pragma once

#include <cmath>
#include <cstdint>

// Plain data, copied through the worker's message ring. Only the values that
// are baked into a voice when it is made live here; Force, StrikePoint,
// Coarseness and OutputLevel are applied at every note-on instead.
struct QoLv2Settings
{
    float weight = 1.0f;
    float weightRandom = 0.0f;
    int32_t exciterSelect = 1;  // 1 random, 0 fixed
    int32_t exciterIndex = 0;
    int32_t resonatorSelect = 1;
    int32_t resonatorIndex = 0;
    int32_t noteMode = 0;       // QoLv2NoteMode
    int32_t polyphony = 32;
    float bendSemitones = 0.0f;  // the pitch wheel, -2 to +2: moves every key's Weight like a transposition

    bool operator==(const QoLv2Settings& o) const
    {
        return weight == o.weight && weightRandom == o.weightRandom && exciterSelect == o.exciterSelect &&
               exciterIndex == o.exciterIndex && resonatorSelect == o.resonatorSelect &&
               resonatorIndex == o.resonatorIndex && noteMode == o.noteMode && polyphony == o.polyphony &&
               bendSemitones == o.bendSemitones;
    }
    bool operator!=(const QoLv2Settings& o) const { return !(*this == o); }
};

// What the note number of a note-on does.
enum QoLv2NoteMode : int32_t
{
    kNoteModeSame = 0,       // every note plays the same sound
    kNoteModeFile = 1,       // the note chooses the file pair: C2 (36) is file 0, wrapping
    kNoteModeTranspose = 2,  // the note transposes through Weight around C4 (60)
};

constexpr int32_t kLv2MaxVoices = 64;
constexpr int32_t kLv2MaxKeys = 128;
constexpr int32_t kLv2TransposeRoot = 60;
constexpr int32_t kLv2TransposeSpan = 12;  // keys from root - 12 to root + 12
constexpr int32_t kLv2FileNoteBase = 36;

// Voices are kept ready per key: the sound a note plays is fixed by its key.
inline int32_t QoLv2KeyCount(int32_t noteMode, int32_t fileCount)
{
    if (fileCount <= 0)
        return 0;
    if (noteMode == kNoteModeFile)
        return fileCount < kLv2MaxKeys ? fileCount : kLv2MaxKeys;
    if (noteMode == kNoteModeTranspose)
        return 2 * kLv2TransposeSpan + 1;
    return 1;
}

inline int32_t QoLv2NoteKey(int32_t noteMode, int32_t keyCount, int32_t note)
{
    if (keyCount <= 0)
        return -1;
    if (noteMode == kNoteModeFile)
        return ((note - kLv2FileNoteBase) % keyCount + keyCount) % keyCount;
    if (noteMode == kNoteModeTranspose)
    {
        int32_t d = note - kLv2TransposeRoot;
        d = d < -kLv2TransposeSpan ? -kLv2TransposeSpan : (d > kLv2TransposeSpan ? kLv2TransposeSpan : d);
        return d + kLv2TransposeSpan;
    }
    return 0;
}

// The Weight that moves the body's partials by `semitones` from where
// Weight `w0` puts them. Weight warps the body's frequencies through a
// first-order all-pass map with coefficient warp = (w - 1) * 0.8 above 1 and
// (w - 1) * 0.5 below; at low frequencies that map scales every frequency
// by (1 - warp) / (1 + warp), and two such maps multiply their scales. So
// the scale of w0 times 2^(semitones / 12) gives the Weight sought: the
// partials move by semitones (exactly at low frequencies, within a few
// cents up to about 1 kHz) as far as Weight reaches (0.01 to 2).
inline float QoLv2ShiftedWeight(double w0, double semitones)
{
    const double warp0 = w0 >= 1.0 ? (w0 - 1.0) * 0.8 : (w0 - 1.0) * 0.5;
    const double scale = (1.0 - warp0) / (1.0 + warp0) * std::exp2(semitones / 12.0);
    double warp = (1.0 - scale) / (1.0 + scale);
    warp = warp < -0.495 ? -0.495 : (warp > 0.8 ? 0.8 : warp);
    const double w = warp >= 0.0 ? 1.0 + warp / 0.8 : 1.0 + warp / 0.5;
    return static_cast<float>(w < 0.01 ? 0.01 : (w > 2.0 ? 2.0 : w));
}

// The Weight a key plays: Weight as set, moved by the pitch wheel and, in
// the transposing mode, by the key's semitones from C4.
inline float QoLv2KeyWeight(const QoLv2Settings& settings, int32_t key)
{
    double semitones = settings.bendSemitones;
    if (settings.noteMode == kNoteModeTranspose)
        semitones += static_cast<double>(key - kLv2TransposeSpan);
    if (semitones == 0.0)
        return settings.weight;
    return QoLv2ShiftedWeight(settings.weight, semitones);
}
