// Mode search, tracking: complex amplitudes of all modes fitted jointly by windowed least
// squares frame by frame; the phase slope refines each frequency.
#include "ModeEstimator.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <type_traits>

#include "ModeSearchMath.h"
#include "ScratchBuffer.h"

namespace bonkel
{
using namespace modesearch;
namespace
{
// Sums over n = -h..h of w(n) cos(theta n) for the Hann window
// w(n) = 0.5 + 0.5 cos(pi n / (h + 1)), at theta = the difference and the sum
// of two of a set of frequencies: three Dirichlet kernels
// sin((h + 1/2) t) / sin(t / 2) at t = theta and theta +- pi / (h + 1). The
// sines and cosines of (h + 1/2) omega and omega / 2 are taken once per
// frequency; every pair's kernels follow from them by the angle sums.
class HannCosineSums
{
public:
    HannCosineSums(const std::vector<double>& omega, long h) : peak_(double(2 * h + 1))
    {
        const double order = double(h) + 0.5;
        const double shift = M_PI / double(h + 1);
        shift_[0] = std::sin(order * shift);
        shift_[1] = std::cos(order * shift);
        shift_[2] = std::sin(0.5 * shift);
        shift_[3] = std::cos(0.5 * shift);
        for (std::vector<double>& v : angles_)
            v.assign(omega.size() + kLanes - 1, 0.0);
        for (size_t i = 0; i < omega.size(); ++i)
        {
            angles_[0][i] = std::sin(order * omega[i]);
            angles_[1][i] = std::cos(order * omega[i]);
            angles_[2][i] = std::sin(0.5 * omega[i]);
            angles_[3][i] = std::cos(0.5 * omega[i]);
        }
    }

    // The Gram matrices of the windowed cosines, 1/2 (D + S), and of the
    // sines, 1/2 (D - S), with D and S the sums at the differences and at the
    // sums of the frequencies, `ridge` added to the diagonal: the lower
    // triangles, column by column (columns `stride` apart), in the
    // precision of the fit (rounded from double).
    template <typename Scalar>
    void Gram(Scalar* cosines, Scalar* sines, size_t stride, double ridge) const
    {
        const size_t k = angles_[0].size() - (kLanes - 1);
        thread_local std::vector<double> columnCosines, columnSines;
        columnCosines.resize(k);
        columnSines.resize(k);
        for (size_t a = 0; a < k; ++a)
        {
            Column(angles_[0].data(), angles_[1].data(), angles_[2].data(), angles_[3].data(), a, k, shift_, peak_,
                   columnCosines.data(), columnSines.data());
            Scalar* c = cosines + a * stride;
            Scalar* s = sines + a * stride;
            c[a] = Scalar(columnCosines[a] + ridge);
            s[a] = Scalar(columnSines[a] + ridge);
            for (size_t b = a + 1; b < k; ++b)
            {
                c[b] = Scalar(columnCosines[b]);
                s[b] = Scalar(columnSines[b]);
            }
        }
    }

private:
    // Rows a .. k - 1 of column a: frequency a against each later one, four
    // rows as the lanes of a vector (the same operations in the same order
    // on either path; the angles are padded to whole vectors).
    typedef double Lanes __attribute__((vector_size(32)));
    static constexpr size_t kLanes = 4;

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    __attribute__((target_clones("avx2", "default")))
#endif
    static void Column(const double* sinOrder, const double* cosOrder, const double* sinHalf, const double* cosHalf,
                       size_t a, size_t k, const double* shift, double peak, double* cosines, double* sines)
    {
        const double ps = sinOrder[a], pc = cosOrder[a], phs = sinHalf[a], phc = cosHalf[a];
        const double ss = shift[0], sc = shift[1], shs = shift[2], shc = shift[3];
        // A kernel's ratio, its peak where the denominator vanishes (the
        // division done anyway, so that the lanes need no branch).
        // (Vectors by reference: the default path has no vector registers
        // that wide to pass them in.)
        const auto kernel = [peak](const Lanes& numerator, const Lanes& denominator, Lanes& out) {
            const auto zero = (denominator < 1e-12) & (denominator > -1e-12);
            const Lanes ratio = numerator / (zero ? Lanes{} + 1.0 : denominator);
            out = zero ? Lanes{} + peak : ratio;
        };
        const auto hann = [&](const Lanes& tso, const Lanes& tco, const Lanes& tsh, const Lanes& tch, Lanes& out) {
            Lanes centre, up, down;
            kernel(tso, tsh, centre);
            kernel(tso * sc + tco * ss, tsh * shc + tch * shs, up);
            kernel(tso * sc - tco * ss, tsh * shc - tch * shs, down);
            out = 0.5 * centre + 0.25 * (up + down);
        };
        for (size_t b = a; b < k; b += kLanes)
        {
            Lanes qs, qc, qhs, qhc;
            __builtin_memcpy(&qs, sinOrder + b, sizeof(Lanes));
            __builtin_memcpy(&qc, cosOrder + b, sizeof(Lanes));
            __builtin_memcpy(&qhs, sinHalf + b, sizeof(Lanes));
            __builtin_memcpy(&qhc, cosHalf + b, sizeof(Lanes));
            Lanes difference, sum;
            hann(ps * qc - pc * qs, pc * qc + ps * qs, phs * qhc - phc * qhs, phc * qhc + phs * qhs, difference);
            hann(ps * qc + pc * qs, pc * qc - ps * qs, phs * qhc + phc * qhs, phc * qhc - phs * qhs, sum);
            const Lanes c = 0.5 * (difference + sum);
            const Lanes s = 0.5 * (difference - sum);
            for (size_t j = 0; j < kLanes && b + j < k; ++j)
            {
                cosines[b + j] = c[j];
                sines[b + j] = s[j];
            }
        }
    }

