// Mode search: STFT peaks after the onset, split by ESPRIT on each peak's band, then tracked
// by a joint windowed least-squares fit whose phase slope refines every frequency.
#include "ModeEstimator.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "RealFft.h"

namespace bonkel
{
namespace
{
constexpr double kTwoPi = 2.0 * M_PI;
constexpr double kLongestWindowSeconds = 0.5;
constexpr double kShortestWindowSeconds = 0.02;

size_t PowerOfTwoAtMost(size_t n)
{
    size_t p = 1;
    while (p * 2 <= n)
        p *= 2;
    return p;
}

double WrapPhase(double phase)
{
    phase = std::fmod(phase, kTwoPi);
    return phase < 0.0 ? phase + kTwoPi : phase;
}

// Sum over n = -h..h of cos(theta n).
double Dirichlet(double theta, long h)
{
    const double s = std::sin(0.5 * theta);
    if (std::fabs(s) < 1e-12)
        return double(2 * h + 1);
    return std::sin((double(h) + 0.5) * theta) / s;
}

// Sum over n = -h..h of w(n) cos(theta n) for the Hann window
// w(n) = 0.5 + 0.5 cos(pi n / (h + 1)).
double HannCosineSum(double theta, long h)
{
    const double shift = M_PI / double(h + 1);
    return 0.5 * Dirichlet(theta, h) + 0.25 * (Dirichlet(theta + shift, h) + Dirichlet(theta - shift, h));
}

// Kaiser-windowed sinc low-pass, unit gain at DC.
std::vector<double> LowPass(double cutoff, double rate, size_t length)
{
    std::vector<double> h(length);
    const double beta = 7.0;
    const double centre = 0.5 * double(length - 1);
    const double norm = std::cyl_bessel_i(0.0, beta);
    double sum = 0.0;
    for (size_t i = 0; i < length; ++i)
    {
        const double t = double(i) - centre;
        const double u = t / (centre + 1.0);
        const double window = std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1.0 - u * u))) / norm;
        const double x = kTwoPi * cutoff / rate * t;
        h[i] = (std::fabs(x) < 1e-12 ? 1.0 : std::sin(x) / x) * window;
        sum += h[i];
    }
    for (double& v : h)
        v /= sum;
    return h;
}
}  // namespace

ModeEstimator::ModeEstimator(const std::vector<double>& samples, double sampleRate, const HitLocation& hit)
    : x_(samples), rate_(sampleRate), hit_(hit)
{
    const size_t length = hit_.end - hit_.onset;
    peakWindow_ = std::max<size_t>(256, PowerOfTwoAtMost(std::min(length, size_t(0.1 * rate_))));

    // Spectra of the decay at a few window lengths, zero-padded 8 times.
    for (double seconds : {2.0, 0.5, 0.2, 0.05})
    {
        const size_t window = std::min(length, size_t(seconds * rate_));
        if (window < 64 || (!decaySpectra_.empty() && window >= length))
            continue;
        const size_t fftSize = 2 * PowerOfTwoAtMost(16 * window - 1);
        const RealFft fft(fftSize);
        std::vector<float> frame(fftSize, 0.0f);
        double sum = 0.0;
        double squares = 0.0;
        for (size_t i = 0; i < window && hit_.onset + i < x_.size(); ++i)
        {
            const double w = 0.5 - 0.5 * std::cos(kTwoPi * (double(i) + 0.5) / double(window));
            frame[i] = float(w * x_[hit_.onset + i]);
            sum += w;
            squares += w * w;
        }
        const std::vector<std::complex<float>> spectrum = fft.Forward(frame);
        DecaySpectrum s;
        s.bin = rate_ / double(fftSize);
        s.pad = std::max<size_t>(1, fftSize / window);
        s.db.resize(spectrum.size());
        for (size_t i = 0; i < spectrum.size(); ++i)
            s.db[i] = 10.0 * std::log10(4.0 * std::norm(spectrum[i]) / (sum * sum) + 1e-30);
        s.noiseDb = 10.0 * std::log10(4.0 * hit_.noiseRms * hit_.noiseRms * squares / (sum * sum) + 1e-30);
        decaySpectra_.push_back(std::move(s));
    }
}

