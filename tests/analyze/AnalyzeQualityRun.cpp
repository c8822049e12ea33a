// Quality run: analyses the instruments of three installed drum kits, plays each file through
// the shared object and prints the figures per recording and per instrument class, each beside
// the shaped-noise baseline. Exits non-zero when a recording cannot be analysed or played, when
// nothing was measured, or (with --strict) when a goal is missed; 77 (skipped) when the kits are
// not installed. --kits DIR reads the kits from another folder.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Analyzer.h"
#include "PluginResynthesis.h"
#include "QualityReport.h"
#include "RealFft.h"
#include "Resampler.h"
#include "Statistics.h"

namespace
{
using bonkel::Median;
const char* const kKits = "/usr/share/hydrogen/data/drumkits/";
// The kits the analyzer is tuned on; the package's other kits are kept for
// an independent check and are not read here.
const char* const kTuningKits[] = {"ForzeeStereo", "The Black Pearl 1.0", "BJA_Pacific"};

struct ModeCheck
{
    double worstHz = 0.0;
    double worstRelative = 0.0;
    size_t missed = 0;  // modes farther than 1 Hz and 0.5 % from every peak
    size_t glide = 0;   // modes along a gliding partial, no peaks by design
};

// Spectrum of the decay after the onset in dB: `length` samples under a
// Hann window, zero-padded 16 times or a little more (to a fast transform
// size, as the analyzer's peak test does). An isolated decaying sinusoid
// under a real window peaks at its own frequency. The spectrum also gives
// the level of white noise of the recording's noise RMS.
struct DecaySpectrum
{
    std::vector<double> db;
    double bin = 0.0;  // Hz per bin
    size_t pad = 0;    // bins per analysis bin (1 / window length)
    double noiseDb = 0.0;