    double peak_;
    double shift_[4];                  // sine and cosine of the order and of the half angle of the shift
    std::vector<double> angles_[4];    // the same of each frequency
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

// MeanCosh at each of `rates` (count of them) into `means`: eight rates at a
// time as the lanes of two vectors, each lane the same operations as
// MeanCosh (whose sums are one long chain of dependent additions apiece: two
// vectors keep two chains going), the window's sum taken once for all.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void MeanCoshes(const std::vector<double>& window, long h, long stride, const double* rates, double* means,
                size_t count)
{
    typedef double Lanes __attribute__((vector_size(32)));
    constexpr size_t kWidth = sizeof(Lanes) / sizeof(double);
    constexpr size_t kVectors = 2;
    constexpr size_t kLanes = kWidth * kVectors;
    double weight = 0.0;
    for (long n = -h; n <= h; n += stride)
        weight += window[size_t(n + h)];
    size_t i = 0;
    while (i < count)
    {
        // The next eight rates in the multiplying range; others one by one.
        size_t lanes[kLanes];
        size_t found = 0;
        for (; i < count && found < kLanes; ++i)
        {
            if (std::fabs(rates[i]) * double(h) <= 30.0)
                lanes[found++] = i;
            else
                means[i] = MeanCosh(window, h, stride, rates[i]);
        }
        if (found == 0)
            break;
        double values[4][kLanes];
        for (size_t j = 0; j < kLanes; ++j)
        {
            const double rate = j < found ? rates[lanes[j]] : 0.0;  // lanes past the last: any rate in range
            values[0][j] = std::exp(-rate * double(h));
            values[1][j] = 1.0 / values[0][j];
            values[2][j] = std::exp(rate * double(stride));
            values[3][j] = 1.0 / values[2][j];
        }
        Lanes up[kVectors], down[kVectors], stepUp[kVectors], stepDown[kVectors], bias[kVectors];
        __builtin_memcpy(up, values[0], sizeof(up));
        __builtin_memcpy(down, values[1], sizeof(down));
        __builtin_memcpy(stepUp, values[2], sizeof(stepUp));
        __builtin_memcpy(stepDown, values[3], sizeof(stepDown));
        for (size_t v = 0; v < kVectors; ++v)
            bias[v] = Lanes{};
        for (long n = -h; n <= h; n += stride)
        {
            const double w = window[size_t(n + h)];
            for (size_t v = 0; v < kVectors; ++v)
            {
                bias[v] += (w * 0.5) * (up[v] + down[v]);
                up[v] *= stepUp[v];
                down[v] *= stepDown[v];
            }
        }
        double sums[kLanes];
        __builtin_memcpy(sums, bias, sizeof(sums));
        for (size_t j = 0; j < found; ++j)
            means[lanes[j]] = sums[j] / weight;
    }
}

// Buffers of the fits kept by the thread between fits: the folded frames run
// to megabytes on long windows, the Gram matrices on hundreds of candidates,
// and fresh ones cost a page fault per 4 kB on every fit.
template <typename Scalar>
struct TrackBuffers
{
    ScratchBuffer<Scalar> evens, odds, sums, gramCosines, gramSines;