bool ModeEstimator::IsSpectralPeak(double frequency) const
{
    const double tolerance = std::max(1.0, 0.005 * frequency);
    std::vector<double> scratch;
    for (const DecaySpectrum& s : decaySpectra_)
    {
        const std::vector<double>& db = s.db;
        const long first = std::max(1L, long(std::floor((frequency - tolerance) / s.bin)) - 1);
        const long last = std::min(long(db.size()) - 2, long(std::ceil((frequency + tolerance) / s.bin)) + 1);
        for (long k = first; k <= last; ++k)
        {
            const double c = db[size_t(k)];
            if (!(c >= db[size_t(k - 1)] && c > db[size_t(k + 1)]) || c < s.noiseDb + 6.0)
                continue;
            const double l = db[size_t(k - 1)];
            const double h = db[size_t(k + 1)];
            const double denom = l - 2.0 * c + h;
            const double peak = (double(k) + (denom < 0.0 ? 0.5 * (l - h) / denom : 0.0)) * s.bin;
            if (std::fabs(peak - frequency) > tolerance)
                continue;
            // Stands 6 dB above the median level within +-20 window bins.
            scratch.clear();
            const long step = std::max(1L, long(s.pad) / 2);
            for (long j = k - 20 * long(s.pad); j <= k + 20 * long(s.pad); j += step)
                if (j >= 0 && j < long(db.size()))
                    scratch.push_back(db[size_t(j)]);
            std::nth_element(scratch.begin(), scratch.begin() + long(scratch.size() / 2), scratch.end());
            if (c >= scratch[scratch.size() / 2] + 6.0)
                return true;
        }
    }
    return false;
}

std::vector<double> ModeEstimator::FindPeaks(size_t maxPeaks) const
{
    const size_t window = peakWindow_;
    const size_t pad = 4;
    RealFft fft(window * pad);
    const size_t bins = window * pad / 2 + 1;

    // Mean power over the first second after the onset.
    std::vector<float> signal(x_.begin(), x_.end());
    const size_t stop = std::min(hit_.end, hit_.onset + size_t(rate_));
    std::vector<double> power(bins, 0.0);
    size_t frames = 0;
    for (size_t start = hit_.onset; frames == 0 || start + window <= stop; start += window / 2)
    {
        const std::vector<float> p = fft.HannPower(signal.data(), signal.size(), long(start), window);
        for (size_t i = 0; i < bins; ++i)
            power[i] += p[i];
        ++frames;
    }
    std::vector<double> db(bins);
    for (size_t i = 0; i < bins; ++i)
        db[i] = 10.0 * std::log10(power[i] / double(frames) + 1e-30);
    const double top = *std::max_element(db.begin(), db.end());

    // Local floor: median level over +-12 analysis bins.
    const long half = long(12 * pad);
    std::vector<double> floor(bins);
    std::vector<double> scratch;
    for (long i = 0; i < long(bins); ++i)
    {
        const long a = std::max(0L, i - half);
        const long b = std::min(long(bins) - 1, i + half);
        scratch.assign(db.begin() + a, db.begin() + b + 1);
        std::nth_element(scratch.begin(), scratch.begin() + long(scratch.size() / 2), scratch.end());
        floor[size_t(i)] = scratch[scratch.size() / 2];
    }

    struct Peak
    {
        double frequency;
        double level;
    };
    std::vector<Peak> peaks;
    const double binHz = rate_ / double(window * pad);
    const double highest = std::min(0.45 * rate_, 22000.0);
    for (size_t i = 2; i + 2 < bins; ++i)
    {
        const double f = double(i) * binHz;
        if (f < 20.0 || f > highest)
            continue;
        if (!(db[i] > db[i - 1] && db[i] >= db[i + 1] && db[i] > db[i - 2] && db[i] >= db[i + 2]))
            continue;
        if (db[i] - floor[i] < 8.0 || db[i] < top - 70.0)
            continue;
        // Parabolic interpolation of the log spectrum.
        const double a = db[i - 1];
        const double b = db[i];
        const double c = db[i + 1];
        const double denom = a - 2.0 * b + c;
        const double offset = denom < 0.0 ? 0.5 * (a - c) / denom : 0.0;
        peaks.push_back({(double(i) + offset) * binHz, b - 0.25 * (a - c) * offset});
    }
    std::sort(peaks.begin(), peaks.end(), [](const Peak& l, const Peak& r) { return l.level > r.level; });

    // Drop the side lobes of stronger peaks: within six analysis bins a peak
    // must come within 28 dB of the stronger one.
    std::vector<Peak> kept;
    const double analysisBin = rate_ / double(window);
    for (const Peak& p : peaks)
    {
        bool lobe = false;
        for (const Peak& k : kept)
            if (std::fabs(k.frequency - p.frequency) < 6.0 * analysisBin && p.level < k.level - 28.0)
                lobe = true;
        if (!lobe)
            kept.push_back(p);
        if (kept.size() >= maxPeaks)
            break;
    }
    std::vector<double> out;
    for (const Peak& p : kept)
        out.push_back(p.frequency);
    return out;
}