    DecaySpectrum(const bonkel::Recording& r, const bonkel::HitLocation& hit, size_t length)
    {
        const size_t fftSize = 16 * bonkel::RealFft::FastSizeAtLeast(length);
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
        if (k <= 0 || k + 1 >= long(db.size()) ||
            !(db[size_t(k)] >= db[size_t(k - 1)] && db[size_t(k)] > db[size_t(k + 1)]))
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
ModeCheck CheckModes(const bonkel::Recording& r, const bonkel::AnalysisResult& a)
{
    const size_t segment = std::min(a.hit.end, r.samples.size()) - a.hit.onset;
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
        // A partial whose pitch glides is spread over the spectrum, and the
        // modes that carry it are none of its peaks.
        const bool onGlide = std::any_of(a.tracks.begin(), a.tracks.end(), [&](const bonkel::ModeTrack& t) {
            return t.onGlide && float(t.frequency) == m.baseFrequency;
        });
        if (onGlide)
        {
            ++check.glide;
            continue;
        }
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
        check.missed += offset > 1.0 && relative > 0.005 ? 1 : 0;
    }
    return check;
}

// Instrument classes by the sample names of the three kits.
struct ClassRule
{
    const char* cls;
    std::vector<const char*> names;
};

const ClassRule kClasses[] = {
    {"kick", {"Kick", "BD_"}},
    {"tom", {"Tom", "TM_", "TM2_"}},
    {"hi-hat", {"HiHat", "Hat", "HH"}},
    {"cymbal", {"China", "Crash", "Ride", "Splash", "RD_", "RD2_"}},
    {"snare", {"Snare", "SN_", "SN3_", "SN4_"}},
    {"rim/stick", {"RimClick", "SideStick", "Stick"}},
    {"bell/block", {"Agogo", "Cowbell", "PaisteBell", "BL_", "CB_", "CB2_"}},
    {"clap", {"Clap"}},
    {"tambourine", {"Tambourine"}},
};

std::string ClassOf(const std::string& name)
{
    for (const ClassRule& rule : kClasses)
        for (const char* n : rule.names)
            if (name.find(n) != std::string::npos)
                return rule.cls;
    return "other";
}

// The instrument a sample belongs to: its name without the layer suffix
// ("-3", "-Hard", "_07").
std::string InstrumentOf(const std::string& stem)
{
    const size_t cut = stem.find_last_of("-_");
    if (cut == std::string::npos)
        return stem;
    const std::string suffix = stem.substr(cut + 1);
    const bool layer = std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
                       suffix == "Hard" || suffix == "Hardest" || suffix == "Med" || suffix == "Soft" ||
                       suffix == "Softest";
    return layer ? stem.substr(0, cut + (stem[cut] == '_' ? 1 : 0)) : stem;
}

struct Sample
{
    std::string kit, name, path, cls;
};

struct Outcome
{
    bool ok = false;
    bonkel::BonkelFile file;    // with the level convention
    double excitationScale = 1.0;
    double ownPeak = 0.0;       // of the file's own resynthesis
    double modesAlonePeak = 0.0;  // of its modes alone, as any exciter leaves them
    std::string error;
    bonkel::QualityFigures q;
    double modesAloneLsd = 0.0;  // distance of the modes alone (no wideband half)
    ModeCheck modes;
    size_t modeCount = 0;
    double excitationMs = 0.0;
    double sizeRatio = 0.0;       // file bytes over the recording's 16-bit mono PCM bytes
    double soundSeconds = 0.0;    // the recording's sound, onset to its last audible 10 ms
    double excitationSeconds = 0.0;  // the excitation after the onset
    // Force 1, 0.8, 0.6, 0.4 and 0.2: spectral centroid and energy after the
    // first 100 ms of each render.
    std::vector<double> forceCentroid, forceTail;
    // Weight 0.5, 0.8, 1.2 and 1.5: peak over Weight 1's in dB, less the
    // derived gains' 20 log10(max(W, 1)).
    std::vector<double> weightDb;
    // For --parts: at Weight 1 and each of kWeights, the peaks of the
    // modes alone and of the wideband half alone.
    std::vector<double> weightModesPeak, weightWidePeak;
    double audioSeconds = 0.0;
    double analysisCpuSeconds = 0.0;
};

const float kForces[] = {1.0f, 0.8f, 0.6f, 0.4f, 0.2f};
// --parts: per file, the Force and Weight figures of each half alone.
bool g_parts = false;
const float kWeights[] = {0.5f, 0.8f, 1.2f, 1.5f};

// Power-weighted spectral centroid (Hz) of a 48 kHz render over 20 Hz to
// 24 kHz: the power spectra of 2048-sample Hann frames every 1024 summed.
double Centroid(const std::vector<float>& audio)
{
    constexpr size_t kFrame = 2048;
    const bonkel::RealFft fft(kFrame);
    std::vector<double> power(kFrame / 2 + 1, 0.0);
    std::vector<float> frame(kFrame);
    for (size_t begin = 0; begin < audio.size(); begin += kFrame / 2)
    {
        for (size_t i = 0; i < kFrame; ++i)
            frame[i] = begin + i < audio.size()
                           ? float((0.5 - 0.5 * std::cos(2.0 * M_PI * (double(i) + 0.5) / kFrame)) * audio[begin + i])
                           : 0.0f;
        const std::vector<std::complex<float>> x = fft.Forward(frame);
        for (size_t k = 0; k < power.size(); ++k)
            power[k] += std::norm(x[k]);
    }
    double weighted = 0.0, sum = 0.0;
    for (size_t k = 0; k < power.size(); ++k)
    {
        const double f = double(k) * 48000.0 / kFrame;
        if (f >= 20.0 && f <= 24000.0)
        {
            weighted += f * power[k];
            sum += power[k];
        }
    }
    return sum > 0.0 ? weighted / sum : 0.0;
}

// Energy of a 48 kHz render from 100 ms after its onset (the first sample
// within 30 dB of its peak, less 1 ms) on.
double EnergyAfter100Ms(const std::vector<float>& audio)
{
    double peak = 0.0;
    for (float v : audio)
        peak = std::max(peak, double(std::fabs(v)));
    size_t onset = 0;
    while (onset < audio.size() && std::fabs(audio[onset]) < peak * std::pow(10.0, -30.0 / 20.0))
        ++onset;
    onset = onset > 48 ? onset - 48 : 0;
    double energy = 0.0;
    for (size_t n = onset + 4800; n < audio.size(); ++n)
        energy += double(audio[n]) * audio[n];
    return energy;
}

double PeakOf(const std::vector<float>& audio)
{
    double peak = 0.0;
    for (float v : audio)
        peak = std::max(peak, double(std::fabs(v)));
    return peak;
}

// One voice at a time: the plug-in's process-wide selection memory is made
// on first use, and its hosts start voices from one thread.
std::mutex& Playing()
{
    static std::mutex playing;
    return playing;
}

double ThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

Outcome Run(const Sample& s, const bonkel::AnalyzerOptions& options)
{
    Outcome o;
    bonkel::Recording recording;
    bonkel::AnalysisResult result;
    if (!bonkel::RecordingIo::Read(s.path, recording, o.error))
        return o;
    o.audioSeconds = double(recording.samples.size()) / recording.sampleRate;
    const double began = ThreadCpuSeconds();
    if (!bonkel::Analyzer::Analyze(recording, options, result, o.error))
        return o;
    o.analysisCpuSeconds = ThreadCpuSeconds() - began;
    std::vector<float> audio, modesAlone;
    std::vector<std::vector<float>> forced, weighted;
    {
        const std::lock_guard<std::mutex> lock(Playing());
        audio = ResynthesizeThroughPlugin(result.file);
        bonkel::BonkelFile silent = result.file;
        std::fill(silent.excitation.begin(), silent.excitation.end(), 0.0f);
        modesAlone = ResynthesizeThroughPlugin(silent);
        for (float f : kForces)
            forced.push_back(f == 1.0f ? audio : ResynthesizeThroughPlugin(result.file, 1.0f, f));
        for (float w : kWeights)
            weighted.push_back(ResynthesizeThroughPlugin(result.file, w, 1.0f));
        if (g_parts)
        {
            bonkel::BonkelFile wide = result.file;
            wide.modes.resize(1);
            for (bonkel::Breakpoint& b : wide.modes[0].breakpoints)
                b.gain = 0.0f;
            std::printf("  force parts %s: full %.0f %.0f | modes %.0f %.0f | wide %.0f %.0f\n", s.name.c_str(),
                        Centroid(forced[0]), Centroid(forced.back()), Centroid(ResynthesizeThroughPlugin(silent, 1.0f, 1.0f)),
                        Centroid(ResynthesizeThroughPlugin(silent, 1.0f, 0.2f)), Centroid(ResynthesizeThroughPlugin(wide, 1.0f, 1.0f)),
                        Centroid(ResynthesizeThroughPlugin(wide, 1.0f, 0.2f)));
            for (float w : {1.0f, 0.5f, 0.8f, 1.2f, 1.5f})
            {
                o.weightModesPeak.push_back(PeakOf(ResynthesizeThroughPlugin(silent, w, 1.0f)));
                o.weightWidePeak.push_back(PeakOf(ResynthesizeThroughPlugin(wide, w, 1.0f)));
            }
        }
    }
    if (audio.empty())
    {
        o.error = "the plug-in did not play the file";
        return o;
    }
    o.q = bonkel::QualityReport::Compare(recording.samples, recording.sampleRate, audio, result.hit.onset,
                                         result.file.excitation.size());
    o.modesAloneLsd = bonkel::QualityReport::Measure(
                          recording.sampleRate == bonkel::QualityReport::kRate
                              ? recording.samples
                              : bonkel::Resampler(recording.sampleRate, bonkel::QualityReport::kRate)
                                    .Process(recording.samples),
                          modesAlone, size_t(double(result.hit.onset) * bonkel::QualityReport::kRate / recording.sampleRate),
                          size_t(double(result.file.excitation.size()) * bonkel::QualityReport::kRate /
                                 recording.sampleRate))
                          .logSpectralDistanceDb;
    o.modes = CheckModes(recording, result);
    o.modeCount = result.file.modes.size();
    for (float v : audio)
        o.ownPeak = std::max(o.ownPeak, double(std::fabs(v)));
    for (float v : modesAlone)
        o.modesAlonePeak = std::max(o.modesAlonePeak, double(std::fabs(v)));
    o.excitationScale = result.excitationScale;
    o.file = result.file;
    o.excitationMs = 1000.0 * (double(result.file.excitation.size()) - double(result.hit.onset)) / recording.sampleRate;
    o.excitationSeconds = 0.001 * o.excitationMs;
    o.soundSeconds = bonkel::QualityReport::SoundSeconds(recording.samples, recording.sampleRate, result.hit.onset,
                                                         result.hit.noiseRms);
    o.sizeRatio = double(bonkel::Encode(result.file).size()) / (2.0 * double(recording.samples.size()));
    for (const std::vector<float>& f : forced)
    {
        o.forceCentroid.push_back(Centroid(f));
        o.forceTail.push_back(EnergyAfter100Ms(f));
    }
    for (size_t i = 0; i < weighted.size(); ++i)
        o.weightDb.push_back(20.0 * std::log10(std::max(PeakOf(weighted[i]), 1e-12) / std::max(o.ownPeak, 1e-12)) -
                             20.0 * std::log10(std::max(double(kWeights[i]), 1.0)));
    o.ok = true;
    return o;
}

// The file as it was before the level convention: the excitation at the
// residual's level, the body filter at unit gain scale.
bonkel::BonkelFile WithoutLevelConvention(bonkel::BonkelFile file, double scale)
{
    for (float& v : file.excitation)
        v *= float(scale);
    for (std::complex<float>& r : file.residues)
        r /= float(scale);
    file.directGain /= float(scale);
    return file;
}


struct ClassFigures
{
    std::vector<double> lsd, base, span, rest, t30, baseT30, corr, baseCorr, modesAlone;
    std::vector<double> size, excitationShare, centroidRatio, tailDb, weightWorst;
    double worstPeak = 0.0, largest = 0.0;
    size_t count = 0, darker = 0, tailFalls = 0, weightWithin = 0;
};
}  // namespace

int main(int argc, char** argv)
{
    bool strict = false, all = false, verbose = false;
    std::string only;  // a part of the file names to keep
    std::string kits = kKits;
    bonkel::AnalyzerOptions options;
    size_t jobs = std::max(1u, std::thread::hardware_concurrency());
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        strict = strict || a == "--strict";
        all = all || a == "--all";
        verbose = verbose || a == "--verbose";
        if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        if (a == "--kits" && i + 1 < argc)
            kits = argv[++i];
        if (a == "--modes" && i + 1 < argc)
            options.modes = size_t(std::max(0, std::atoi(argv[++i])));
        if (a == "--replay")
            options.replay = true;
        if (a == "--parts")
            g_parts = true;
        if (a == "--no-fill")
            options.fillModes = false;
        if (a == "--budget" && i + 1 < argc)
            options.sizeBudget = std::atof(argv[++i]);
        if (a == "--residual-margin" && i + 1 < argc)
            options.residualMarginDb = std::atof(argv[++i]);
        if (a == "-j" && i + 1 < argc)
            jobs = size_t(std::max(1, std::atoi(argv[++i])));
    }
    if (!std::filesystem::exists(kits))
    {
        std::printf("drum kits not installed (%s): skipped\n", kits.c_str());
        return 77;
    }
    // Every instrument of the kits; one velocity layer each (the middle one)
    // unless --all asks for every layer.
    std::vector<Sample> samples;
    std::vector<std::string> missingKits;  // a kit folder absent is a run over less than the set
    for (const char* kit : kTuningKits)
    {
        const std::filesystem::path dir = std::filesystem::path(kits) / kit;
        if (!std::filesystem::is_directory(dir))
        {
            missingKits.push_back(kit);
            continue;
        }
        std::map<std::string, std::vector<std::string>> instruments;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
        {
            const std::string ext = entry.path().extension().string();
            if (ext == ".wav" || ext == ".aiff" || ext == ".flac")
                instruments[InstrumentOf(entry.path().stem().string())].push_back(entry.path().filename().string());
        }
        for (auto& [instrument, layers] : instruments)
        {
            std::sort(layers.begin(), layers.end());
            for (size_t i = 0; i < layers.size(); ++i)
                if ((all || i == layers.size() / 2) && layers[i].find(only) != std::string::npos)
                    samples.push_back({kit, layers[i], (dir / layers[i]).string(), ClassOf(instrument)});
        }
    }
    BonkelNode();  // load the shared object once, before the workers share it
    bonkel::Analyzer::KeepFreedMemory();  // as `bonkel analyze` does