    static TrackBuffers& OfThread()
    {
        thread_local TrackBuffers buffers;
        return buffers;
    }
};

// Sums of w x cos and w x sin of a block of modes over frames: the windowed
// carriers of the block's modes turn together sample by sample (modes as
// vector lanes) into a run of samples that stays in the first-level cache,
// and each run meets a few frames at a time with the sums in registers. The
// fits are deep and narrow (a window of up to 24000 samples, often only 6 to
// 12 frames), where a general matrix product spends most of its time packing
// its operands.
template <typename Scalar>
struct CorrelationKernel
{
    static constexpr long kBlock = 16;  // modes per block
    // The rotation runs in the fits' precision, restarted every 1024 samples
    // (256 in single precision, whose rounding drifts sooner) from a rotation
    // of the restart points in double precision.
    static constexpr long kRestart = sizeof(Scalar) < sizeof(double) ? 255 : 1023;
    static constexpr long kWidth = 32 / long(sizeof(Scalar));  // lanes of a vector
    static constexpr long kVectors = kBlock / kWidth;           // vectors per row of a block
    static constexpr long kRun = 8192 / (kBlock * long(sizeof(Scalar)));  // samples per run
    typedef Scalar Vector __attribute__((vector_size(32)));

    struct alignas(32) Row
    {
        Vector v[kVectors];
    };

    struct Arguments
    {
        const double* omega;  // the block's modes, kBlock of them (unused lanes 0)
        const double* window;  // w[0] at the centre, up to w[half]
        long half;
        const Scalar* evens;  // frame m's folded sums at evens + m * evenStride
        const Scalar* odds;   // and differences (n = 1 .. half) at odds + m * oddStride
        long evenStride, oddStride, frames;
        Scalar* cosineSums;  // kBlock per frame, frame after frame
        Scalar* sineSums;
    };

    // Frames `first` .. `first + kGroup - 1` against the run's carriers.
    template <long kGroup>
    static inline __attribute__((always_inline)) void Group(const Arguments& a, const Row* cosines,
                                                             const Row* sines, long begin, long end, long first)
    {
        Vector c[kGroup][kVectors], s[kGroup][kVectors];
        for (long g = 0; g < kGroup; ++g)
            for (long v = 0; v < kVectors; ++v)
            {
                __builtin_memcpy(&c[g][v], a.cosineSums + (first + g) * kBlock + v * kWidth, sizeof(Vector));
                __builtin_memcpy(&s[g][v], a.sineSums + (first + g) * kBlock + v * kWidth, sizeof(Vector));
            }
        const Scalar* even[kGroup];
        const Scalar* odd[kGroup];
        for (long g = 0; g < kGroup; ++g)
        {
            even[g] = a.evens + (first + g) * a.evenStride;
            odd[g] = a.odds + (first + g) * a.oddStride;  // sample n >= 1 at odd[g][n - 1]
        }
        for (long n = begin; n < end; ++n)
        {
            const Row& row = cosines[n - begin];
            for (long g = 0; g < kGroup; ++g)
                for (long v = 0; v < kVectors; ++v)
                    c[g][v] += row.v[v] * even[g][n];
        }
        for (long n = std::max(begin, 1L); n < end; ++n)
        {
            const Row& row = sines[n - begin];
            for (long g = 0; g < kGroup; ++g)
                for (long v = 0; v < kVectors; ++v)
                    s[g][v] += row.v[v] * odd[g][n - 1];
        }
        for (long g = 0; g < kGroup; ++g)
            for (long v = 0; v < kVectors; ++v)
            {
                __builtin_memcpy(a.cosineSums + (first + g) * kBlock + v * kWidth, &c[g][v], sizeof(Vector));
                __builtin_memcpy(a.sineSums + (first + g) * kBlock + v * kWidth, &s[g][v], sizeof(Vector));
            }
    }

