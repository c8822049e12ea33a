// Onset, modes, residual, body filter and whitened excitation, in that order.
#include "Analyzer.h"

#include <algorithm>
#include <cmath>
#include <complex>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "ExcitationFit.h"
#include "RealFft.h"
#include "LevelConvention.h"
#include "ReferenceRenderer.h"
#include "Resampler.h"

namespace bonkel
{
namespace
{
// The attack over which no mode may be taken back by the residual (within
// the excitation at most).
constexpr double kAttackProjectionSeconds = 0.3;
constexpr double kShortestProjectionSeconds = 0.02;
// Filler modes may come from the spectrum from this long after the onset,
// at its maxima over +-kFillerReach bins of 4096 down to kFillerFloor
// (power) of the loudest.
constexpr double kFillerTailSeconds = 0.05;
constexpr size_t kFillerReach = 6;
constexpr double kFillerFloor = 1e-4;
// Every octave band of the tail within kBandFloor (power) of the strongest
// holds at least kBandModes modes.
constexpr double kBandFloor = 1e-3;
constexpr size_t kBandModes = 12;
// Under the budget the partial search asks for this many modes at most and
// the fillers take the rest of `modes`: the joint fits cost the square of
// the count, and past this the partials gave no better distance.
constexpr size_t kPartialModes = 48;

// The body filter's poles are drawn in by this factor (see Analyze).
constexpr double kBodyPoleRadius = 0.9;
// The band bank is kept where its fit of the residual leaves at most this
// share of the energy (or no more than the partial fractions leave).
constexpr double kBandBankError = 0.005;

// Bytes the mode records take in the file.
size_t ModeBytes(const std::vector<Mode>& modes)
{
    size_t bytes = 0;
    for (const Mode& m : modes)
        bytes += 12 + 8 * m.breakpoints.size();
    return bytes;
}

// Mode records of `tracks` (strongest first) within `room` bytes: the
// envelopes with as many corners as fit (at least 4 each), then, when even
// that is too much, the weakest modes left out.
std::vector<Mode> ModesWithin(const ModeEstimator& estimator, std::vector<ModeTrack>& tracks, uint32_t endTime,
                              double room)
{
    std::vector<Mode> modes = estimator.ToModes(tracks, endTime);
    if (double(ModeBytes(modes)) <= room)
        return modes;
    size_t low = 4, high = 100;  // the most corners known to fit lies in [low - 1, high)
    std::vector<Mode> best;
    while (low < high)
    {
        const size_t corners = (low + high) / 2;
        std::vector<Mode> tried = estimator.ToModes(tracks, endTime, corners);
        if (double(ModeBytes(tried)) <= room)
        {
            best = std::move(tried);
            low = corners + 1;
        }
        else
            high = corners;
    }
    if (!best.empty())
        return best;
    while (!tracks.empty())
    {
        tracks.resize(tracks.size() - std::max<size_t>(1, tracks.size() / 10));
        modes = estimator.ToModes(tracks, endTime, 4);
        if (double(ModeBytes(modes)) <= room)
            return modes;
    }
    return {};
}
}  // namespace

void Analyzer::KeepFreedMemory()
{
#if defined(__GLIBC__)
    // Blocks up to the largest threshold the allocator takes (32 MB, 16 MB
    // on 32-bit targets) come from its heaps instead of mappings of their
    // own, and the heaps are not trimmed. The trim setting alone would turn
    // off the allocator's own raising of the threshold, so it is made only
    // when the threshold was taken.
    const int largest = int(4 * 1024 * 1024 * sizeof(long));
    if (mallopt(M_MMAP_THRESHOLD, largest) == 1)
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
}

bool Analyzer::Analyze(const Recording& recording, const AnalyzerOptions& options, AnalysisResult& result,
                       std::string& error)
{
    if (options.modes > ModeEstimator::kMaxModes)
    {
        error = "--modes must be at most 127";
        return false;
    }
    if (options.sections < 1 || options.sections > 64)
    {
        error = "--sections must be between 1 and 64";
        return false;
    }
    if (!(options.excitationMs > 0.0) || options.excitationMs > 10000.0)
    {
        error = "--excitation-ms must be above 0 and at most 10000";
        return false;
    }
    if (!options.replay && !(options.sizeBudget > 0.0 && options.sizeBudget <= 16.0))
    {
        error = "the size budget must be above 0 and at most 16 times the recording's 16-bit mono size";
        return false;
    }
    if (!(options.residualMarginDb >= -60.0) || options.residualMarginDb > 120.0)
    {
        error = "the residual margin must be between -60 and 120 dB";
        return false;
    }
    if (recording.samples.empty() || !(recording.sampleRate > 0.0))
    {
        error = "the recording is empty";
        return false;
    }
    const double rate = recording.sampleRate;
    AnalysisResult out;
    if (recording.clippedSamples > 0)
        out.warnings.push_back("the recording is clipped (" + std::to_string(recording.clippedSamples) +
                               " samples at full scale); analysed anyway");
    if (!OnsetDetector::Locate(recording.samples, rate, out.hit, error))
        return false;
    const HitLocation& hit = out.hit;
    const std::vector<double> x(recording.samples.begin(), recording.samples.end());

    BonkelFile& file = out.file;
    file.sampleRate = float(rate);
    file.onsetTime = float(double(hit.onset) / rate);
    file.endTime = uint32_t(hit.end);

    // Narrowband half. Under a size budget the modes come first, as they
    // carry the tail: they may take what the budget leaves after the body
    // filter and an excitation of the attack (kAttackSeconds, with the
    // filter's ring-out), and at least kModeShare of it; the excitation gets
    // the rest.
    const ModeEstimator estimator(x, rate, hit);
    out.tracks = estimator.Estimate(options.replay ? options.modes : std::min(options.modes, kPartialModes));
    if (!options.replay && options.fillModes && options.modes > 0)
    {
        // The modes that are no ringing partial (fillers), so the tail of
        // a noisy sound keeps energy where the partials leave none: first
        // enough in every octave band that holds the tail's energy, then
        // the strongest spectral peaks left, then the loudest places of the
        // tail's spectrum; each at least two peak-search bins from every
        // mode and followed through a short window. They come after the
        // partials, so the budget drops them first.
        const double apart = 2.0 * rate / double(std::max<size_t>(256, size_t(0.1 * rate)));
        std::vector<double> extra;
        auto take = [&](double f) {
            if (out.tracks.size() + extra.size() >= options.modes || !(f > 20.0 && f < 0.5 * rate))
                return false;
            bool near = false;
            for (const ModeTrack& t : out.tracks)
                near = near || std::fabs(t.frequency - f) < apart;
            for (double g : extra)
                near = near || std::fabs(g - f) < apart;
            if (!near)
                extra.push_back(f);
            return !near;
        };
        // The tail's spectrum (after the attack), and its maxima over
        // +-kFillerReach bins, loudest first: a window's sidelobes beside a
        // strong partial are no place for a mode of their own.
        const size_t frame = 4096;
        const double binHz = rate / double(frame);
        const size_t begin = hit.onset + size_t(kFillerTailSeconds * rate);
        std::vector<double> power(frame / 2 + 1, 0.0);
        {
            const RealFft fft(frame);
            std::vector<float> windowed(frame);
            for (size_t start = begin; start + frame <= std::min(hit.end, x.size()); start += frame / 2)
            {
                for (size_t i = 0; i < frame; ++i)
                    windowed[i] = float((0.5 - 0.5 * std::cos(2.0 * M_PI * (double(i) + 0.5) / double(frame))) * x[start + i]);
                const std::vector<std::complex<float>> spectrum = fft.Forward(windowed);
                for (size_t k = 0; k < power.size(); ++k)
                    power[k] += std::norm(spectrum[k]);
            }
        }
        std::vector<size_t> bins;
        for (size_t k = kFillerReach; k + kFillerReach < power.size(); ++k)
        {
            bool highest = power[k] > 0.0;
            for (size_t j = k - kFillerReach; j <= k + kFillerReach && highest; ++j)
                highest = j == k || power[j] < power[k];
            if (highest)
                bins.push_back(k);
        }
        std::sort(bins.begin(), bins.end(), [&](size_t a, size_t b) { return power[a] > power[b]; });
        const double loudest = bins.empty() ? 0.0 : power[bins.front()];

        // Octave bands (centres 62.5 Hz to 16 kHz) within kBandFloor of the
        // strongest get kBandModes modes at least: the weakest partials of
        // the bands that hold more make room.
        std::vector<double> bandPower, bandLow, bandHigh;
        for (double centre = 62.5; centre / std::sqrt(2.0) < 0.5 * rate; centre *= 2.0)
        {
            bandLow.push_back(centre / std::sqrt(2.0));
            bandHigh.push_back(std::min(centre * std::sqrt(2.0), 0.5 * rate));
            double sum = 0.0;
            for (size_t k = size_t(bandLow.back() / binHz); k < power.size() && double(k) * binHz < bandHigh.back(); ++k)
                sum += power[k];
            bandPower.push_back(sum);
        }
        const double strongestBand = bandPower.empty() ? 0.0 : *std::max_element(bandPower.begin(), bandPower.end());
        auto bandOf = [&](double f) {
            for (size_t b = 0; b < bandLow.size(); ++b)
                if (f >= bandLow[b] && f < bandHigh[b])
                    return b;
            return bandLow.size();
        };
        std::vector<size_t> inBand(bandLow.size() + 1, 0), wanted(bandLow.size(), 0);
        for (const ModeTrack& t : out.tracks)
            ++inBand[bandOf(t.frequency)];
        size_t need = 0;
        for (size_t b = 0; b < bandLow.size(); ++b)
            if (strongestBand > 0.0 && bandPower[b] >= kBandFloor * strongestBand && inBand[b] < kBandModes)
            {
                wanted[b] = kBandModes - inBand[b];
                need += wanted[b];
            }
        for (size_t i = out.tracks.size(); i-- > 0 && out.tracks.size() + need > options.modes;)
        {
            const size_t b = bandOf(out.tracks[i].frequency);
            if (b < bandLow.size() && inBand[b] > kBandModes && !out.tracks[i].onGlide)
            {
                --inBand[b];
                out.tracks.erase(out.tracks.begin() + long(i));
            }
        }
        for (size_t b = 0; b < wanted.size(); ++b)
            for (size_t k : bins)
            {
                if (wanted[b] == 0 || power[k] < kFillerFloor * loudest)
                    break;
                const double f = double(k) * binHz;
                if (bandOf(f) == b && take(f))
                    --wanted[b];
            }

        for (double f : estimator.FindPeaks(160))
            take(f);
        for (size_t k : bins)
        {
            if (power[k] < kFillerFloor * loudest)
                break;
            take(double(k) * binHz);
        }
        std::vector<ModeTrack> filled;
        if (!extra.empty())
            estimator.Track(extra, filled, false, 0.02);
        for (ModeTrack& t : filled)
            if (!t.envelope.empty())
            {
                t.filler = true;
                out.tracks.push_back(std::move(t));
            }
    }
    size_t excitationRoom = x.size() + size_t(options.excitationMs * 0.001 * rate) + 1;
    if (options.replay)
        file.modes = estimator.ToModes(out.tracks, file.endTime, 100, false);
    else
    {
        constexpr double kAttackSeconds = 0.030;
        constexpr double kRingSeconds = 0.020;
        constexpr double kModeShare = 0.4;
        const double budget = std::floor(options.sizeBudget * 2.0 * double(x.size()));
        const double spare = budget - double(BonkelFile::kHeaderBytes + 16 * 2 * options.sections);
        const double attack = 4.0 * (double(hit.onset) + (kAttackSeconds + kRingSeconds) * rate);
        const double forModes = std::max(spare - attack, kModeShare * spare);
        file.modes = ModesWithin(estimator, out.tracks, file.endTime, forModes);
        excitationRoom = size_t(std::max(0.0, (spare - double(ModeBytes(file.modes))) / 4.0));
        // Fillers need an excitation that can take their attack over (see
        // the cut below); where the budget leaves none, they go.
        const bool fillers = std::any_of(out.tracks.begin(), out.tracks.end(), [](const ModeTrack& t) { return t.filler; });
        if (fillers && excitationRoom < hit.onset + size_t((kShortestProjectionSeconds + kRingSeconds) * rate))
        {
            out.tracks.erase(std::remove_if(out.tracks.begin(), out.tracks.end(), [](const ModeTrack& t) { return t.filler; }),
                             out.tracks.end());
            file.modes = ModesWithin(estimator, out.tracks, file.endTime, forModes);
            excitationRoom = size_t(std::max(0.0, (spare - double(ModeBytes(file.modes))) / 4.0));
        }
    }

    // A mode that overshoots the recording at the attack leaves its own
    // partial, inverted, in the residual: the two halves then cancel, and
    // any change that moves one and not the other (Weight warps the modes
    // and not the excitation) makes the hit louder. Over the attack each
    // mode is cut back by the part of it the residual takes away (its
    // projection on the residual, when negative), so the residual holds no
    // mode inverted.
    {
        // Within the excitation (less its ring-out) at most: later the
        // modes sound alone and must keep their level.
        const size_t excitationEnd = excitationRoom > size_t(0.020 * rate) ? excitationRoom - size_t(0.020 * rate) : 0;
        const size_t attackEnd =
            std::min({x.size(), hit.onset + size_t(kAttackProjectionSeconds * rate), excitationEnd});
        const std::vector<double> before = ReferenceRenderer::RenderModes(file, rate, attackEnd);
        BonkelFile one = file;
        size_t addedCorners = 0;
        // An excitation shorter than kShortestProjectionSeconds cannot take
        // the modes' part over: it would end in the middle of it.
        const bool longEnough = attackEnd > hit.onset + size_t(kShortestProjectionSeconds * rate);
        // Cuts a mode's envelope by `factor` before attackEnd, with a corner
        // there that keeps the envelope after it as it was.
        auto cutAttack = [&](Mode& mode, double factor) {
            std::vector<Breakpoint>& corners = mode.breakpoints;
            const auto after = std::find_if(corners.begin(), corners.end(),
                                            [&](const Breakpoint& b) { return b.time >= attackEnd; });
            if (after == corners.begin() || attackEnd >= file.endTime)
                return;
            if (after == corners.end() || after->time > attackEnd)
            {
                if (corners.size() >= 100)
                    return;
                const Breakpoint& b0 = *(after - 1);
                const double t1 = after == corners.end() ? double(file.endTime) : double(after->time);
                const double g1 = after == corners.end() ? 0.0 : double(after->gain);
                const double g = double(b0.gain) + (g1 - double(b0.gain)) * (double(attackEnd) - double(b0.time)) /
                                                       std::max(1.0, t1 - double(b0.time));
                corners.insert(after, Breakpoint{uint32_t(attackEnd), float(g)});
                ++addedCorners;
            }
            for (Breakpoint& b : corners)
                if (b.time < attackEnd)
                    b.gain *= float(factor);
        };
        for (Mode& mode : file.modes)
        {
            if (!longEnough)
                break;
            one.modes.assign(1, mode);
            const std::vector<double> alone = ReferenceRenderer::RenderModes(one, rate, attackEnd);
            double cross = 0.0, own = 0.0;
            for (size_t n = hit.onset; n < attackEnd; ++n)
            {
                cross += (x[n] - before[n]) * alone[n];
                own += alone[n] * alone[n];
            }
            const double c = own > 0.0 ? cross / own : 0.0;
            if (longEnough && c < 0.0)
                cutAttack(mode, std::max(0.0, 1.0 + c));
        }
        // The modes together no louder over the attack than the recording:
        // close modes (a glide's) overshoot together where each alone does
        // not.
        if (longEnough)
        {
            const std::vector<double> after = ReferenceRenderer::RenderModes(file, rate, attackEnd);
            double modalPeak = 0.0, peak = 0.0;
            for (size_t n = hit.onset; n < attackEnd; ++n)
            {
                modalPeak = std::max(modalPeak, std::fabs(after[n]));
                peak = std::max(peak, std::fabs(x[n]));
            }
            if (modalPeak > peak)
                for (Mode& mode : file.modes)
                    cutAttack(mode, peak / modalPeak);
        }
        // Each added corner takes the room of two excitation samples.
        excitationRoom = excitationRoom > 2 * addedCorners ? excitationRoom - 2 * addedCorners : 0;
    }

    // Wideband half: what the modes leave.
    const std::vector<double> modal = ReferenceRenderer::RenderModes(file, rate, x.size());
    std::vector<double> residual(x.size());
    for (size_t n = 0; n < x.size(); ++n)
        residual[n] = x[n] - modal[n];

    // Excitation length from the residual, what the modes leave: it carries
    // the sound while it stands out of the recording's noise and is not far
    // under the modes; noisy instruments (snares, hats, cymbals) keep a long
    // excitation, tonal ones a short one. Within the limit after the onset,
    // with room for the body filter to ring out.
    const size_t window = std::max<size_t>(16, size_t(0.010 * rate));
    const size_t hop = window / 2;
    const std::vector<float> residualFloat(residual.begin(), residual.end());
    const std::vector<float> modalFloat(modal.begin(), modal.end());
    const std::vector<double> rms = OnsetDetector::RmsFrames(residualFloat, hit.onset, x.size(), window, hop);
    const std::vector<double> modalRms = OnsetDetector::RmsFrames(modalFloat, hit.onset, x.size(), window, hop);
    const double peak = rms.empty() ? 0.0 : *std::max_element(rms.begin(), rms.end());
    const double quiet = std::max(2.0 * hit.noiseRms, peak * 1e-3);
    const double underModes = std::pow(10.0, -options.residualMarginDb / 20.0);
    size_t decayed = hit.onset + window;
    for (size_t i = 0; i < rms.size(); ++i)
        if (rms[i] > quiet && rms[i] > underModes * modalRms[i] && hit.onset + i * hop < hit.end)
            decayed = hit.onset + i * hop + window;
    const size_t limit = std::min(hit.onset + std::max<size_t>(window, size_t(options.excitationMs * 0.001 * rate)),
                                  std::max(excitationRoom, hit.onset + window));
    const size_t ring = std::min(size_t(0.020 * rate), (limit - hit.onset) / 3);
    const size_t active = std::min(decayed, limit - ring);
    const size_t total = std::min(active + ring, limit);

    // Body filter at the output rate: residual at 48 kHz, linear prediction
    // over the hit, then the inverse filter gives the excitation.
    const double out48 = ReferenceRenderer::kOutputRate;
    const Resampler up(rate, out48);
    std::vector<double> head(residual.begin(), residual.begin() + long(std::min(total, residual.size())));
    head.resize(total, 0.0);
    const std::vector<double> residual48 = up.Process(head);
    const size_t onset48 = size_t(double(hit.onset) * out48 / rate);
    const size_t active48 = std::min(residual48.size(), size_t(double(active) * out48 / rate));
    // The fit looks at the loud part of the residual: until it has fallen
    // 30 dB under its peak, where the body rings rather than the leftovers of
    // the modes.
    size_t loud = hit.onset + window;
    for (size_t i = 0; i < rms.size(); ++i)
        if (rms[i] > peak * 0.03)
            loud = hit.onset + i * (window / 2) + window;
    // It starts 1 ms after the onset: an onset found a sample early or late
    // leaves a click of the modes' first sample in the residual, broadband
    // and loud next to a body that is only starting to ring, and the
    // prediction would spend its poles on it.
    const size_t fitEnd48 = std::min(active48, size_t(double(loud) * out48 / rate));
    const size_t fitBegin48 = onset48 + size_t(0.001 * out48);
    const std::vector<double> a =
        BodyFilterFit::Lpc(residual48, fitBegin48, std::max(fitEnd48, fitBegin48 + 8 * options.sections),
                           2 * options.sections, out48);
    // Every pole drawn in by kBodyPoleRadius (the polynomial's coefficient k
    // times its k-th power): the body's resonances broaden to a kilohertz
    // and more and the excitation keeps the spectral detail. Weight warps
    // the body's frequencies; a sharp resonance warped changes its bandwidth,
    // and so the body's gain, by several dB, a broad one hardly at all.
    std::vector<double> expanded = a;
    double radius = 1.0;
    for (double& c : expanded)
    {
        c *= radius;
        radius *= kBodyPoleRadius;
    }
    out.bodyFilter = BodyFilterFit::FromDenominator(expanded);
    std::vector<double> excitation48 = BodyFilterFit::Whiten(out.bodyFilter.denominator, residual48);
    std::vector<double> goal(residual48.begin(), residual48.begin() + long(std::min(residual48.size(), active48)));
    // Fade the last 5 ms (20 ms for excitations longer than 200 ms) before
    // the ring-out room, then silence: a tail cut in full voice clicks.
    const size_t fadeSeconds48 = active48 > onset48 + size_t(0.2 * out48) ? size_t(0.020 * out48) : size_t(0.005 * out48);
    const size_t fade = std::min(active48, fadeSeconds48);
    for (size_t n = 0; n < excitation48.size(); ++n)
    {
        if (n >= active48)
            excitation48[n] = 0.0;
        else if (n + fade >= active48)
        {
            const double f = 0.5 + 0.5 * std::cos(M_PI * double(n + fade - active48 + 1) / double(fade + 1));
            excitation48[n] *= f;
            goal[n] *= f;
        }
    }
    file.excitation = ExcitationFit::ToFileRate(excitation48, total, file.sampleRate, out.bodyFilter);

    // The band bank, where it gives the residual back about as well: its
    // sections do not cancel one another, so a soft hit, which keeps the
    // last (lowest) sections, sounds darker, and the Weight warp, which moves
    // every band alike, leaves the body's level as it is. The partial
    // fractions of 1 / A are the inverse of the whitening, exact where the
    // bank is not (a hat's top octaves, a few bands wide, fit worst).
    auto fitError = [&](const BodyFilter& body, const std::vector<float>& excitation) {
        BonkelFile trial;
        trial.sampleRate = file.sampleRate;
        trial.excitation = excitation;
        const std::vector<double> played = ReferenceRenderer::ResampleExcitation(trial);
        const std::vector<double> through =
            ReferenceRenderer::ApplyBodyFilter(body.poles, body.residues, body.directGain, played);
        double missed = 0.0, energy = 0.0;
        for (size_t n = onset48; n < std::min(through.size(), residual48.size()); ++n)
        {
            const double want = n < goal.size() ? goal[n] : 0.0;
            missed += (through[n] - want) * (through[n] - want);
            energy += want * want;
        }
        return energy > 0.0 ? missed / energy : 1.0;
    };
    if (options.bandBank && !options.replay && total > hit.onset)
    {
        const BodyFilter bank = BodyFilterFit::BandBank(out.bodyFilter, options.sections, out48);
        const std::vector<float> banked = ExcitationFit::ToFileRate(
            excitation48, total, file.sampleRate, bank, &goal, double(excitation48.size()) / out48);
        const double allPoleError = fitError(out.bodyFilter, file.excitation);
        const double bankError = fitError(bank, banked);
        if (bankError <= std::max(allPoleError, kBandBankError))
        {
            out.bodyFilter = bank;
            file.excitation = banked;
        }
    }

    file.directGain = float(out.bodyFilter.directGain);
    for (size_t i = 0; i < out.bodyFilter.poles.size(); ++i)
    {
        file.poles.emplace_back(float(out.bodyFilter.poles[i].real()), float(out.bodyFilter.poles[i].imag()));
        file.residues.emplace_back(float(out.bodyFilter.residues[i].real()),
                                   float(out.bodyFilter.residues[i].imag()));
    }
    for (float v : file.excitation)
        if (!std::isfinite(v))
        {
            error = "the analysis did not converge (the excitation is not finite)";
            return false;
        }
    // Lowest mode first: a soft hit keeps the first modes (the plug-in's
    // Force weighting), so it keeps the low partials and sounds darker.
    std::stable_sort(file.modes.begin(), file.modes.end(),
                     [](const Mode& l, const Mode& r) { return l.baseFrequency < r.baseFrequency; });
    out.excitationScale = LevelConvention::Apply(file);
    result = std::move(out);
    return true;
}
}  // namespace bonkel