std::vector<double> ModeEstimator::RefineBand(double centre, double halfBand) const
{
    const double cutoff = 1.5 * halfBand;
    size_t filterLength = size_t(std::ceil(4.0 * rate_ / cutoff)) | 1u;
    const size_t decimation = std::max<size_t>(1, size_t(rate_ / (4.0 * cutoff)));
    const size_t first = hit_.onset + filterLength - 1;
    const size_t maxSamples = 256;
    if (first >= hit_.end)
        return {centre};
    const size_t available = (hit_.end - first) / decimation;
    const size_t count = std::min(available, maxSamples);
    if (count < 32)
        return {centre};

    // All bands share one filter: designed once.
    if (lowPassCutoff_ != cutoff || lowPass_.size() != filterLength)
    {
        lowPass_ = LowPass(cutoff, rate_, filterLength);
        lowPassCutoff_ = cutoff;
    }
    const std::vector<double>& h = lowPass_;
    const double omega = kTwoPi * centre / rate_;
    // Demodulated signal over the region the filter reads.
    const size_t regionStart = first + 1 - filterLength;
    const size_t regionEnd = first + (count - 1) * decimation + 1;
    std::vector<std::complex<double>> shifted(regionEnd - regionStart);
    const std::complex<double> rotate = std::polar(1.0, -omega);
    std::complex<double> carrier;
    for (size_t n = regionStart; n < regionEnd; ++n)
    {
        if (((n - regionStart) & 1023) == 0)
            carrier = std::polar(1.0, -std::fmod(omega * double(n), kTwoPi));
        shifted[n - regionStart] = x_[n] * carrier;
        carrier *= rotate;
    }
    Eigen::VectorXcd y(static_cast<long>(count));
    for (size_t m = 0; m < count; ++m)
    {
        const size_t n = first + m * decimation - regionStart;
        std::complex<double> sum = 0.0;
        for (size_t l = 0; l < filterLength; ++l)
            sum += h[l] * shifted[n - l];
        y(long(m)) = sum;
    }

    // Hankel matrix, its signal subspace, and the rotation between the
    // subspace shifted by one sample: its eigenvalues are the poles.
    const long rows = long(count) * 2 / 3;
    const long cols = long(count) - rows + 1;
    Eigen::MatrixXcd hankel(rows, cols);
    for (long i = 0; i < rows; ++i)
        for (long j = 0; j < cols; ++j)
            hankel(i, j) = y(i + j);
    Eigen::BDCSVD<Eigen::MatrixXcd> svd(hankel, Eigen::ComputeThinU);
    const Eigen::VectorXd sv = svd.singularValues();
    long order = 1;
    while (order < 4 && order < sv.size() && sv(order) > sv(0) * 0.03)
        ++order;
    const Eigen::MatrixXcd u = svd.matrixU().leftCols(order);
    const Eigen::MatrixXcd u1 = u.topRows(rows - 1);
    const Eigen::MatrixXcd u2 = u.bottomRows(rows - 1);
    const Eigen::MatrixXcd phi = u1.completeOrthogonalDecomposition().solve(u2);
    Eigen::ComplexEigenSolver<Eigen::MatrixXcd> eig(phi);
    if (eig.info() != Eigen::Success)
        return {centre};

    std::vector<double> out;
    const double subRate = rate_ / double(decimation);
    for (long k = 0; k < order; ++k)
    {
        const std::complex<double> z = eig.eigenvalues()(k);
        const double magnitude = std::abs(z);
        const double f = centre + std::arg(z) * subRate / kTwoPi;
        // Modes ring: a time constant of at least 5 ms, not growing fast.
        const double tau = magnitude < 1.0 ? -1.0 / (subRate * std::log(std::max(magnitude, 1e-12))) : 1e9;
        if (std::fabs(f - centre) <= halfBand && magnitude < 1.05 && tau > 0.005)
            out.push_back(f);
    }
    if (out.empty())
        out.push_back(centre);
    return out;
}

