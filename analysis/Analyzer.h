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
struct AnalyzerOptions
{
    size_t modes = 32;           // at most 127
    size_t sections = 16;        // body filter of order 2 x sections
    double excitationMs = 4000.0; // longest excitation after the onset
    // The excitation lasts while the residual is no more than this far (dB)
    // under the modes (a negative margin: at least that far over them).
    double residualMarginDb = 20.0;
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
};
}  // namespace bonkel
