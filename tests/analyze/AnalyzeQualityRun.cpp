// Quality run: analyses the pitched samples of the installed drum kits, plays each through the
// shared object and prints the figures against the goals. Exits non-zero when a recording
// cannot be analysed or played, or (with --strict) when a goal is missed; 77 (skipped) when
// the kits are not installed. --kits DIR reads the recordings from another folder.
#include <algorithm>
#include <cmath>
#include <complex>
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

struct ModeCheck
{
    double worstHz = 0.0;
    double worstRelative = 0.0;
    size_t missed = 0;  // modes farther than 1 Hz and 0.5 % from every peak
};

// Spectrum of the decay after the onset in dB: `length` samples under the
// a Hann window, zero-padded 16 times or more. An isolated decaying sinusoid
// under a real window peaks at its own frequency. The spectrum also gives the
// level of white noise of the recording's noise RMS.
struct DecaySpectrum
{
    std::vector<double> db;
    double bin = 0.0;       // Hz per bin
    size_t pad = 0;         // bins per analysis bin (1 / window length)
    double noiseDb = 0.0;

    DecaySpectrum(const bonkel::Recording& r, const bonkel::HitLocation& hit, size_t length)
    {
        size_t fftSize = 1;
        while (fftSize < 16 * length)
            fftSize *= 2;
        pad = fftSize / length;
        bin = r.sampleRate / double(fftSize);
        std::vector<float> frame(fftSize, 0.0f);
        double sum = 0.0, squares = 0.0;
        for (size_t i = 0; i < length && hit.onset + i < r.samples.size(); ++i)
        {
            const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * (double(i) + 0.5) / double(length));
            frame[i] = float(w * r.samples[hit.onset + i]);
            sum += w;
            squares += w * w;
        }
        const std::vector<std::complex<float>> x = bonkel::RealFft(fftSize).Forward(frame);
        db.resize(x.size());
        for (size_t i = 0; i < x.size(); ++i)
            db[i] = 10.0 * std::log10(4.0 * std::norm(x[i]) / (sum * sum) + 1e-30);
        noiseDb = 10.0 * std::log10(4.0 * hit.noiseRms * hit.noiseRms * squares / (sum * sum) + 1e-30);
    }

    // A local maximum 6 dB above the noise and above the median level within
    // +-20 analysis bins.
    bool StandsOut(long k, std::vector<double>& scratch) const
    {
        if (k <= 0 || k + 1 >= long(db.size()) || !(db[size_t(k)] >= db[size_t(k - 1)] && db[size_t(k)] > db[size_t(k + 1)]))
            return false;
        if (db[size_t(k)] < noiseDb + 6.0)
            return false;
        scratch.clear();
        for (long j = k - 20 * long(pad); j <= k + 20 * long(pad); j += std::max(1L, long(pad) / 2))
            if (j >= 0 && j < long(db.size()))
                scratch.push_back(db[size_t(j)]);
        std::nth_element(scratch.begin(), scratch.begin() + long(scratch.size() / 2), scratch.end());
        return db[size_t(k)] >= scratch[scratch.size() / 2] + 6.0;
    }

    // Peak frequency: a parabola through the log magnitudes of three bins.
    double PeakAt(long k) const
    {
        const double l = db[size_t(k - 1)], c = db[size_t(k)], h = db[size_t(k + 1)];
        const double denom = l - 2.0 * c + h;
        return (double(k) + (denom < 0.0 ? 0.5 * (l - h) / denom : 0.0)) * bin;
    }

    // The standing-out peak nearest to `f` (Hz); negative when there is none.
    double Nearest(double f) const
    {
        std::vector<double> scratch;
        const long centre = long(std::lround(f / bin));
        double nearest = -1.0;
        for (long d = 0; d < long(db.size()); ++d)
        {
            for (long k : {centre - d, centre + d})
                if (StandsOut(k, scratch) && (nearest < 0.0 || std::fabs(PeakAt(k) - f) < std::fabs(nearest - f)))
                    nearest = PeakAt(k);
            // Peaks farther than the one found cannot be nearer.
            if (nearest >= 0.0 && double(d) * bin > std::fabs(nearest - f) + 2.0 * bin)
                break;
        }
        return nearest;
    }
};