    // One block of modes over all frames; the sums start at 0.
    template <long kGroup>
    static inline __attribute__((always_inline)) void Block(const Arguments& a)
    {
        Row cosines[kRun], sines[kRun];
        // The rotation's state in vectors (registers), the lanes' operations
        // those of one mode at a time.
        Vector rotateRe[kVectors], rotateIm[kVectors], re[kVectors], im[kVectors];
        Scalar lanes[kBlock];
        for (long j = 0; j < kBlock; ++j)
            lanes[j] = Scalar(std::cos(a.omega[j]));
        __builtin_memcpy(rotateRe, lanes, sizeof(lanes));
        for (long j = 0; j < kBlock; ++j)
            lanes[j] = Scalar(std::sin(a.omega[j]));
        __builtin_memcpy(rotateIm, lanes, sizeof(lanes));
        for (long v = 0; v < kVectors; ++v)
        {
            re[v] = Vector{} + Scalar(1);  // set at the first sample's restart
            im[v] = Vector{};
        }
        double restartRe[kBlock], restartIm[kBlock], stepRe[kBlock], stepIm[kBlock];
        for (long j = 0; j < kBlock; ++j)
        {
            sincos(a.omega[j] * double(kRestart + 1), &stepIm[j], &stepRe[j]);
            restartRe[j] = 1.0;
            restartIm[j] = 0.0;
        }
        for (long i = 0; i < a.frames * kBlock; ++i)
            a.cosineSums[i] = a.sineSums[i] = Scalar(0);
        for (long begin = 0; begin <= a.half; begin += kRun)
        {
            const long end = std::min(a.half + 1, begin + kRun);
            for (long n = begin; n < end; ++n)
            {
                if ((n & kRestart) == 0)
                {
                    // The restart points' own rotation, in double precision:
                    // after the hundred restarts of the longest window it is
                    // still within 1e-14 of the exact angle.
                    Scalar sines0[kBlock];
                    for (long j = 0; j < kBlock; ++j)
                    {
                        if (n > 0)
                        {
                            const double nextRe = restartRe[j] * stepRe[j] - restartIm[j] * stepIm[j];
                            restartIm[j] = restartRe[j] * stepIm[j] + restartIm[j] * stepRe[j];
                            restartRe[j] = nextRe;
                        }
                        lanes[j] = Scalar(restartRe[j]);
                        sines0[j] = Scalar(restartIm[j]);
                    }
                    __builtin_memcpy(re, lanes, sizeof(lanes));
                    __builtin_memcpy(im, sines0, sizeof(sines0));
                }
                const Scalar w = Scalar(a.window[n]);
                Row& cosine = cosines[n - begin];
                Row& sine = sines[n - begin];
                for (long v = 0; v < kVectors; ++v)
                {
                    cosine.v[v] = w * re[v];
                    sine.v[v] = w * im[v];
                    const Vector nextRe = re[v] * rotateRe[v] - im[v] * rotateIm[v];
                    im[v] = re[v] * rotateIm[v] + im[v] * rotateRe[v];
                    re[v] = nextRe;
                }
            }
            long first = 0;
            for (; first + kGroup <= a.frames; first += kGroup)
                Group<kGroup>(a, cosines, sines, begin, end, first);
            // The last few frames in groups too.
            if constexpr (kGroup > 3)
                for (; first + 3 <= a.frames; first += 3)
                    Group<3>(a, cosines, sines, begin, end, first);
            if constexpr (kGroup > 2)
                if (first + 2 <= a.frames)
                {
                    Group<2>(a, cosines, sines, begin, end, first);
                    first += 2;
                }
            for (; first < a.frames; ++first)
                Group<1>(a, cosines, sines, begin, end, first);
        }
    }