void ModeEstimator::Track(const std::vector<double>& frequencies, std::vector<ModeTrack>& tracks,
                          bool refineFrequencies, double windowSeconds, bool quick) const
{
    const size_t k = frequencies.size();
    tracks.assign(k, ModeTrack{});
    if (k == 0)
        return;
    std::vector<double> sorted = frequencies;
    std::sort(sorted.begin(), sorted.end());
    double minGap = rate_;
    for (size_t i = 1; i < k; ++i)
        minGap = std::min(minGap, sorted[i] - sorted[i - 1]);

    // Window long enough to tell the closest modes apart, short enough to
    // follow the decay.
    const size_t segment = hit_.end - hit_.onset;
    double lengthSeconds = windowSeconds > 0.0 ? windowSeconds
                                               : std::clamp(2.2 / std::max(minGap, 1e-3), 0.02, kLongestWindowSeconds);
    size_t length = std::min(size_t(lengthSeconds * rate_), segment);
    length = std::max<size_t>(length, 33);
    long half = long((length - 1) / 2);
    length = size_t(2 * half + 1);
    const size_t hop = std::max<size_t>(std::max<size_t>(1, length / (quick ? 2 : 4)), size_t(0.005 * rate_));
    const size_t spanEnd =
        quick ? std::min(hit_.end, hit_.onset + std::max(length, size_t(2.0 * rate_))) : hit_.end;

    std::vector<double> omega(k);
    for (size_t i = 0; i < k; ++i)
        omega[i] = kTwoPi * frequencies[i] / rate_;

    std::vector<double> window(length);
    double windowSum = 0.0;
    double windowSquares = 0.0;
    for (long n = -half; n <= half; ++n)
    {
        const double w = 0.5 + 0.5 * std::cos(M_PI * double(n) / double(half + 1));
        window[size_t(n + half)] = w;
        windowSum += w;
        windowSquares += w * w;
    }

    for (int pass = 0; pass < (refineFrequencies ? 3 : 1); ++pass)
    {
        // Gram matrices of the cosine and the sine columns; the cross terms
        // vanish for a symmetric window.
        Eigen::MatrixXd gc(static_cast<long>(k), static_cast<long>(k));
        Eigen::MatrixXd gs(static_cast<long>(k), static_cast<long>(k));
        for (size_t a = 0; a < k; ++a)
            for (size_t b = 0; b < k; ++b)
            {
                const double difference = HannCosineSum(omega[a] - omega[b], half);
                const double sum = HannCosineSum(omega[a] + omega[b], half);
                gc(long(a), long(b)) = 0.5 * (difference + sum);
                gs(long(a), long(b)) = 0.5 * (difference - sum);
            }
        const double ridge = 1e-3 * 0.5 * windowSum;
        gc.diagonal().array() += ridge;
        gs.diagonal().array() += ridge;
        const Eigen::LDLT<Eigen::MatrixXd> solveC(gc);
        const Eigen::LDLT<Eigen::MatrixXd> solveS(gs);

        // Frame centres, then per mode the windowed cosine and sine of the
        // frame once, correlated with every frame (vectorised dot products),
        // then one solve for all frames.
        std::vector<double> centres;
        for (size_t centre = hit_.onset + size_t(half); centre + size_t(half) < std::max(spanEnd, hit_.onset + length);
             centre += hop)
        {
            if (centre + size_t(half) >= x_.size())
                break;
            centres.push_back(double(centre));
        }
        const long frames = long(centres.size());
        Eigen::MatrixXd bc(static_cast<long>(k), frames);
        Eigen::MatrixXd bs(static_cast<long>(k), frames);
        Eigen::VectorXd cosine(static_cast<long>(length));
        Eigen::VectorXd sine(static_cast<long>(length));
        for (size_t i = 0; i < k; ++i)
        {
            // The carrier by rotation, restarted exactly every 1024 samples.
            const std::complex<double> rotate = std::polar(1.0, omega[i]);
            std::complex<double> carrier;
            for (long n = -half; n <= half; ++n)
            {
                if (((n + half) & 1023) == 0)
                    carrier = std::polar(1.0, omega[i] * double(n));
                cosine(n + half) = window[size_t(n + half)] * carrier.real();
                sine(n + half) = window[size_t(n + half)] * carrier.imag();
                carrier *= rotate;
            }
            for (long m = 0; m < frames; ++m)
            {
                const Eigen::Map<const Eigen::VectorXd> frame(x_.data() + (size_t(centres[size_t(m)]) - size_t(half)),
                                                              static_cast<long>(length));
                bc(long(i), m) = frame.dot(cosine);  // sum of w x cos
                bs(long(i), m) = frame.dot(sine);    // sum of w x sin
            }
        }
        const Eigen::MatrixXd ac = solveC.solve(bc);
        const Eigen::MatrixXd as = solveS.solve(bs);
        std::vector<std::vector<std::complex<double>>> amplitude(k);
        for (size_t i = 0; i < k; ++i)
            for (long m = 0; m < frames; ++m)
                amplitude[i].push_back({ac(long(i), m), -as(long(i), m)});  // x ~ Re(c e^{j w n})

        const double noise = hit_.noiseRms * 2.0 * std::sqrt(windowSquares) / windowSum;
        for (size_t i = 0; i < k; ++i)
        {
            ModeTrack& t = tracks[i];
            t.noiseAmplitude = noise;
            t.envelope.clear();
            t.energy = 0.0;
            double peak = 0.0;
            for (size_t m = 0; m < centres.size(); ++m)
            {
                // A window over a decay weighs the louder early half more:
                // divide out the window's mean of exp(-rate n) at the local
                // decay rate.
                double a = std::abs(amplitude[i][m]);
                if (centres.size() >= 2)
                {
                    const size_t lo = m > 0 ? m - 1 : m;
                    const size_t hi = m + 1 < centres.size() ? m + 1 : m;
                    const double alo = std::abs(amplitude[i][lo]);
                    const double ahi = std::abs(amplitude[i][hi]);
                    if (alo > 0.0 && ahi > 0.0 && hi > lo)
                    {
                        const double rate = std::log(alo / ahi) / (centres[hi] - centres[lo]);
                        const long stride = std::max(1L, half / 64);
                        double bias = 0.0;
                        double weight = 0.0;
                        for (long n = -half; n <= half; n += stride)
                        {
                            const double w = window[size_t(n + half)];
                            bias += w * std::cosh(std::min(std::fabs(rate * double(n)), 30.0));
                            weight += w;
                        }
                        a /= bias / weight;
                    }
                }
                t.envelope.push_back({centres[m], a});
                t.energy += a * a * double(hop);
                peak = std::max(peak, a);
            }
            // Phase at each centre against the model phase0 + omega n: its
            // slope over the frames that stand above the noise corrects the
            // frequency; its weighted mean gives the start phase.
            std::vector<double> times;
            std::vector<double> phases;
            std::vector<double> weights;
            double previous = 0.0;
            for (size_t m = 0; m < centres.size(); ++m)
            {
                const double a = std::abs(amplitude[i][m]);
                if (a < 3.0 * noise || a < peak * 0.01)
                    continue;
                double ph = std::arg(amplitude[i][m]) - std::fmod(omega[i] * centres[m], kTwoPi);
                if (!phases.empty())
                    ph = previous + std::remainder(ph - previous, kTwoPi);
                else
                    ph = std::remainder(ph, kTwoPi);
                previous = ph;
                times.push_back(centres[m]);
                phases.push_back(ph);
                weights.push_back(a * a);
            }
            double slope = 0.0;
            double intercept = phases.empty() ? std::arg(amplitude[i].empty() ? 1.0 : amplitude[i][0]) : phases[0];
            if (phases.size() >= 3)
            {
                double sw = 0, st = 0, sp = 0;
                for (size_t m = 0; m < phases.size(); ++m)
                {
                    sw += weights[m];
                    st += weights[m] * times[m];
                    sp += weights[m] * phases[m];
                }
                const double mt = st / sw;
                const double mp = sp / sw;
                double stt = 0, stp = 0;
                for (size_t m = 0; m < phases.size(); ++m)
                {
                    stt += weights[m] * (times[m] - mt) * (times[m] - mt);
                    stp += weights[m] * (times[m] - mt) * (phases[m] - mp);
                }
                slope = stt > 0.0 ? stp / stt : 0.0;
                intercept = mp - slope * mt;
            }
            // At most half a bin of the tracking window per pass.
            const double limit = 0.5 * kTwoPi / double(length);
            if (refineFrequencies && pass < 2)
                omega[i] += std::clamp(slope, -limit, limit);
            t.frequency = omega[i] * rate_ / kTwoPi;
            t.initialPhase = WrapPhase(intercept);
        }
    }
}