    std::vector<Outcome> outcomes(samples.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (size_t w = 0; w < std::min(jobs, samples.size()); ++w)
        workers.emplace_back([&] {
            for (size_t i = next++; i < samples.size(); i = next++)
                outcomes[i] = Run(samples[i], options);
        });
    for (std::thread& t : workers)
        t.join();

    std::printf("%-42s %-10s %5s %7s %5s %5s | %6s %6s %6s | %6s %6s | %5s %5s | %5s %5s | %5s %6s %5s %5s\n",
                "recording", "class", "modes", "exc ms", "size", "exc/s", "LSD", "modes", "noise", "span", "rest",
                "T30r", "noise", "corr", "noise", "peak", "missed", "glide", "x RT");
    // A T30 ratio where no band qualified prints as a dash, not as 0.
    auto t30Text = [](double ratio, bool measured) {
        char text[16];
        if (measured)
            std::snprintf(text, sizeof text, "%5.2f", ratio);
        else
            std::snprintf(text, sizeof text, "%5s", "\u2013");
        return std::string(text);
    };
    std::map<std::string, ClassFigures> classes;
    ClassFigures total;
    size_t refused = 0;
    double audioSeconds = 0.0, cpuSeconds = 0.0, slowest = 1e9;
    std::vector<double> speeds;  // recording seconds per CPU second, per file
    for (size_t i = 0; i < samples.size(); ++i)
    {
        const Sample& s = samples[i];
        const Outcome& o = outcomes[i];
        const std::string label = std::string(s.kit).substr(0, 6) + "/" + s.name;
        if (!o.ok)
        {
            std::printf("%-42s %-10s REFUSED: %s\n", label.c_str(), s.cls.c_str(), o.error.c_str());
            ++refused;
            continue;
        }
        const bonkel::Distance& r = o.q.resynthesis;
        const bonkel::Distance& b = o.q.baseline;
        const double share = o.soundSeconds > 0.0 ? o.excitationSeconds / o.soundSeconds : 0.0;
        if (!o.weightModesPeak.empty())
        {
            std::printf("  weight parts %s: full", s.name.c_str());
            for (double d : o.weightDb)
                std::printf(" %+5.1f", d);
            std::printf(" | modes");
            for (size_t k = 1; k < 5; ++k)
                std::printf(" %+5.1f", 20.0 * std::log10(o.weightModesPeak[k] / std::max(o.weightModesPeak[0], 1e-12)));
            std::printf(" | wide");
            for (size_t k = 1; k < 5; ++k)
                std::printf(" %+5.1f", 20.0 * std::log10(o.weightWidePeak[k] / std::max(o.weightWidePeak[0], 1e-12)));
            std::printf(" | own %.3f modes %.3f wide %.3f\n", o.ownPeak, o.weightModesPeak[0], o.weightWidePeak[0]);
        }
        std::printf("%-42s %-10s %5zu %7.0f %5.2f %5.2f | %6.2f %6.2f %6.2f | %6.2f %6.2f | %s %s | %5.2f %5.2f | %5.2f "
                    "%6zu %5zu %5.1f%s\n",
                    label.c_str(), s.cls.c_str(), o.modeCount, o.excitationMs, o.sizeRatio, share,
                    r.logSpectralDistanceDb, o.modesAloneLsd, b.logSpectralDistanceDb, r.excitationSpanDb, r.restDb,
                    t30Text(r.t30Ratio, !r.bands.empty()).c_str(), t30Text(b.t30Ratio, !b.bands.empty()).c_str(),
                    r.envelopeCorrelation, b.envelopeCorrelation, r.peakRatio, o.modes.missed, o.modes.glide,
                    o.analysisCpuSeconds > 0.0 ? o.audioSeconds / o.analysisCpuSeconds : 0.0,
                    o.q.overshoot ? "  OVERSHOOT" : "");
        audioSeconds += o.audioSeconds;
        cpuSeconds += o.analysisCpuSeconds;
        if (o.analysisCpuSeconds > 0.0)
        {
            slowest = std::min(slowest, o.audioSeconds / o.analysisCpuSeconds);
            speeds.push_back(o.audioSeconds / o.analysisCpuSeconds);
        }
        for (ClassFigures* c : {&classes[s.cls], &total})
        {
            c->lsd.push_back(r.logSpectralDistanceDb);
            c->modesAlone.push_back(o.modesAloneLsd);
            c->base.push_back(b.logSpectralDistanceDb);
            if (r.excitationFrames > 0)
                c->span.push_back(r.excitationSpanDb);
            if (r.frames > r.excitationFrames)
                c->rest.push_back(r.restDb);
            if (r.t30Ratio > 0.0 || !r.bands.empty())
                c->t30.push_back(r.t30Ratio);
            if (b.t30Ratio > 0.0 || !b.bands.empty())
                c->baseT30.push_back(b.t30Ratio);
            c->corr.push_back(r.envelopeCorrelation);
            c->baseCorr.push_back(b.envelopeCorrelation);
            c->worstPeak = std::max(c->worstPeak, r.peakRatio);
            c->size.push_back(o.sizeRatio);
            c->largest = std::max(c->largest, o.sizeRatio);
            c->excitationShare.push_back(share);
            const double ratio = o.forceCentroid[0] > 0.0 ? o.forceCentroid.back() / o.forceCentroid[0] : 1.0;
            bool neverRises = true;
            for (size_t f = 1; f < o.forceCentroid.size(); ++f)
                neverRises = neverRises && o.forceCentroid[f] <= 1.01 * o.forceCentroid[f - 1];
            c->centroidRatio.push_back(ratio);
            c->darker += ratio <= 0.7 && neverRises ? 1 : 0;
            const double tail = 10.0 * std::log10(std::max(o.forceTail.back(), 1e-30) / std::max(o.forceTail[0], 1e-30));
            c->tailDb.push_back(tail);
            c->tailFalls += tail <= -6.0 ? 1 : 0;
            double worst = 0.0;
            for (double d : o.weightDb)
                worst = std::fabs(d) > std::fabs(worst) ? d : worst;
            c->weightWorst.push_back(worst);
            c->weightWithin += std::fabs(worst) <= 3.0 ? 1 : 0;
            ++c->count;
        }
    }

    // Goals held to (--strict) and targets reported beside them. A replay
    // gives the recording back: median distance at most 6 dB over all,
    // every class 3 dB better than shaped noise with a T30 ratio within
    // 0.85..1.15. The default model is held to what it reaches with room:
    // over all at or under the baseline, every class within 4 dB of it, the
    // size budget (median file at most 0.25 of the recording's 16-bit mono
    // size, none over 0.5), a soft hit's tail 6 dB lower on 90 % of files;
    // the targets beyond that (tonal classes 3 dB under the
    // baseline, noisy ones at it, T30 ratios, Force colour, Weight level,
    // cross-synthesis in every kit) are printed met or not. Either way no
    // peak above 1.1 x the recording's and no recording refused.
    std::vector<std::string> targets;  // "met" or "NOT met" lines
    auto target = [&](bool met, const std::string& text) { targets.push_back((met ? "  met:     " : "  NOT met: ") + text); };
    auto format = [](const char* f, double a, double b = 0.0, double c = 0.0) {
        char text[256];
        std::snprintf(text, sizeof text, f, a, b, c);
        return std::string(text);
    };
    const std::vector<std::string> tonal = {"bell/block", "tom", "kick"};
    std::printf("\nper class (median; noise = the shaped-noise baseline on the same files, modes = the modes "
                "alone; excitation kept while within %.0f dB of the modes)\n",
                options.residualMarginDb);
    std::printf("%-12s %4s | %6s %6s %6s %6s | %6s %6s | %5s %5s | %5s %5s | %5s\n", "class", "n", "LSD", "modes",
                "noise", "margin", "span", "rest", "T30r", "noise", "corr", "noise", "peak");
    bool ok = true;
    auto row = [&](const std::string& name, const ClassFigures& c, bool isTotal) {
        const double lsd = Median(c.lsd), base = Median(c.base), t30 = Median(c.t30);
        std::printf("%-12s %4zu | %6.2f %6.2f %6.2f %6.2f | %6.2f %6.2f | %s %s | %5.2f %5.2f | %5.2f\n",
                    name.c_str(), c.count, lsd, Median(c.modesAlone), base, base - lsd, Median(c.span),
                    Median(c.rest), t30Text(t30, !c.t30.empty()).c_str(), t30Text(Median(c.baseT30), !c.baseT30.empty()).c_str(),
                    Median(c.corr), Median(c.baseCorr), c.worstPeak);
        if (options.replay)
        {
            if (isTotal ? lsd > 6.0 : (lsd > base - 3.0 || t30 < 0.85 || t30 > 1.15))
                ok = false;
        }
        else if (isTotal ? lsd > base : lsd > base + 4.0)
            ok = false;
        if (!options.replay && !isTotal)
        {
            const bool isTonal = std::find(tonal.begin(), tonal.end(), name) != tonal.end();
            target(isTonal ? lsd <= base - 3.0 : lsd <= base,
                   name + (isTonal ? " (tonal): LSD 3 dB under the baseline: " : " (noisy): LSD at or under the baseline: ") +
                       format("%.2f against %.2f dB", lsd, base));
            if (!c.t30.empty())
                target(t30 >= 0.85 && t30 <= 1.15, name + format(": T30 ratio within 0.85..1.15: %.2f", t30));
        }
        if (c.worstPeak > bonkel::QualityReport::kOvershoot)
            ok = false;
    };
    for (const auto& [name, c] : classes)
        row(name, c, false);
    row("all", total, true);

    // The model and its parameters per class: file size over the
    // recording's 16-bit mono PCM size (median, largest), excitation length
    // over the sound's, and from renders at Force 1 to 0.2 (five steps) the
    // centroid ratio (files at 0.7 or under that never rise by more than 1 %
    // a step) and the fall of the energy after the first 100 ms (files 6 dB
    // or more lower), and at Weight 0.5, 0.8, 1.2 and 1.5 the peak change
    // less the derived gains (worst of the four; files within 3 dB at all).
    std::printf("\nmodel and parameters per class (%s; medians, with how many files meet each goal)\n",
                options.replay ? "replay: no size budget" : "default: size budget");
    std::printf("%-12s %4s | %5s %5s | %5s | %6s %5s | %6s %5s | %6s %5s\n", "class", "n", "size", "max", "exc/s",
                "F.2 c", "<=.7", "tail", "-6dB", "W dB", "+-3");
    auto modelRow = [&](const std::string& name, const ClassFigures& c) {
        std::printf("%-12s %4zu | %5.2f %5.2f | %5.2f | %6.2f %5zu | %6.1f %5zu | %+6.1f %5zu\n", name.c_str(), c.count,
                    Median(c.size), c.largest, Median(c.excitationShare), Median(c.centroidRatio), c.darker,
                    Median(c.tailDb), c.tailFalls, Median(c.weightWorst), c.weightWithin);
    };
    for (const auto& [name, c] : classes)
        modelRow(name, c);
    modelRow("all", total);
    if (!options.replay)
    {
        const double n = double(std::max<size_t>(total.count, 1));
        const bool sized = Median(total.size) <= 0.25 && total.largest <= 0.5;
        const bool tails = double(total.tailFalls) >= 0.9 * n;
        ok = ok && sized && tails;
        target(sized, format("size: median %.3f of the 16-bit mono PCM size (goal <= 0.25), largest %.3f (<= 0.5)",
                             Median(total.size), total.largest));
        target(tails, format("Force 1 -> 0.2: energy after 100 ms 6 dB lower on %.0f %% of files (goal >= 90 %%)",
                             100.0 * double(total.tailFalls) / n));
        target(double(total.darker) >= 0.9 * n,
               format("Force 1 -> 0.2: centroid <= 0.7 x, never rising, on %.0f %% of files (goal >= 90 %%)",
                      100.0 * double(total.darker) / n));
        target(double(total.weightWithin) >= 0.9 * n,
               format("Weight 0.5/0.8/1.2/1.5: peak change less the derived gains within 3 dB on %.0f %% of files "
                      "(goal >= 90 %%)",
                      100.0 * double(total.weightWithin) / n));
    }
    // The goal is 10 x real time for every recording on one core.
    const size_t underGoal = size_t(std::count_if(speeds.begin(), speeds.end(), [](double v) { return v < 10.0; }));
    std::printf("analysis speed: %.1f x real time over all (%.0f s of audio in %.0f s of CPU), median file %.1f x, "
                "slowest file %.1f x, %zu of %zu files under 10 x\n",
                cpuSeconds > 0.0 ? audioSeconds / cpuSeconds : 0.0, audioSeconds, cpuSeconds,
                speeds.empty() ? 0.0 : Median(speeds), slowest < 1e9 ? slowest : 0.0, underGoal, speeds.size());
    if (options.replay)
        std::printf("goals (replay): median LSD <= 6 dB over all; per class LSD <= noise - 3 dB and 0.85 <= T30r <= "
                    "1.15; peak <= 1.1; no recording refused (%zu refused)\n",
                    refused);
    else
        std::printf("goals (model): median LSD <= noise over all, per class LSD <= noise + 4 dB; median size <= 0.25, "
                    "none > 0.5; Force tail 6 dB lower on >= 90 %% of files; peak <= 1.1; no recording refused (%zu "
                    "refused)\n",
                    refused);
    // Cross-synthesis within each kit: a few exciter/resonator pairs per
    // file; the peak against the louder of the two files' own resyntheses,
    // with and without the level convention.
    struct Pair
    {
        size_t exciter, resonator;
    };
    std::vector<Pair> pairs;
    for (size_t i = 0; i < samples.size(); ++i)
    {
        std::vector<size_t> sameKit;
        for (size_t j = 0; j < samples.size(); ++j)
            if (j != i && samples[j].kit == samples[i].kit && outcomes[j].ok && outcomes[i].ok &&
                outcomes[j].file.sampleRate == outcomes[i].file.sampleRate &&
                outcomes[j].file.poles.size() == outcomes[i].file.poles.size())
                sameKit.push_back(j);
        for (size_t step : {size_t(1), size_t(5), size_t(11)})
            if (step <= sameKit.size())
                pairs.push_back({i, sameKit[(i + step) % sameKit.size()]});
    }
    std::vector<double> crossDb(pairs.size(), 0.0), rawDb(pairs.size(), 0.0);
    next = 0;
    workers.clear();
    for (size_t w = 0; w < std::min(jobs, pairs.size()); ++w)
        workers.emplace_back([&] {
            for (size_t p = next++; p < pairs.size(); p = next++)
            {
                const Outcome& e = outcomes[pairs[p].exciter];
                const Outcome& r = outcomes[pairs[p].resonator];
                const double louder = std::max(e.ownPeak, r.ownPeak);
                const std::lock_guard<std::mutex> lock(Playing());
                const double cross = PeakOf(CrossSynthesizeThroughPlugin(e.file, r.file));
                const double raw = PeakOf(CrossSynthesizeThroughPlugin(WithoutLevelConvention(e.file, e.excitationScale),
                                                                       WithoutLevelConvention(r.file, r.excitationScale)));
                crossDb[p] = 20.0 * std::log10(std::max(cross, 1e-12) / std::max(louder, 1e-12));
                rawDb[p] = 20.0 * std::log10(std::max(raw, 1e-12) / std::max(louder, 1e-12));
            }
        });
    for (std::thread& t : workers)
        t.join();
    auto spread = [](const std::vector<double>& db, const char* label) {
        size_t within = 0;
        double low = 0.0, high = 0.0;
        for (double d : db)
        {
            within += std::fabs(d) <= 6.0 ? 1 : 0;
            low = std::min(low, d);
            high = std::max(high, d);
        }
        std::printf("cross-synthesis %-26s %zu of %zu pairs within 6 dB of the louder own peak, median %+.1f dB, "
                    "range %+.1f .. %+.1f dB\n",
                    label, within, db.size(), Median(db), low, high);
        return within;
    };
    if (verbose)
        for (size_t p = 0; p < pairs.size(); ++p)
            if (std::fabs(crossDb[p]) > 6.0)
                std::printf("  cross %+6.1f dB (without the convention %+6.1f): %s through %s\n", crossDb[p], rawDb[p],
                            samples[pairs[p].exciter].name.c_str(), samples[pairs[p].resonator].name.c_str());
    // Reported, not yet held to: the level convention brings most pairs
    // within 6 dB, not all. A pair whose resonator's modes alone (which no
    // split of level touches) peak more than 6 dB over the louder own peak
    // can only come within it where the wideband half happens to cancel
    // them; those are counted apart.
    const size_t crossWithin = spread(crossDb, "(level convention):");
    spread(rawDb, "(without it, for comparison):");
    size_t modesOver = 0;
    for (const Pair& pair : pairs)
    {
        const double louder = std::max(outcomes[pair.exciter].ownPeak, outcomes[pair.resonator].ownPeak);
        modesOver += outcomes[pair.resonator].modesAlonePeak > 2.0 * louder ? 1 : 0;
    }
    std::printf("cross-synthesis: %zu of %zu pairs have a resonator whose modes alone peak over 6 dB above the "
                "louder own peak\n",
                modesOver, pairs.size());
    if (crossWithin < pairs.size())
        std::printf("cross-synthesis target (every pair within 6 dB) not met: %zu pairs outside\n",
                    pairs.size() - crossWithin);
    for (const char* kit : kTuningKits)
    {
        size_t inKit = 0, within = 0;
        for (size_t p = 0; p < pairs.size(); ++p)
            if (samples[pairs[p].exciter].kit == kit)
            {
                ++inKit;
                within += std::fabs(crossDb[p]) <= 6.0 ? 1 : 0;
            }
        if (inKit > 0)
            target(double(within) >= 0.9 * double(inKit),
                   std::string("cross-synthesis in ") + kit +
                       format(": %.0f of %.0f pairs within 6 dB (goal >= 90 %%)", double(within), double(inKit)));
    }
    if (!targets.empty())
    {
        std::printf("targets of the model (reported, not held to unless listed under goals):\n");
        for (const std::string& t : targets)
            std::printf("%s\n", t.c_str());
    }

    // Goals are judged only over the whole set: a run over nothing, or over
    // part of it, says how much it analysed and what it did not.
    const bool measured = total.count > 0;
    const bool complete = refused == 0 && missingKits.empty();
    std::printf("analysed %zu of %zu recordings found", total.count, samples.size());
    if (!complete)
    {
        std::printf("; not analysed:");
        for (size_t i = 0; i < samples.size(); ++i)
            if (!outcomes[i].ok)
                std::printf(" \"%s/%s\"", samples[i].kit.c_str(), samples[i].name.c_str());
        for (const std::string& kit : missingKits)
            std::printf(" \"%s/\" (no such kit folder)", kit.c_str());
    }
    std::printf("\n");
    if (!measured)
        std::printf("nothing was measured: no recording of the kits was analysed\n");
    else if (!complete)
        std::printf("incomplete run: goals not judged\n");
    else
        std::printf("%s\n", ok ? "all goals met" : "some goals not met");
    return !complete || !measured || (strict && !ok) ? 1 : 0;
}