    // Wide vectors where the processor has them (the same operations in the
    // same order: both give the same sums).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    __attribute__((target("avx2"))) static void BlockWide(const Arguments& a) { Block<12 / kVectors>(a); }
    static bool HasWide()
    {
        static const bool wide = __builtin_cpu_supports("avx2");
        return wide;
    }
#else
    static void BlockWide(const Arguments& a) { Block<12 / kVectors>(a); }
    static bool HasWide() { return false; }
#endif
    static void BlockNarrow(const Arguments& a) { Block<std::max(1L, 4 / kVectors)>(a); }
};

// The frames centred at `centres` folded about their centres: the sum
// x[c + n] + x[c - n] meets the even windowed cosine, the difference
// x[c + n] - x[c - n] the odd windowed sine, so each correlation runs over
// half the window.
template <typename Scalar>
struct FoldedFrames
{
    using Matrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
    TrackBuffers<Scalar>& buffers;
    Eigen::Map<Matrix> evens, odds;

    FoldedFrames(const std::vector<double>& x, const std::vector<double>& centres, long half)
        : buffers(TrackBuffers<Scalar>::OfThread()),
          evens(buffers.evens.Room(size_t(half + 1) * centres.size()), half + 1, long(centres.size())),
          odds(buffers.odds.Room(size_t(std::max(half, 1L)) * centres.size()), std::max(half, 1L),
               long(centres.size()))
    {
        for (long m = 0; m < long(centres.size()); ++m)
        {
            const double* c = x.data() + size_t(centres[size_t(m)]);
            Scalar* even = evens.col(m).data();
            Scalar* odd = odds.col(m).data();
            even[0] = Scalar(c[0]);
            for (long n = 1; n <= half; ++n)
            {
                even[n] = Scalar(c[n] + c[-n]);
                odd[n - 1] = Scalar(c[n] - c[-n]);
            }
            if (half == 0)
                odd[0] = Scalar(0);
        }
    }