std::vector<ModeTrack> ModeEstimator::Estimate(size_t maxModes) const
{
    maxModes = std::min(maxModes, kMaxModes);
    if (maxModes == 0)
        return {};
    const std::vector<double> peaks = FindPeaks(std::min<size_t>(3 * maxModes, 160));
    const double halfBand = 2.0 * rate_ / double(peakWindow_);
    std::vector<double> candidates;
    for (double f : peaks)
        for (double g : RefineBand(f, halfBand))
            candidates.push_back(g);

    // Merge candidates closer than 1 Hz (the same mode seen from two bands).
    std::sort(candidates.begin(), candidates.end());
    std::vector<double> merged;
    for (double f : candidates)
        if (merged.empty() || f - merged.back() > 1.0)
            merged.push_back(f);

    // Track and refine; modes that the refinement pulls closer together than
    // the longest window can tell apart are one mode (or a glide): keep the
    // stronger and track again.
    const double segmentSeconds = double(hit_.end - hit_.onset) / rate_;
    const double resolvable = 1.2 / std::min(kLongestWindowSeconds, segmentSeconds);
    std::vector<ModeTrack> tracks;
    for (int round = 0; round < 4; ++round)
    {
        Track(merged, tracks, true, 0.0, true);
        std::vector<size_t> order(tracks.size());
        std::iota(order.begin(), order.end(), size_t(0));
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return tracks[a].energy > tracks[b].energy; });
        std::vector<double> kept;
        for (size_t i : order)
        {
            bool close = false;
            for (double f : kept)
                close = close || std::fabs(f - tracks[i].frequency) < resolvable;
            if (!close)
                kept.push_back(tracks[i].frequency);
        }
        if (kept.size() == tracks.size())
            break;
        merged = kept;
    }

    // Modes ring: drop those whose energy is gone within 10 ms of their peak
    // amplitude, then keep the strongest.
    std::vector<ModeTrack> ringing;
    for (const ModeTrack& t : tracks)
    {
        double peak = 0.0;
        for (const EnvelopePoint& p : t.envelope)
            peak = std::max(peak, p.gain);
        if (peak > 3.0 * t.noiseAmplitude && t.energy >= peak * peak * 0.01 * rate_)
            ringing.push_back(t);
    }
    std::sort(ringing.begin(), ringing.end(), [](const ModeTrack& a, const ModeTrack& b) { return a.energy > b.energy; });
    if (ringing.size() > maxModes)
        ringing.resize(maxModes);

    // Final fit of the kept modes alone.
    std::vector<double> frequencies;
    for (const ModeTrack& t : ringing)
        frequencies.push_back(t.frequency);
    std::vector<ModeTrack> result;
    Track(frequencies, result, true);
    for (int round = 0; round < 3; ++round)
    {
        std::vector<double> kept;
        for (const ModeTrack& t : result)  // strongest first
        {
            bool close = false;
            for (double f : kept)
                close = close || std::fabs(f - t.frequency) < resolvable;
            if (!close)
                kept.push_back(t.frequency);
        }
        if (kept.size() == result.size())
            break;
        Track(kept, result, true);
    }
    // Modes that are no peak of the recording at any resolution are fit
    // artefacts (between two close modes, or along a pitch glide): drop them
    // and fit the rest again.
    for (int round = 0; round < 3; ++round)
    {
        std::vector<double> kept;
        for (const ModeTrack& t : result)
            if (IsSpectralPeak(t.frequency))
                kept.push_back(t.frequency);
        if (kept.size() == result.size())
            break;
        Track(kept, result, true);
    }

    // Envelopes: each mode through the shortest window that still tells it
    // from its nearest neighbour (one of a few lengths, all modes fitted
    // together in each). The long window that separates the closest pair
    // would smear the attack of every other mode and lose a partial whose
    // pitch glides while it is loud; frequencies and phases stay those of the
    // long fit.
    std::vector<double> fitted;
    for (const ModeTrack& t : result)
        fitted.push_back(t.frequency);
    std::vector<double> wanted(result.size(), kShortestWindowSeconds);
    for (size_t i = 0; i < result.size(); ++i)
    {
        double gap = rate_;
        for (size_t j = 0; j < result.size(); ++j)
            if (j != i)
                gap = std::min(gap, std::fabs(fitted[j] - fitted[i]));
        wanted[i] = std::clamp(2.2 / std::max(gap, 1e-3), kShortestWindowSeconds, kLongestWindowSeconds);
    }
    std::vector<ModeTrack> shorter;
    for (double seconds = kShortestWindowSeconds; !result.empty(); seconds *= 2.0)
    {
        const double level = std::min(seconds, kLongestWindowSeconds);
        const double previous = seconds * 0.5;
        bool any = false;
        for (size_t i = 0; i < result.size(); ++i)
            any = any || (wanted[i] <= level && (seconds == kShortestWindowSeconds || wanted[i] > previous));
        if (any && level < kLongestWindowSeconds)
        {
            Track(fitted, shorter, false, level);
            for (size_t i = 0; i < result.size(); ++i)
                if (wanted[i] <= level && (seconds == kShortestWindowSeconds || wanted[i] > previous))
                {
                    result[i].envelope = shorter[i].envelope;
                    result[i].energy = shorter[i].energy;
                    result[i].noiseAmplitude = shorter[i].noiseAmplitude;
                }
        }
        if (level >= kLongestWindowSeconds)
            break;
    }
    std::stable_sort(result.begin(), result.end(), [](const ModeTrack& a, const ModeTrack& b) { return a.energy > b.energy; });
    return result;
}