// Each mode against the nearest spectral peak of the recording that stands out
// of the noise, at several window lengths (2 s, 0.5 s, 0.2 s and 50 ms at
// most, each within the hit): long windows separate close modes, short ones
// show modes that die early. The offset is the smallest over the lengths.
ModeCheck CheckModes(const bonkel::Recording& r, const bonkel::AnalysisResult& a, bool verbose)
{
    const size_t segment = a.hit.end - a.hit.onset;
    std::vector<DecaySpectrum> spectra;
    for (double seconds : {2.0, 0.5, 0.2, 0.05})
    {
        const size_t length = std::min(segment, size_t(seconds * r.sampleRate));
        if (spectra.empty() || length < segment)
            spectra.emplace_back(r, a.hit, length);
    }
    ModeCheck check;
    for (const bonkel::Mode& m : a.file.modes)
    {
        double nearest = -1.0;
        for (const DecaySpectrum& s : spectra)
        {
            const double f = s.Nearest(m.baseFrequency);
            if (f >= 0.0 && (nearest < 0.0 || std::fabs(f - m.baseFrequency) < std::fabs(nearest - m.baseFrequency)))
                nearest = f;
        }
        const double offset = nearest < 0.0 ? m.baseFrequency : std::fabs(nearest - m.baseFrequency);
        const double relative = offset / m.baseFrequency;
        check.worstHz = std::max(check.worstHz, offset);
        check.worstRelative = std::max(check.worstRelative, relative);
        const bool missed = offset > 1.0 && relative > 0.005;
        check.missed += missed ? 1 : 0;
        if (verbose)
            std::printf("    mode %9.2f Hz  peak %9.2f Hz  offset %7.2f Hz %6.3f %%  start gain %.2e%s\n",
                        double(m.baseFrequency), nearest, offset, 100.0 * relative,
                        m.breakpoints.size() > 1 ? double(m.breakpoints[1].gain) : 0.0, missed ? "  MISSED" : "");
    }
    return check;
}
}  // namespace

int main(int argc, char** argv)
{
    bool strict = false;
    bool verbose = false;
    std::string kits = kKits;
    for (int i = 1; i < argc; ++i)
    {
        strict = strict || std::string(argv[i]) == "--strict";
        verbose = verbose || std::string(argv[i]) == "--verbose";
        if (std::string(argv[i]) == "--kits" && i + 1 < argc)
            kits = std::string(argv[++i]) + "/";
    }
    bool broken = false;
    if (!std::filesystem::exists(kits))
    {
        std::printf("drum kits not installed (%s): skipped\n", kits.c_str());
        return 77;
    }
    std::vector<std::string> measured;  // recordings whose figures entered the summary
    std::printf("%-42s %6s %6s %8s %8s %8s %9s %7s\n", "recording", "modes", "LSD", "corr", "diff dB", "worst Hz", "worst %", "missed");
    std::vector<double> lsd;
    bool ok = true;
    for (const char* name : kPitched)
    {
        const std::string path = kits + name;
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
                                                                        result.hit.onset, result.hit.end, result.hit.noiseRms);
        const ModeCheck modes = CheckModes(recording, result, false);
        std::printf("%-42s %6zu %6.2f %8.3f %8.1f %8.2f %9.3f %7zu\n", name, result.file.modes.size(),
                    q.logSpectralDistanceDb, q.envelopeCorrelation, q.differenceEnergyDb, modes.worstHz, 100.0 * modes.worstRelative, modes.missed);
        if (verbose)
            CheckModes(recording, result, true);
        lsd.push_back(q.logSpectralDistanceDb);
        measured.push_back(name);
        if (q.envelopeCorrelation < 0.95 || modes.missed > 0)
            ok = false;
    }
    // Goals are judged only over what was measured: a run over nothing (or over
    // part of the set) must not read as a pass.
    std::vector<std::string> notAnalysed;
    for (const char* name : kPitched)
        if (std::find(measured.begin(), measured.end(), name) == measured.end())
            notAnalysed.push_back(name);
    const size_t expected = sizeof(kPitched) / sizeof(kPitched[0]);
    const size_t analysed = measured.size();
    if (analysed == 0)
    {
        std::printf("analysed 0 of %zu recordings in %s: nothing measured, no goal judged\n", expected, kits.c_str());
        return 1;
    }
    std::sort(lsd.begin(), lsd.end());
    const double median = lsd[lsd.size() / 2];
    std::printf("median log-spectral distance %.2f dB (goal <= 6), envelope correlation >= 0.95 each, "
                "modes within 1 Hz or 0.5 %% of a spectral peak\n",
                median);
    if (median > 6.0)
        ok = false;
    if (analysed < expected)
    {
        std::printf("analysed %zu of %zu recordings; not analysed:", analysed, expected);
        for (const std::string& name : notAnalysed)
            std::printf(" \"%s\"", name.c_str());
        std::printf("\nincomplete run: goals not judged\n");
        return 1;
    }
    std::printf("analysed %zu of %zu recordings; %s\n", analysed, expected, ok ? "all goals met" : "some goals not met");
    return broken || (strict && !ok) ? 1 : 0;
}
