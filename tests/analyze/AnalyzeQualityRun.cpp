// Quality run: analyses the pitched samples of the installed drum kits, plays each through the
// shared object and prints the figures against the goals. Exits non-zero when a recording
// cannot be analysed or played, or (with --strict) when a goal is missed; 77 (skipped) when
// the kits are not installed.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Analyzer.h"
#include "PluginResynthesis.h"
#include "QualityReport.h"
#include "RealFft.h"

namespace
{
const char* const kKits = "/usr/share/hydrogen/data/drumkits/";
const char* const kPitched[] = {
    "ForzeeStereo/AgogoHigh-0.wav",          "ForzeeStereo/AgogoLow-0.wav",
    "ForzeeStereo/AgogoLow-2.wav",           "The Black Pearl 1.0/Cowbell-Hard.wav",
    "The Black Pearl 1.0/Cowbell-Med.wav",   "The Black Pearl 1.0/PaisteBell-Med.wav",
    "The Black Pearl 1.0/PearlTom1-Med.wav", "The Black Pearl 1.0/PearlTom2-Med.wav",
    "The Black Pearl 1.0/PearlTomFloor-Med.wav", "BJA_Pacific/BL_01.aiff",
    "BJA_Pacific/TM_01.aiff",                "BJA_Pacific/TM2_01.aiff",
};

// Largest distance (Hz) from a mode to the nearest local maximum of the
// recording's spectrum over the hit (one long Hann window, zero-padded).
double WorstModeOffset(const bonkel::Recording& r, const bonkel::AnalysisResult& a, double& worstRelative)
{
    size_t length = std::min(a.hit.end - a.hit.onset, size_t(r.sampleRate));
    size_t fftSize = 1;
    while (fftSize < 8 * length)
        fftSize *= 2;
    const bonkel::RealFft fft(fftSize);
    const std::vector<float> p = fft.HannPower(r.samples.data(), r.samples.size(), long(a.hit.onset), length);
    const double bin = r.sampleRate / double(fftSize);
    double worst = 0.0;
    worstRelative = 0.0;
    for (const bonkel::Mode& m : a.file.modes)
    {
        long k = long(std::lround(m.baseFrequency / bin));
        // Climb to the nearest local maximum.
        for (int guard = 0; guard < 100000; ++guard)
        {
            if (k + 1 < long(p.size()) && p[size_t(k + 1)] > p[size_t(k)])
                ++k;
            else if (k > 0 && p[size_t(k - 1)] > p[size_t(k)])
                --k;
            else
                break;
        }
        const double offset = std::fabs(double(k) * bin - m.baseFrequency);
        worst = std::max(worst, offset);
        worstRelative = std::max(worstRelative, offset / m.baseFrequency);
    }
    return worst;
}
}  // namespace

int main(int argc, char** argv)
{
    const bool strict = argc > 1 && std::string(argv[1]) == "--strict";
    bool broken = false;
    if (!std::filesystem::exists(kKits))
    {
        std::printf("drum kits not installed (%s): skipped\n", kKits);
        return 77;
    }
    std::printf("%-42s %6s %6s %8s %8s %8s %9s\n", "recording", "modes", "LSD", "corr", "diff dB", "worst Hz", "worst %");
    std::vector<double> lsd;
    bool ok = true;
    for (const char* name : kPitched)
    {
        const std::string path = std::string(kKits) + name;
        bonkel::Recording recording;
        bonkel::AnalysisResult result;
        std::string error;
        if (!bonkel::RecordingIo::Read(path, recording, error) ||
            !bonkel::Analyzer::Analyze(recording, bonkel::AnalyzerOptions{}, result, error))
        {
            std::printf("%-42s %s\n", name, error.c_str());
            broken = true;
            continue;
        }
        const std::vector<float> audio = ResynthesizeThroughPlugin(result.file);
        if (audio.empty())
        {
            std::printf("%-42s the plug-in did not play the file\n", name);
            broken = true;
            continue;
        }
        const bonkel::QualityFigures q = bonkel::QualityReport::Compare(recording.samples, recording.sampleRate, audio,
                                                                        result.hit.onset, result.hit.end);
        double relative = 0.0;
        const double worst = WorstModeOffset(recording, result, relative);
        std::printf("%-42s %6zu %6.2f %8.3f %8.1f %8.2f %9.3f\n", name, result.file.modes.size(),
                    q.logSpectralDistanceDb, q.envelopeCorrelation, q.differenceEnergyDb, worst, 100.0 * relative);
        lsd.push_back(q.logSpectralDistanceDb);
        if (q.envelopeCorrelation < 0.95 || (worst > 1.0 && relative > 0.005))
            ok = false;
    }
    std::sort(lsd.begin(), lsd.end());
    const double median = lsd.empty() ? 0.0 : lsd[lsd.size() / 2];
    std::printf("median log-spectral distance %.2f dB (goal <= 6), envelope correlation >= 0.95 each, "
                "modes within 1 Hz or 0.5 %% of a spectral peak\n",
                median);
    if (median > 6.0)
        ok = false;
    std::printf("%s\n", ok ? "all goals met" : "some goals not met");
    return broken || (strict && !ok) ? 1 : 0;
}
