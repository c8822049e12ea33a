// Mode search, tracking: complex amplitudes of all modes fitted jointly by windowed least
// squares frame by frame; the phase slope refines each frequency.
#include "ModeEstimator.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <complex>

#include "ModeSearchMath.h"

namespace bonkel
{
using namespace modesearch;
namespace
{
// Sum over n = -h..h of w(n) cos(theta n) for the Hann window
// w(n) = 0.5 + 0.5 cos(pi n / (h + 1)): three Dirichlet kernels
// sin((h + 1/2) t) / sin(t / 2) at t = theta and theta +- pi / (h + 1), the
// shifted two from one sine and cosine of theta by the angle sums.
class HannCosineSums
{
public:
    explicit HannCosineSums(long h) : h_(h), order_(double(h) + 0.5)
    {
        const double shift = M_PI / double(h + 1);
        cosOrderShift_ = std::cos(order_ * shift);
        sinOrderShift_ = std::sin(order_ * shift);
        cosHalfShift_ = std::cos(0.5 * shift);
        sinHalfShift_ = std::sin(0.5 * shift);
    }

    double operator()(double theta) const
    {
        double sinOrder, cosOrder, sinHalf, cosHalf;
        sincos(order_ * theta, &sinOrder, &cosOrder);
        sincos(0.5 * theta, &sinHalf, &cosHalf);
        const double peak = double(2 * h_ + 1);
        const double centre = Kernel(sinOrder, sinHalf, peak);
        const double up = Kernel(sinOrder * cosOrderShift_ + cosOrder * sinOrderShift_,
                                 sinHalf * cosHalfShift_ + cosHalf * sinHalfShift_, peak);
        const double down = Kernel(sinOrder * cosOrderShift_ - cosOrder * sinOrderShift_,
                                   sinHalf * cosHalfShift_ - cosHalf * sinHalfShift_, peak);
        return 0.5 * centre + 0.25 * (up + down);
    }

private:
    static double Kernel(double numerator, double denominator, double peak)
    {
        return std::fabs(denominator) < 1e-12 ? peak : numerator / denominator;
    }

    long h_;
    double order_;
    double cosOrderShift_, sinOrderShift_, cosHalfShift_, sinHalfShift_;
};

// Mean over the window of cosh(rate n), sampled every `stride` samples from
// -h (as the envelope's decay correction reads it), with |rate n| held at 30.
// Within that bound the exponentials come by repeated multiplication.
double MeanCosh(const std::vector<double>& window, long h, long stride, double rate)
{
    double bias = 0.0;
    double weight = 0.0;
    if (std::fabs(rate) * double(h) <= 30.0)
    {
        double up = std::exp(-rate * double(h));
        double down = 1.0 / up;
        const double stepUp = std::exp(rate * double(stride));
        const double stepDown = 1.0 / stepUp;
        for (long n = -h; n <= h; n += stride)
        {
            const double w = window[size_t(n + h)];
            bias += w * 0.5 * (up + down);
            weight += w;
            up *= stepUp;
            down *= stepDown;
        }
    }
    else
        for (long n = -h; n <= h; n += stride)
        {
            const double w = window[size_t(n + h)];
            bias += w * std::cosh(std::min(std::fabs(rate * double(n)), 30.0));
            weight += w;
        }
    return bias / weight;
}
}  // namespace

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

    // Frame centres, and the frames folded about their centres: the sum
    // x[c + n] + x[c - n] meets the even windowed cosine, the difference
    // x[c + n] - x[c - n] the odd windowed sine, so each correlation runs
    // over half the window.
    std::vector<double> centres;
    for (size_t centre = hit_.onset + size_t(half); centre + size_t(half) < std::max(spanEnd, hit_.onset + length);
         centre += hop)
    {
        if (centre + size_t(half) >= x_.size())
            break;
        centres.push_back(double(centre));
    }
    const long frames = long(centres.size());
    Eigen::MatrixXd evens(half + 1, frames);
    Eigen::MatrixXd odds(std::max(half, 1L), frames);
    for (long m = 0; m < frames; ++m)
    {
        const double* c = x_.data() + size_t(centres[size_t(m)]);
        evens(0, m) = c[0];
        for (long n = 1; n <= half; ++n)
        {
            evens(n, m) = c[n] + c[-n];
            odds(n - 1, m) = c[n] - c[-n];
        }
    }
    const HannCosineSums hannSums(half);

    for (int pass = 0; pass < (refineFrequencies ? 3 : 1); ++pass)
    {
        // Gram matrices of the cosine and the sine columns; the cross terms
        // vanish for a symmetric window.
        Eigen::MatrixXd gc(static_cast<long>(k), static_cast<long>(k));
        Eigen::MatrixXd gs(static_cast<long>(k), static_cast<long>(k));
        for (size_t a = 0; a < k; ++a)
            for (size_t b = a; b < k; ++b)
            {
                const double difference = hannSums(omega[a] - omega[b]);
                const double sum = hannSums(omega[a] + omega[b]);
                gc(long(a), long(b)) = gc(long(b), long(a)) = 0.5 * (difference + sum);
                gs(long(a), long(b)) = gs(long(b), long(a)) = 0.5 * (difference - sum);
            }
        const double ridge = 1e-3 * 0.5 * windowSum;
        gc.diagonal().array() += ridge;
        gs.diagonal().array() += ridge;
        const Eigen::LDLT<Eigen::MatrixXd> solveC(gc);
        const Eigen::LDLT<Eigen::MatrixXd> solveS(gs);

        Eigen::MatrixXd bc(static_cast<long>(k), frames);
        Eigen::MatrixXd bs(static_cast<long>(k), frames);
        // The windowed carriers of a few modes at a time form a matrix, and
        // one product with the folded frames correlates them with every frame
        // (the block keeps the carrier matrix small on long windows).
        constexpr size_t kBlock = 16;
        Eigen::MatrixXd cosines(half + 1, static_cast<long>(std::min(k, kBlock)));
        Eigen::MatrixXd sines(std::max(half, 1L), static_cast<long>(std::min(k, kBlock)));
        for (size_t begin = 0; begin < k && frames > 0; begin += kBlock)
        {
            const size_t count = std::min(kBlock, k - begin);
            for (size_t j = 0; j < count; ++j)
            {
                // The carrier by rotation, restarted exactly every 1024 samples.
                const double w0 = omega[begin + j];
                const double rotateRe = std::cos(w0);
                const double rotateIm = std::sin(w0);
                double re = 1.0;
                double im = 0.0;
                for (long n = 0; n <= half; ++n)
                {
                    if ((n & 1023) == 0)
                        sincos(w0 * double(n), &im, &re);
                    const double w = window[size_t(n + half)];
                    cosines(n, long(j)) = w * re;
                    if (n > 0)
                        sines(n - 1, long(j)) = w * im;
                    const double nextRe = re * rotateRe - im * rotateIm;
                    im = re * rotateIm + im * rotateRe;
                    re = nextRe;
                }
            }
            // Rows j: sums of w x cos and w x sin of mode begin + j.
            const long used = static_cast<long>(count);
            bc.middleRows(static_cast<long>(begin), used).noalias() = cosines.leftCols(used).transpose() * evens;
            if (half > 0)
                bs.middleRows(static_cast<long>(begin), used).noalias() = sines.leftCols(used).transpose() * odds;
            else
                bs.middleRows(static_cast<long>(begin), used).setZero();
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
                        a /= MeanCosh(window, half, std::max(1L, half / 64), rate);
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
}  // namespace bonkel
