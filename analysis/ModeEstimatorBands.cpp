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

// Eigenvectors of the symmetric tridiagonal matrix (diagonal d, off-diagonal
// e) for its `count` largest eigenvalues (of the ascending `lambda`), by
// inverse iteration with the shifted matrix factored with partial pivoting;
// each vector is kept orthogonal to those before it, so a cluster of close
// eigenvalues gives a basis of its subspace.
Eigen::MatrixXd LeadingEigenvectors(const Eigen::VectorXd& d, const Eigen::VectorXd& e, const Eigen::VectorXd& lambda,
                                    long count)
{
    const long n = d.size();
    const double norm = std::max(std::fabs(lambda(0)), std::fabs(lambda(n - 1)));
    Eigen::MatrixXd vectors(n, count);
    const size_t size = static_cast<size_t>(n);
    std::vector<double> diag(size), upper(size), upper2(size), lower(size), multiplier(size);
    std::vector<bool> swapped(size);
    for (long c = 0; c < count; ++c)
    {
        // A shift a hair off the eigenvalue keeps the factors finite.
        const double shift = lambda(n - 1 - c) + 1e-13 * norm + 1e-300;
        for (long i = 0; i < n; ++i)
        {
            diag[size_t(i)] = d(i) - shift;
            upper[size_t(i)] = i + 1 < n ? e(i) : 0.0;
            lower[size_t(i)] = i + 1 < n ? e(i) : 0.0;
            upper2[size_t(i)] = 0.0;
        }
        // LU with row interchanges: U has two super-diagonals.
        for (long i = 0; i + 1 < n; ++i)
        {
            const size_t a = size_t(i);
            if (std::fabs(diag[a]) >= std::fabs(lower[a]))
            {
                swapped[a] = false;
                if (diag[a] == 0.0)
                    diag[a] = 1e-300;
                multiplier[a] = lower[a] / diag[a];
                diag[a + 1] -= multiplier[a] * upper[a];
            }
            else
            {
                swapped[a] = true;
                multiplier[a] = diag[a] / lower[a];
                diag[a] = lower[a];
                const double nextDiag = diag[a + 1];
                diag[a + 1] = upper[a] - multiplier[a] * nextDiag;
                upper[a] = nextDiag;
                if (i + 2 < n)
                {
                    upper2[a] = upper[a + 1];
                    upper[a + 1] = -multiplier[a] * upper2[a];
                }
            }
        }
        if (diag[size_t(n - 1)] == 0.0)
            diag[size_t(n - 1)] = 1e-300;
        Eigen::VectorXd x(n);
        for (long i = 0; i < n; ++i)
            x(i) = 1.0 + 0.1 * double((i * 7919) % 13) / 13.0;
        x.normalize();
        for (int iteration = 0; iteration < 3; ++iteration)
        {
            // Forward elimination with the recorded interchanges, then back
            // substitution.
            for (long i = 0; i + 1 < n; ++i)
            {
                const size_t a = size_t(i);
                if (swapped[a])
                {
                    const double top = x(i);
                    x(i) = x(i + 1);
                    x(i + 1) = top - multiplier[a] * x(i + 1);
                }
                else
                    x(i + 1) -= multiplier[a] * x(i);
            }
            for (long i = n - 1; i >= 0; --i)
            {
                const size_t a = size_t(i);
                double value = x(i);
                if (i + 1 < n)
                    value -= upper[a] * x(i + 1);
                if (i + 2 < n)
                    value -= upper2[a] * x(i + 2);
                x(i) = value / diag[a];
            }
            for (int again = 0; again < 2; ++again)
                for (long p = 0; p < c; ++p)
                    x -= vectors.col(p).dot(x) * vectors.col(p);
            const double length = x.norm();
            if (!(length > 0.0) || !std::isfinite(length))
            {
                x = Eigen::VectorXd::Unit(n, std::min(c, n - 1));
                continue;
            }
            x /= length;
        }
        vectors.col(c) = x;
    }
    return vectors;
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

    // All bands share one filter, and recordings of one rate the same one:
    // the thread keeps its last design (a Bessel function per tap).
    struct Design
    {
        double cutoff = 0.0;
        double rate = 0.0;
        std::vector<double> reversed;  // the taps, last first
    };
    thread_local Design design;
    if (design.cutoff != cutoff || design.rate != rate_ || design.reversed.size() != filterLength)
    {
        design.reversed = LowPass(cutoff, rate_, filterLength);
        std::reverse(design.reversed.begin(), design.reversed.end());
        design.cutoff = cutoff;
        design.rate = rate_;
    }
    const std::vector<double>& reversed = design.reversed;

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
    Eigen::MatrixXd cosines(rows, centreTap + 1);
    Eigen::MatrixXd sines(rows, std::max(centreTap, 1L));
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
            std::vector<std::complex<double>> y(count);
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
    const Eigen::Map<const Eigen::VectorXcd> y(band.data(), static_cast<long>(band.size()));
    // Hankel matrix, its signal subspace, and the rotation between the
    // subspace shifted by one sample: its eigenvalues are the poles.
    const long count = y.size();
    const long rows = count * 2 / 3;
    const long cols = count - rows + 1;
    Eigen::MatrixXcd hankel(rows, cols);
    for (long i = 0; i < rows; ++i)
        for (long j = 0; j < cols; ++j)
            hankel(i, j) = y(i + j);
    // Its leading singular values and left vectors from the eigenvectors
    // of the small Gram matrix H^H H (u = H v / sigma): the few vectors the
    // rotation needs cost a fraction of a full decomposition.
    // Along each diagonal the Gram matrix of a Hankel matrix changes by one
    // term out and one in: G(a + 1, b + 1) = G(a, b) - y*(a) y(b) + y*(rows + a) y(rows + b).
    Eigen::MatrixXcd gram(cols, cols);
    for (long b = 0; b < cols; ++b)
        gram(0, b) = y.segment(0, rows).dot(y.segment(b, rows));  // dot conjugates the first
    for (long a = 0; a + 1 < cols; ++a)
        for (long b = a; b + 1 < cols; ++b)
            gram(a + 1, b + 1) = gram(a, b) - std::conj(y(a)) * y(b) + std::conj(y(rows + a)) * y(rows + b);
    for (long a = 0; a < cols; ++a)
        for (long b = 0; b < a; ++b)
            gram(a, b) = std::conj(gram(b, a));
    // Its eigenvalues from its real tridiagonal form; the vectors of the
    // leading few by inverse iteration there, taken back through the
    // Householder reflections. The rotation below sees only the subspace
    // they span, whatever basis of it they are.
    const Eigen::Tridiagonalization<Eigen::MatrixXcd> tridiagonal(gram);
    const Eigen::VectorXd diagonal = tridiagonal.diagonal();
    const Eigen::VectorXd offDiagonal = tridiagonal.subDiagonal();
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> values;
    values.computeFromTridiagonal(diagonal, offDiagonal, Eigen::EigenvaluesOnly);
    if (values.info() != Eigen::Success)
        return {centre};
    const long n = gram.rows();
    const Eigen::VectorXd& lambda = values.eigenvalues();  // ascending
    const auto sigma = [&](long i) { return std::sqrt(std::max(lambda(n - 1 - i), 0.0)); };
    long order = 1;
    while (order < 4 && order < n && sigma(order) > sigma(0) * 0.03)
        ++order;
    const Eigen::MatrixXd leading = LeadingEigenvectors(diagonal, offDiagonal, lambda, order);
    const Eigen::MatrixXcd v = tridiagonal.matrixQ() * leading.cast<std::complex<double>>();
    const Eigen::MatrixXcd u = hankel * v;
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