    // Rows of bc and bs: sums of w x cos and w x sin of each mode over each
    // frame, a block of modes at a time.
    void Correlate(const std::vector<double>& omega, const std::vector<double>& window, long half,
                   Eigen::MatrixXd& bc, Eigen::MatrixXd& bs) const
    {
        using Kernel = CorrelationKernel<Scalar>;
        constexpr long kBlock = Kernel::kBlock;
        const size_t k = omega.size();
        const long frames = evens.cols();
        Scalar* sums = buffers.sums.Room(size_t(2 * kBlock * std::max(frames, 1L)));
        typename Kernel::Arguments a;
        a.window = window.data() + half;
        a.half = half;
        a.evens = evens.data();
        a.odds = odds.data();
        a.evenStride = evens.rows();
        a.oddStride = odds.rows();
        a.frames = frames;
        a.cosineSums = sums;
        a.sineSums = sums + kBlock * frames;
        const bool wide = Kernel::HasWide();
        for (size_t begin = 0; begin < k && frames > 0; begin += size_t(kBlock))
        {
            const size_t count = std::min(size_t(kBlock), k - begin);
            double w0[kBlock];
            for (long j = 0; j < kBlock; ++j)
                w0[j] = size_t(j) < count ? omega[begin + size_t(j)] : 0.0;
            a.omega = w0;
            if (wide)
                Kernel::BlockWide(a);
            else
                Kernel::BlockNarrow(a);
            for (long m = 0; m < frames; ++m)
                for (size_t j = 0; j < count; ++j)
                {
                    bc(long(begin + j), m) = double(a.cosineSums[m * kBlock + long(j)]);
                    bs(long(begin + j), m) = half > 0 ? double(a.sineSums[m * kBlock + long(j)]) : 0.0;
                }
        }
    }
};
// The amplitudes `ac` and `as` of the cosine and the sine columns from their
// correlations with the frames: the normal equations, positive definite (a
// Gram matrix plus the ridge), by Cholesky, whose blocked factorisation beats
// the pivoting one on the candidates' big matrices; in place on the lower
// triangles (all that is filled and all that it reads), in the thread's kept
// buffers (a fresh matrix of a few hundred candidates is a megabyte of fresh
// pages on every pass).
template <typename Scalar>
void SolveNormalEquations(const HannCosineSums& sums, double ridge, const Eigen::MatrixXd& bc,
                          const Eigen::MatrixXd& bs, Eigen::MatrixXd& ac, Eigen::MatrixXd& as)
{
    using Matrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
    TrackBuffers<Scalar>& buffers = TrackBuffers<Scalar>::OfThread();
    const long k = bc.rows();
    Eigen::Map<Matrix> gc(buffers.gramCosines.Room(size_t(k * k)), k, k);
    Eigen::Map<Matrix> gs(buffers.gramSines.Room(size_t(k * k)), k, k);
    sums.Gram(gc.data(), gs.data(), size_t(k), ridge);
    const Eigen::LLT<Eigen::Ref<Matrix>> solveC(gc);
    const Eigen::LLT<Eigen::Ref<Matrix>> solveS(gs);
    if constexpr (std::is_same<Scalar, double>::value)
    {
        ac = solveC.solve(bc);
        as = solveS.solve(bs);
    }
    else
    {
        ac = solveC.solve(bc.cast<Scalar>()).template cast<double>();
        as = solveS.solve(bs.cast<Scalar>()).template cast<double>();
    }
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

    // The windows of the thread's last few lengths: the fits of one
    // recording use a few lengths, each many times over.
    struct Window
    {
        long half = -1;
        std::vector<double> w;
        double sum = 0.0;
        double squares = 0.0;
    };
    constexpr size_t kWindowsKept = 8;
    thread_local Window windows[kWindowsKept];
    thread_local size_t nextWindow = 0;
    Window* found = nullptr;
    for (Window& candidate : windows)
        if (candidate.half == half)
            found = &candidate;
    if (!found)
    {
        found = &windows[nextWindow];
        nextWindow = (nextWindow + 1) % kWindowsKept;
        Window& last = *found;
        last.half = half;
        last.w.assign(length, 0.0);
        last.sum = 0.0;
        last.squares = 0.0;
        for (long n = -half; n <= half; ++n)
        {
            const double w = 0.5 + 0.5 * std::cos(M_PI * double(n) / double(half + 1));
            last.w[size_t(n + half)] = w;
            last.sum += w;
            last.squares += w * w;
        }
    }
    const Window& last = *found;
    const std::vector<double>& window = last.w;
    const double windowSum = last.sum;
    const double windowSquares = last.squares;

    // Frame centres, and the frames folded about them. The quick fits rank
    // and refine candidates, the fits at a given window only measure
    // envelopes: single precision, twice the products per instruction, does
    // for them (its rounding stays far under the envelopes' 0.25 dB
    // tolerance); the fits that refine the final frequencies run in double.
    std::vector<double> centres;
    for (size_t centre = hit_.onset + size_t(half); centre + size_t(half) < std::max(spanEnd, hit_.onset + length);
         centre += hop)
    {
        if (centre + size_t(half) >= x_.size())
            break;
        centres.push_back(double(centre));
    }
    const long frames = long(centres.size());
    std::unique_ptr<FoldedFrames<float>> foldedQuick;
    std::unique_ptr<FoldedFrames<double>> folded;
    const bool single = quick || !refineFrequencies;
    if (single)
        foldedQuick = std::make_unique<FoldedFrames<float>>(x_, centres, half);
    else
        folded = std::make_unique<FoldedFrames<double>>(x_, centres, half);
    for (int pass = 0; pass < (refineFrequencies ? 3 : 1); ++pass)
    {
        // Gram matrices of the cosine and the sine columns (the cross terms
        // vanish for a symmetric window), the correlations of each frame.
        Eigen::MatrixXd bc(static_cast<long>(k), frames);
        Eigen::MatrixXd bs(static_cast<long>(k), frames);
        if (single)
            foldedQuick->Correlate(omega, window, half, bc, bs);
        else
            folded->Correlate(omega, window, half, bc, bs);
        // The quick fits that rank hundreds of candidates solve in single
        // precision (the ridge bounds the condition number near 1e3, so its
        // rounding stays near 1e-4 of an amplitude).
        const HannCosineSums hannSums(omega, half);
        const double ridge = 1e-3 * 0.5 * windowSum;
        Eigen::MatrixXd ac, as;
        if (quick)
            SolveNormalEquations<float>(hannSums, ridge, bc, bs, ac, as);
        else
            SolveNormalEquations<double>(hannSums, ridge, bc, bs, ac, as);
        // Amplitudes of every mode in every frame, and the local decay
        // rates: a window over a decay weighs the louder early half more, so
        // the window's mean of exp(-rate n) at the local rate is divided out,
        // for all modes together (many rates at a time).
        const size_t count = centres.size();
        std::vector<std::complex<double>> amplitudes(k * count);
        std::vector<double> magnitudes(k * count);
        std::vector<size_t> corrected;  // mode * count + frame
        std::vector<double> rates, means, times, phases, weights;
        for (size_t i = 0; i < k; ++i)
        {
            std::complex<double>* amplitude = amplitudes.data() + i * count;
            double* magnitude = magnitudes.data() + i * count;
            for (long m = 0; m < frames; ++m)
            {
                amplitude[m] = {ac(long(i), m), -as(long(i), m)};  // x ~ Re(c e^{j w n})
                magnitude[m] = std::abs(amplitude[m]);
            }
            for (size_t m = 0; m < count && count >= 2; ++m)
            {
                const size_t lo = m > 0 ? m - 1 : m;
                const size_t hi = m + 1 < count ? m + 1 : m;
                const double alo = magnitude[lo];
                const double ahi = magnitude[hi];
                if (alo > 0.0 && ahi > 0.0 && hi > lo)
                {
                    corrected.push_back(i * count + m);
                    rates.push_back(std::log(alo / ahi) / (centres[hi] - centres[lo]));
                }
            }
        }
        means.resize(rates.size());
        MeanCoshes(window, half, std::max(1L, half / 64), rates.data(), means.data(), rates.size());
        std::vector<double> levels = magnitudes;
        for (size_t c = 0; c < corrected.size(); ++c)
            levels[corrected[c]] /= means[c];

        const double noise = hit_.noiseRms * 2.0 * std::sqrt(windowSquares) / windowSum;
        for (size_t i = 0; i < k; ++i)
        {
            const std::complex<double>* amplitude = amplitudes.data() + i * count;
            const double* magnitude = magnitudes.data() + i * count;
            const double* level = levels.data() + i * count;
            ModeTrack& t = tracks[i];
            t.noiseAmplitude = noise;
            t.envelope.clear();
            t.envelope.reserve(count);
            t.energy = 0.0;
            double peak = 0.0;
            for (size_t m = 0; m < count; ++m)
            {
                const double a = level[m];
                t.envelope.push_back({centres[m], a});
                t.energy += a * a * double(hop);
                peak = std::max(peak, a);
            }
            // Phase at each centre against the model phase0 + omega n: its
            // slope over the frames that stand above the noise corrects the
            // frequency; its weighted mean gives the start phase.
            times.clear();
            phases.clear();
            weights.clear();
            double previous = 0.0;
            for (size_t m = 0; m < centres.size(); ++m)
            {
                const double a = magnitude[m];
                if (a < 3.0 * noise || a < peak * 0.01)
                    continue;
                double ph = std::arg(amplitude[m]) - std::fmod(omega[i] * centres[m], kTwoPi);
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
            double intercept = phases.empty() ? std::arg(count == 0 ? 1.0 : amplitude[0]) : phases[0];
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
