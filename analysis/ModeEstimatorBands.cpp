// Mode search, band ESPRIT: each peak's band demodulated, low-passed and decimated, its
// modes from the rotation of the Hankel matrix's signal subspace.
#include "ModeEstimator.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <complex>

#include "ModeSearchMath.h"
#include "ScratchBuffer.h"

namespace bonkel
{
using namespace modesearch;
namespace
{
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

// Scratch of the band estimates that a thread keeps: sized for the largest
// band once, then reused by every band of every recording.
struct BandScratch
{
    // Inverse iteration on a tridiagonal matrix.
    std::vector<double> diag, upper, upper2, lower, multiplier;
    std::vector<char> swapped;
    // The Gram matrix (column-major) and the Krylov basis, real and
    // imaginary parts apart so that the loops over them vectorise; the basis
    // is kept both by columns (updates) and by rows (projections).
    std::vector<double> gramRe, gramIm, basisRe, basisIm, rowsRe, rowsIm;
    std::vector<double> alpha, beta, ritz, coefRe, coefIm, wRe, wIm, qRe, qIm, yRe, yIm, conjIm, uRe, uIm;
    std::vector<double> ritzVectors;  // eigenvectors of the tridiagonal matrix
};

// Eigenvectors of the symmetric tridiagonal matrix of order n (diagonal d,
// off-diagonal e) for its `count` largest eigenvalues (of the ascending
// `lambda`), into the columns of `vectors` (n x count, column-major), by
// inverse iteration with the shifted matrix factored with partial pivoting;
// each vector is kept orthogonal to those before it, so a cluster of close
// eigenvalues gives a basis of its subspace.
void LeadingEigenvectors(const double* d, const double* e, const double* lambda, long n, long count, double* vectors,
                         BandScratch& s)
{
    const double norm = std::max(std::fabs(lambda[0]), std::fabs(lambda[n - 1]));
    const size_t size = static_cast<size_t>(n);
    s.diag.resize(size);
    s.upper.resize(size);
    s.upper2.resize(size);
    s.lower.resize(size);
    s.multiplier.resize(size);
    s.swapped.resize(size);
    double* const diag = s.diag.data();
    double* const upper = s.upper.data();
    double* const upper2 = s.upper2.data();
    double* const lower = s.lower.data();
    double* const multiplier = s.multiplier.data();
    char* const swapped = s.swapped.data();
    for (long c = 0; c < count; ++c)
    {
        // A shift a hair off the eigenvalue keeps the factors finite.
        const double shift = lambda[n - 1 - c] + 1e-13 * norm + 1e-300;
        for (long i = 0; i < n; ++i)
        {
            diag[i] = d[i] - shift;
            upper[i] = i + 1 < n ? e[i] : 0.0;
            lower[i] = i + 1 < n ? e[i] : 0.0;
            upper2[i] = 0.0;
        }
        // LU with row interchanges: U has two super-diagonals.
        for (long i = 0; i + 1 < n; ++i)
        {
            if (std::fabs(diag[i]) >= std::fabs(lower[i]))
            {
                swapped[i] = 0;
                if (diag[i] == 0.0)
                    diag[i] = 1e-300;
                multiplier[i] = lower[i] / diag[i];
                diag[i + 1] -= multiplier[i] * upper[i];
            }
            else
            {
                swapped[i] = 1;
                multiplier[i] = diag[i] / lower[i];
                diag[i] = lower[i];
                const double nextDiag = diag[i + 1];
                diag[i + 1] = upper[i] - multiplier[i] * nextDiag;
                upper[i] = nextDiag;
                if (i + 2 < n)
                {
                    upper2[i] = upper[i + 1];
                    upper[i + 1] = -multiplier[i] * upper2[i];
                }
            }
        }
        if (diag[n - 1] == 0.0)
            diag[n - 1] = 1e-300;
        double* const x = vectors + c * n;
        double start = 0.0;
        for (long i = 0; i < n; ++i)
        {
            x[i] = 1.0 + 0.1 * double((i * 7919) % 13) / 13.0;
            start += x[i] * x[i];
        }
        for (long i = 0; i < n; ++i)
            x[i] /= std::sqrt(start);
        for (int iteration = 0; iteration < 3; ++iteration)
        {
            // Forward elimination with the recorded interchanges, then back
            // substitution.
            for (long i = 0; i + 1 < n; ++i)
            {
                if (swapped[i])
                {
                    const double top = x[i];
                    x[i] = x[i + 1];
                    x[i + 1] = top - multiplier[i] * x[i + 1];
                }
                else
                    x[i + 1] -= multiplier[i] * x[i];
            }
            for (long i = n - 1; i >= 0; --i)
            {
                double value = x[i];
                if (i + 1 < n)
                    value -= upper[i] * x[i + 1];
                if (i + 2 < n)
                    value -= upper2[i] * x[i + 2];
                x[i] = value / diag[i];
            }
            for (int again = 0; again < 2; ++again)
                for (long p = 0; p < c; ++p)
                {
                    const double* const v = vectors + p * n;
                    double dot = 0.0;
                    for (long i = 0; i < n; ++i)
                        dot += v[i] * x[i];
                    for (long i = 0; i < n; ++i)
                        x[i] -= dot * v[i];
                }
            double length = 0.0;
            for (long i = 0; i < n; ++i)
                length += x[i] * x[i];
            length = std::sqrt(length);
            if (!(length > 0.0) || !std::isfinite(length))
            {
                for (long i = 0; i < n; ++i)
                    x[i] = i == std::min(c, n - 1) ? 1.0 : 0.0;
                continue;
            }
            for (long i = 0; i < n; ++i)
                x[i] /= length;
        }
    }
}

// Ascending eigenvalues of the symmetric tridiagonal matrix of order n into
// `lambda`; false when the iteration fails.
bool TridiagonalEigenvalues(const double* d, const double* e, long n, double* lambda)
{
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> values;
    values.computeFromTridiagonal(Eigen::Map<const Eigen::VectorXd>(d, n),
                                  Eigen::Map<const Eigen::VectorXd>(e, std::max(n - 1, 0L)), Eigen::EigenvaluesOnly);
    if (values.info() != Eigen::Success)
        return false;
    for (long i = 0; i < n; ++i)
        lambda[i] = values.eigenvalues()(i);
    return true;
}

// w += sum over j < count of x_j a_j, or of x_j conj(a_j) with `Conjugate`,
// for complex vectors a_j of `length` at base + j * stride (real and
// imaginary parts apart). Four columns a pass keep w out of memory.
template <bool Conjugate>
void AddColumns(double* __restrict wRe, double* __restrict wIm, long length, const double* __restrict baseRe,
                const double* __restrict baseIm, long stride, const double* __restrict xRe,
                const double* __restrict xIm, long count)
{
    const double sign = Conjugate ? -1.0 : 1.0;
    long j = 0;
    for (; j + 4 <= count; j += 4)
    {
        const double* const r0 = baseRe + j * stride;
        const double* const i0 = baseIm + j * stride;
        const double* const r1 = r0 + stride;
        const double* const i1 = i0 + stride;
        const double* const r2 = r1 + stride;
        const double* const i2 = i1 + stride;
        const double* const r3 = r2 + stride;
        const double* const i3 = i2 + stride;
        const double a0 = xRe[j], b0 = sign * xIm[j];
        const double a1 = xRe[j + 1], b1 = sign * xIm[j + 1];
        const double a2 = xRe[j + 2], b2 = sign * xIm[j + 2];
        const double a3 = xRe[j + 3], b3 = sign * xIm[j + 3];
        for (long i = 0; i < length; ++i)
        {
            // (r + j s)(a + j b) with b negated for the conjugate, the
            // imaginary part negated back after.
            const double re = (r0[i] * a0 - i0[i] * b0) + (r1[i] * a1 - i1[i] * b1) + (r2[i] * a2 - i2[i] * b2) +
                              (r3[i] * a3 - i3[i] * b3);
            const double im = (r0[i] * b0 + i0[i] * a0) + (r1[i] * b1 + i1[i] * a1) + (r2[i] * b2 + i2[i] * a2) +
                              (r3[i] * b3 + i3[i] * a3);
            wRe[i] += re;
            wIm[i] += sign * im;
        }
    }
    for (; j < count; ++j)
    {
        const double* const r0 = baseRe + j * stride;
        const double* const i0 = baseIm + j * stride;
        const double a0 = xRe[j], b0 = sign * xIm[j];
        for (long i = 0; i < length; ++i)
        {
            wRe[i] += r0[i] * a0 - i0[i] * b0;
            wIm[i] += sign * (r0[i] * b0 + i0[i] * a0);
        }
    }
}

// How many of the leading singular values (the square roots of the
// descending eigenvalues of the Gram matrix, `lambda` ascending of m) the
// rotation uses: up to 4, those above 3 % of the largest.
long SignalOrder(const double* lambda, long m, long n)
{
    const auto sigma = [&](long i) { return std::sqrt(std::max(lambda[m - 1 - i], 0.0)); };
    long order = 1;
    while (order < 4 && order < n && order < m && sigma(order) > sigma(0) * 0.03)
        ++order;
    return order;
}
}  // namespace

std::vector<double> ModeEstimator::RefineBand(double centre, double halfBand) const
{
    return RefineBands({centre}, halfBand).front();
}

std::vector<std::vector<double>> ModeEstimator::RefineBands(const std::vector<double>& centres, double halfBand) const
{
    const double cutoff = 1.5 * halfBand;
    const size_t filterLength = size_t(std::ceil(4.0 * rate_ / cutoff)) | 1u;
    const size_t decimation = std::max<size_t>(1, size_t(rate_ / (4.0 * cutoff)));
    const size_t first = hit_.onset + filterLength - 1;
    const size_t maxSamples = 160;
    std::vector<std::vector<double>> out;
    for (double centre : centres)
        out.push_back({centre});
    if (first >= hit_.end)
        return out;
    const size_t available = (hit_.end - first) / decimation;
    const size_t count = std::min(available, maxSamples);
    if (count < 32)
        return out;

    // All bands share one filter, and recordings of one rate and length the
    // same one: the thread keeps its last few designs (a Bessel function per
    // tap), for a run over recordings of mixed rates.
    struct Design
    {
        double cutoff = 0.0;
        double rate = 0.0;
        std::vector<double> reversed;  // the taps, last first
    };
    constexpr size_t kDesigns = 4;
    thread_local Design designs[kDesigns];
    thread_local size_t nextDesign = 0;
    Design* design = nullptr;
    for (Design& d : designs)
        if (d.cutoff == cutoff && d.rate == rate_ && d.reversed.size() == filterLength)
            design = &d;
    if (!design)
    {
        design = &designs[nextDesign];
        nextDesign = (nextDesign + 1) % kDesigns;
        design->reversed = LowPass(cutoff, rate_, filterLength);
        std::reverse(design->reversed.begin(), design->reversed.end());
        design->cutoff = cutoff;
        design->rate = rate_;
    }
    const std::vector<double>& reversed = design->reversed;

    // Band b at output m: y = sum over i of h[L-1-i] x[s + i] e^{-j w (s + i)},
    // s = the first sample the filter reads. The filter is symmetric about
    // its centre tap c, so with t = i - c the samples fold: x[s + c + t] +
    // x[s + c - t] meets h cos(w t), their difference h sin(w t), and each
    // band's sum runs over half the taps. The bands share the folded
    // samples, so their turned half-filters form the rows of two matrices,
    // and one product each filters every band at every output;
    // e^{-j w (s + c)} follows.
    const size_t regionStart = first + 1 - filterLength;
    const long centreTap = long(filterLength / 2);
    const long outputs = static_cast<long>(count);
    thread_local ScratchBuffer<double> foldedBuffer;
    double* const folded = foldedBuffer.Room(size_t(2 * centreTap + 1) * count);
    Eigen::Map<Eigen::MatrixXd> evens(folded, centreTap + 1, outputs);
    Eigen::Map<Eigen::MatrixXd> odds(folded + size_t(centreTap + 1) * count, std::max(centreTap, 1L), outputs);
    for (long m = 0; m < outputs; ++m)
    {
        const double* c = x_.data() + regionStart + size_t(m) * decimation + size_t(centreTap);
        double* even = evens.col(m).data();
        double* odd = odds.col(m).data();
        even[0] = c[0];
        for (long t = 1; t <= centreTap; ++t)
        {
            even[t] = c[t] + c[-t];
            odd[t - 1] = c[t] - c[-t];
        }
    }
    const double subRate = rate_ / double(decimation);
    constexpr size_t kBlock = 32;
    const long rows = static_cast<long>(std::min(kBlock, centres.size()));
    thread_local ScratchBuffer<double> carrierBuffer;
    const size_t carrierColumns = size_t(centreTap + 1) + size_t(std::max(centreTap, 1L));
    double* const carriers = carrierBuffer.Room(size_t(rows) * carrierColumns);
    Eigen::Map<Eigen::MatrixXd> cosines(carriers, rows, centreTap + 1);
    Eigen::Map<Eigen::MatrixXd> sines(carriers + size_t(rows) * size_t(centreTap + 1), rows, std::max(centreTap, 1L));
    std::vector<std::complex<double>> y(count);
    for (size_t begin = 0; begin < centres.size(); begin += kBlock)
    {
        const size_t bands = std::min(kBlock, centres.size() - begin);
        for (size_t b = 0; b < bands; ++b)
        {
            // The carrier by rotation from the centre tap, restarted exactly
            // every 1024 samples.
            const double omega = kTwoPi * centres[begin + b] / rate_;
            const double rotateRe = std::cos(omega);
            const double rotateIm = std::sin(omega);
            double re = 1.0;
            double im = 0.0;
            for (long t = 0; t <= centreTap; ++t)
            {
                if ((t & 1023) == 0)
                {
                    double sn, cs;
                    sincos(omega * double(t), &sn, &cs);
                    re = cs;
                    im = sn;
                }
                const double h = reversed[size_t(centreTap + t)];
                cosines(long(b), t) = h * re;
                if (t > 0)
                    sines(long(b), t - 1) = h * im;
                const double nextRe = re * rotateRe - im * rotateIm;
                im = re * rotateIm + im * rotateRe;
                re = nextRe;
            }
        }
        const long used = static_cast<long>(bands);
        const Eigen::MatrixXd real = cosines.topRows(used) * evens;
        Eigen::MatrixXd imaginary = Eigen::MatrixXd::Zero(used, outputs);
        if (centreTap > 0)
            imaginary = -(sines.topRows(used) * odds);
        for (size_t b = 0; b < bands; ++b)
        {
            const double omega = kTwoPi * centres[begin + b] / rate_;
            for (size_t m = 0; m < count; ++m)
            {
                double sn, cs;
                sincos(-std::fmod(omega * double(regionStart + m * decimation + size_t(centreTap)), kTwoPi), &sn,
                       &cs);
                const double zr = real(long(b), long(m));
                const double zi = imaginary(long(b), long(m));
                y[m] = {zr * cs - zi * sn, zr * sn + zi * cs};
            }
            out[begin + b] = BandModes(y, centres[begin + b], halfBand, subRate);
        }
    }
    return out;
}

// The modes of one demodulated, decimated band: ESPRIT.
std::vector<double> ModeEstimator::BandModes(const std::vector<std::complex<double>>& band, double centre,
                                             double halfBand, double subRate) const
{
    // Hankel matrix H (rows x cols) of the band, its signal subspace, and the
    // rotation between the subspace shifted by one sample: its eigenvalues
    // are the poles. The subspace is that of the leading eigenvectors v of
    // the small Gram matrix G = H^H H (u = H v / sigma).
    const long count = static_cast<long>(band.size());
    const long rows = count * 2 / 3;
    const long cols = count - rows + 1;
    const long n = cols;
    const size_t nn = size_t(n) * size_t(n);
    thread_local BandScratch s;
    s.yRe.resize(size_t(count));
    s.yIm.resize(size_t(count));
    s.gramRe.resize(nn);
    s.gramIm.resize(nn);
    s.basisRe.resize(nn);
    s.basisIm.resize(nn);
    s.rowsRe.resize(nn);
    s.rowsIm.resize(nn);
    for (std::vector<double>* v : {&s.alpha, &s.beta, &s.ritz, &s.coefRe, &s.coefIm, &s.wRe, &s.wIm, &s.qRe, &s.qIm})
        v->resize(size_t(n));
    double* const yRe = s.yRe.data();
    double* const yIm = s.yIm.data();
    for (long i = 0; i < count; ++i)
    {
        yRe[i] = band[size_t(i)].real();
        yIm[i] = band[size_t(i)].imag();
    }

    // The Gram matrix: its first row, then down each diagonal one term out
    // and one in, G(a + 1, b + 1) = G(a, b) - y*(a) y(b) + y*(rows + a) y(rows + b),
    // and the lower triangle by symmetry.
    double* const gRe = s.gramRe.data();
    double* const gIm = s.gramIm.data();
    const auto at = [n](long a, long b) { return size_t(b) * size_t(n) + size_t(a); };
    {
        double* const firstRe = s.coefRe.data();
        double* const firstIm = s.coefIm.data();
        for (long b = 0; b < n; ++b)
            firstRe[b] = firstIm[b] = 0.0;
        // G(0, b) = sum over i of y*(i) y(i + b): the band shifted by i,
        // weighted by the conjugate of sample i.
        s.conjIm.resize(size_t(rows));
        for (long i = 0; i < rows; ++i)
            s.conjIm[size_t(i)] = -yIm[i];
        AddColumns<false>(firstRe, firstIm, n, yRe, yIm, 1, yRe, s.conjIm.data(), rows);
        for (long b = 0; b < n; ++b)
        {
            gRe[at(0, b)] = firstRe[b];
            gIm[at(0, b)] = firstIm[b];
        }
    }
    for (long a = 0; a + 1 < n; ++a)
        for (long b = a; b + 1 < n; ++b)
        {
            const double outRe = yRe[a] * yRe[b] + yIm[a] * yIm[b];
            const double outIm = yRe[a] * yIm[b] - yIm[a] * yRe[b];
            const double inRe = yRe[rows + a] * yRe[rows + b] + yIm[rows + a] * yIm[rows + b];
            const double inIm = yRe[rows + a] * yIm[rows + b] - yIm[rows + a] * yRe[rows + b];
            gRe[at(a + 1, b + 1)] = gRe[at(a, b)] - outRe + inRe;
            gIm[at(a + 1, b + 1)] = gIm[at(a, b)] - outIm + inIm;
        }
    double trace = 0.0;  // bounds every eigenvalue: G is positive semidefinite
    for (long a = 0; a < n; ++a)
    {
        gIm[at(a, a)] = 0.0;
        trace += gRe[at(a, a)];
        for (long b = 0; b < a; ++b)
        {
            gRe[at(a, b)] = gRe[at(b, a)];
            gIm[at(a, b)] = -gIm[at(b, a)];
        }
    }
    if (!(trace > 0.0) || !std::isfinite(trace))
        return {centre};

    // Lanczos with full reorthogonalisation: T = Q^H G Q tridiagonal on a
    // growing orthonormal basis Q. Its largest eigenvalues and their Ritz
    // vectors Q s reach those of G long before the basis is complete; the
    // run stops once the pairs the rotation needs (and the first one below
    // the order's threshold) have residuals |G Q s - theta Q s| =
    // beta |s_last| under kTolerance of the largest.
    constexpr double kTolerance = 1e-10;
    constexpr long kFirstCheck = 12;
    constexpr long kCheckEvery = 2;
    double* const qRe = s.qRe.data();
    double* const qIm = s.qIm.data();
    double* const wRe = s.wRe.data();
    double* const wIm = s.wIm.data();
    double* const cRe = s.coefRe.data();
    double* const cIm = s.coefIm.data();
    double* const alpha = s.alpha.data();
    double* const beta = s.beta.data();
    double* const ritz = s.ritz.data();
    double* const qColsRe = s.basisRe.data();
    double* const qColsIm = s.basisIm.data();
    double* const qRowsRe = s.rowsRe.data();  // row i holds entry i of every basis vector
    double* const qRowsIm = s.rowsIm.data();
    // Removes from w its components along the first `used` basis vectors;
    // its squared norm after.
    const auto project = [&](long used) {
        for (long k = 0; k < used; ++k)
            cRe[k] = cIm[k] = 0.0;
        AddColumns<true>(cRe, cIm, used, qRowsRe, qRowsIm, n, wRe, wIm, n);
        for (long k = 0; k < used; ++k)
        {
            cRe[k] = -cRe[k];
            cIm[k] = -cIm[k];
        }
        AddColumns<false>(wRe, wIm, n, qColsRe, qColsIm, n, cRe, cIm, used);
        double squares = 0.0;
        for (long i = 0; i < n; ++i)
            squares += wRe[i] * wRe[i] + wIm[i] * wIm[i];
        return squares;
    };
    {
        double squares = 0.0;
        for (long i = 0; i < n; ++i)
        {
            const std::complex<double> v = std::polar(1.0 + 0.1 * double((i * 7919) % 13) / 13.0, 2.4 * double(i));
            qRe[i] = v.real();
            qIm[i] = v.imag();
            squares += std::norm(v);
        }
        for (long i = 0; i < n; ++i)
        {
            qRe[i] /= std::sqrt(squares);
            qIm[i] /= std::sqrt(squares);
        }
    }
    s.ritzVectors.resize(nn);
    double* const ritzVectors = s.ritzVectors.data();
    long m = 0;  // basis vectors so far
    bool haveValues = false;
    while (true)
    {
        // Take q into the basis; w = G q.
        for (long i = 0; i < n; ++i)
        {
            qColsRe[size_t(m) * size_t(n) + size_t(i)] = qRe[i];
            qColsIm[size_t(m) * size_t(n) + size_t(i)] = qIm[i];
            qRowsRe[size_t(i) * size_t(n) + size_t(m)] = qRe[i];
            qRowsIm[size_t(i) * size_t(n) + size_t(m)] = qIm[i];
            wRe[i] = wIm[i] = 0.0;
        }
        AddColumns<false>(wRe, wIm, n, gRe, gIm, n, qRe, qIm, n);
        double a = 0.0;
        for (long i = 0; i < n; ++i)
            a += qRe[i] * wRe[i] + qIm[i] * wIm[i];
        alpha[m] = a;
        const double* const previousRe = qColsRe + size_t(std::max(m - 1, 0L)) * size_t(n);
        const double* const previousIm = qColsIm + size_t(std::max(m - 1, 0L)) * size_t(n);
        const double b = m > 0 ? beta[m - 1] : 0.0;
        double before = 0.0;
        for (long i = 0; i < n; ++i)
        {
            wRe[i] -= a * qRe[i] + b * previousRe[i];
            wIm[i] -= a * qIm[i] + b * previousIm[i];
            before += wRe[i] * wRe[i] + wIm[i] * wIm[i];
        }
        ++m;
        // Orthogonal to the basis again; a second pass when the first took
        // much away.
        double after = project(m);
        if (after < 0.5 * before)
            after = project(m);
        const double residual = std::sqrt(after);
        beta[m - 1] = residual;

        haveValues = false;
        bool done = m == n;
        if (!done && m >= kFirstCheck && (m - kFirstCheck) % kCheckEvery == 0)
        {
            if (!TridiagonalEigenvalues(alpha, beta, m, ritz))
                return {centre};
            haveValues = true;
            // The order's pairs and the first one under its threshold (m >
            // 4 here, so that one exists).
            const long need = std::min(SignalOrder(ritz, m, n) + 1, 4L);
            LeadingEigenvectors(alpha, beta, ritz, m, need, ritzVectors, s);
            done = true;
            for (long k = 0; k < need; ++k)
                done = done && residual * std::fabs(ritzVectors[size_t(k) * size_t(m) + size_t(m - 1)]) <=
                                   kTolerance * ritz[m - 1];
        }
        if (done)
            break;
        if (residual > 1e-13 * trace)
        {
            for (long i = 0; i < n; ++i)
            {
                qRe[i] = wRe[i] / residual;
                qIm[i] = wIm[i] / residual;
            }
            continue;
        }
        // The basis spans an invariant subspace: go on from the unit vector
        // that it reaches least, made orthogonal to it.
        beta[m - 1] = 0.0;
        long pick = 0;
        double least = 1e300;
        for (long i = 0; i < n; ++i)
        {
            double reach = 0.0;
            for (long k = 0; k < m; ++k)
                reach += qRowsRe[size_t(i) * size_t(n) + size_t(k)] * qRowsRe[size_t(i) * size_t(n) + size_t(k)] +
                         qRowsIm[size_t(i) * size_t(n) + size_t(k)] * qRowsIm[size_t(i) * size_t(n) + size_t(k)];
            if (reach < least)
            {
                least = reach;
                pick = i;
            }
        }
        for (long i = 0; i < n; ++i)
            wRe[i] = wIm[i] = i == pick ? 1.0 : 0.0;
        wIm[pick] = 0.0;
        project(m);
        const double length = std::sqrt(project(m));
        if (!(length > 0.0))
            break;
        for (long i = 0; i < n; ++i)
        {
            qRe[i] = wRe[i] / length;
            qIm[i] = wIm[i] / length;
        }
    }
    if (!haveValues && !TridiagonalEigenvalues(alpha, beta, m, ritz))
        return {centre};
    const long order = SignalOrder(ritz, m, n);
    LeadingEigenvectors(alpha, beta, ritz, m, order, ritzVectors, s);

    // v = Q s, then u = H v, column by column.
    Eigen::MatrixXcd u = Eigen::MatrixXcd::Zero(rows, order);
    s.uRe.resize(size_t(rows));
    s.uIm.resize(size_t(rows));
    double* const uRe = s.uRe.data();
    double* const uIm = s.uIm.data();
    for (long k = 0; k < order; ++k)
    {
        const double* const sk = ritzVectors + size_t(k) * size_t(m);
        for (long i = 0; i < n; ++i)
        {
            double vr = 0.0, vi = 0.0;
            for (long j = 0; j < m; ++j)
            {
                vr += qRowsRe[size_t(i) * size_t(n) + size_t(j)] * sk[j];
                vi += qRowsIm[size_t(i) * size_t(n) + size_t(j)] * sk[j];
            }
            qRe[i] = vr;
            qIm[i] = vi;
        }
        for (long i = 0; i < rows; ++i)
            uRe[i] = uIm[i] = 0.0;
        AddColumns<false>(uRe, uIm, rows, yRe, yIm, 1, qRe, qIm, n);
        for (long i = 0; i < rows; ++i)
            u(i, k) = {uRe[i], uIm[i]};
    }
    const Eigen::MatrixXcd u1 = u.topRows(rows - 1);
    const Eigen::MatrixXcd u2 = u.bottomRows(rows - 1);
    const Eigen::MatrixXcd phi = u1.completeOrthogonalDecomposition().solve(u2);
    Eigen::ComplexEigenSolver<Eigen::MatrixXcd> eig(phi);
    if (eig.info() != Eigen::Success)
        return {centre};

    std::vector<double> out;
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
}  // namespace bonkel