std::vector<Mode> ModeEstimator::ToModes(const std::vector<ModeTrack>& tracks, uint32_t endTime) const
{
    std::vector<Mode> modes;
    const double onset = double(hit_.onset);
    for (const ModeTrack& t : tracks)
    {
        if (t.envelope.empty())
            continue;
        double peak = 0.0;
        for (const EnvelopePoint& p : t.envelope)
            peak = std::max(peak, p.gain);
        // The sound of the mode ends where its track last stands above the
        // noise.
        const double audible = std::max(3.0 * t.noiseAmplitude, peak * 1e-4);
        size_t last = 0;
        for (size_t m = 0; m < t.envelope.size(); ++m)
            if (t.envelope[m].gain > audible)
                last = m;

        // Amplitude at the onset: the decay of the first frames traced back.
        std::vector<EnvelopePoint> points;
        const EnvelopePoint& e0 = t.envelope[0];
        // The mode rises from silence over the first millisecond rather than
        // in one sample: the plug-in ramps a mode's amplitude linearly from
        // the sample before a run of the envelope to the run's end, so a step
        // would come out as a ramp over a whole buffer; the residual carries
        // the attack within the rise.
        const double rise = std::max(16.0, 0.001 * rate_);
        double start = e0.gain;
        if (t.envelope.size() >= 3 && last >= 2)
        {
            const EnvelopePoint& e1 = t.envelope[1];
            if (e0.gain > 0.0 && e1.gain > 0.0 && e1.gain < e0.gain)
            {
                const double rate = std::log(e0.gain / e1.gain) / (e1.time - e0.time);
                start = e0.gain * std::exp(std::min(rate * (e0.time - onset - rise), std::log(4.0)));
            }
        }
        points.push_back({onset + rise, start});
        for (size_t m = 0; m <= last; ++m)
            if (t.envelope[m].time > onset + rise)
                points.push_back(t.envelope[m]);
        const double hop = t.envelope.size() > 1 ? t.envelope[1].time - t.envelope[0].time : 1.0;
        if (points.back().time + hop < double(endTime))
            points.push_back({points.back().time + hop, 0.0});

        // Leave room for the silent corner before the onset.
        const size_t room = onset >= 1.0 ? 99 : 100;
        const std::vector<EnvelopePoint> simple =
            EnvelopeSimplifier::Simplify(points, 0.25, std::max(audible, peak * 1e-3), room);

        Mode mode;
        mode.baseFrequency = float(t.frequency);
        mode.initialPhase = float(t.initialPhase);
        if (onset >= 2.0)
            mode.breakpoints.push_back({uint32_t(onset) - 1, 0.0f});
        else if (onset >= 1.0)
            mode.breakpoints.push_back({0, 0.0f});
        for (const EnvelopePoint& p : simple)
        {
            const uint32_t time = uint32_t(std::lround(p.time));
            if (time >= endTime)
                break;
            if (!mode.breakpoints.empty() && time <= mode.breakpoints.back().time)
                continue;
            mode.breakpoints.push_back({time, float(p.gain)});
        }
        if (mode.breakpoints.empty())
            continue;
        modes.push_back(std::move(mode));
    }
    return modes;
}
}  // namespace bonkel
