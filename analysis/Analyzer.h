// Makes one analysis file from a recording of a single hit.
#pragma once

#include <string>
#include <vector>

#include "BodyFilterFit.h"
#include "BonkelFile.h"
#include "ModeEstimator.h"
#include "OnsetDetector.h"
#include "Recording.h"

namespace bonkel
{
// The defaults of every front end (`bonkel analyze`, the Python module):
// one recording and one set of options give the same file everywhere.
struct AnalyzerOptions
{
    size_t modes = 127;           // at most 127
    size_t sections = 16;         // body filter of order 2 x sections
    double excitationMs = 4000.0; // longest excitation after the onset
    // Largest file, as a fraction of the recording's 16-bit mono PCM size
    // (frames x 2 bytes): the modes carry the tail, the excitation the attack
    // and what the modes leave, as long as the rest of the budget allows.
    double sizeBudget = 0.25;
    // Replay: no size budget; the excitation lasts while the residual stands
    // out (up to excitationMs), so the file gives the recording back.
    bool replay = false;
    // Under the budget, modes left free by the ringing partials go to the
    // strongest other spectral peaks.
    bool fillModes = true;
    // The excitation lasts while the residual is no more than this far (dB)
    // under the modes (a negative margin: at least that far over them).
    double residualMarginDb = 20.0;
    // Under the budget, the body filter as a bank of bands where it fits
    // (see Analyzer.cpp); a replay keeps the exact inverse of its whitening.
    bool bandBank = true;
};

struct AnalysisResult
{
    BonkelFile file;
    HitLocation hit;
    std::vector<ModeTrack> tracks;     // the modes as estimated, strongest first
    BodyFilter bodyFilter;             // at 48000 Hz
    std::vector<std::string> warnings;
    // What the excitation was divided by to bring it to the level
    // convention's level; the body filter was multiplied by it.
    double excitationScale = 1.0;
};

class Analyzer
{
public:
    // False with `error` for options out of range, a recording without a hit
    // or one too short to analyse.
    static bool Analyze(const Recording& recording, const AnalyzerOptions& options, AnalysisResult& result,
                        std::string& error);

    // Process-wide, for programs that analyse many recordings: memory that
    // is freed stays with the process for the next allocation instead of
    // going back to the system. An analysis allocates and frees blocks of up
    // to tens of MB in each stage; handed back, every block is zero-filled
    // again by the system on first touch, a page fault per 4 kB, which cost
    // a tenth of the time on long files. The process keeps what its
    // analysing threads needed at most. Call once from the main thread
    // before analysing; does nothing where the C library has no such
    // setting.
    static void KeepFreedMemory();
};
}  // namespace bonkel
