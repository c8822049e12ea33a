// Linear prediction, polynomial roots (Eigen's companion-matrix solver) and partial fractions.
#include "BodyFilterFit.h"

#include <Eigen/Dense>
#include <unsupported/Eigen/Polynomials>

#include <algorithm>
#include <cmath>

namespace bonkel
{
std::vector<double> BodyFilterFit::Lpc(const std::vector<double>& signal, size_t begin, size_t end, size_t order,
                                       double sampleRate)
{
    // Covariance method: least squares of the prediction error over the
    // samples themselves, without the zeros the autocorrelation method
    // assumes around them, which would bias the resonances of a decaying
    // sound. A tiny ridge keeps it solvable on near-silent input; poles it
    // puts outside the unit circle are moved inside later.
    (void)sampleRate;
    end = std::min(end, signal.size());
    std::vector<double> a(order + 1, 0.0);
    a[0] = 1.0;
    if (order == 0 || end <= begin + order + 1)
        return a;
    const long p = static_cast<long>(order);
    // Column i of the history is the signal from begin + i on, rowsUsed
    // samples long, and column p is the sample each row predicts: the
    // covariance of columns i and j. Its first row takes p + 1 dot products;
    // every other entry follows from the one up and left of it, one
    // product leaving at the start and one entering at the end, so the
    // normal equations cost two passes over the signal rather than p.
    const long rowsUsed = static_cast<long>(end - begin - order);
    const double* x = signal.data() + begin;
    Eigen::MatrixXd covariance(p + 1, p + 1);
    for (long j = 0; j <= p; ++j)
    {
        double sum0 = 0.0, sum1 = 0.0, sum2 = 0.0, sum3 = 0.0;
        long k = 0;
        for (; k + 4 <= rowsUsed; k += 4)
        {
            sum0 += x[k] * x[k + j];
            sum1 += x[k + 1] * x[k + 1 + j];
            sum2 += x[k + 2] * x[k + 2 + j];
            sum3 += x[k + 3] * x[k + 3 + j];
        }
        for (; k < rowsUsed; ++k)
            sum0 += x[k] * x[k + j];
        covariance(0, j) = (sum0 + sum1) + (sum2 + sum3);
    }
    for (long i = 0; i < p; ++i)
        for (long j = i; j < p; ++j)
            covariance(i + 1, j + 1) = covariance(i, j) - x[i] * x[j] + x[i + rowsUsed] * x[j + rowsUsed];
    for (long i = 0; i <= p; ++i)
        for (long j = 0; j < i; ++j)
            covariance(i, j) = covariance(j, i);
    const Eigen::MatrixXd oldestFirst = covariance.topLeftCorner(p, p);
    const Eigen::VectorXd projected = covariance.col(p).head(p);
    // Index i of the predictor reads sample n - 1 - i: the newest first.
    Eigen::MatrixXd normal(p, p);
    Eigen::VectorXd rhs(p);
    for (long i = 0; i < p; ++i)
    {
        rhs(i) = -projected(p - 1 - i);
        for (long j = 0; j < p; ++j)
            normal(i, j) = oldestFirst(p - 1 - i, p - 1 - j);
    }
    const double trace = normal.trace();
    if (!(trace > 0.0))
        return a;
    normal.diagonal().array() += 1e-13 * trace / double(p);
    const Eigen::VectorXd solution = normal.ldlt().solve(rhs);
    for (size_t i = 0; i < order; ++i)
        a[i + 1] = std::isfinite(solution(long(i))) ? solution(long(i)) : 0.0;
    return a;
}

BodyFilter BodyFilterFit::FromDenominator(const std::vector<double>& denominator)
{
    BodyFilter filter;
    const size_t order = denominator.size() - 1;
    if (order == 0)
    {
        filter.directGain = 1.0 / denominator[0];
        filter.denominator = denominator;
        return filter;
    }
    // z^P + a1 z^(P-1) + ... + aP, coefficients from the constant term up.
    Eigen::VectorXd coefficients(static_cast<long>(order + 1));
    for (size_t i = 0; i <= order; ++i)
        coefficients(long(i)) = denominator[order - i] / denominator[0];
    Eigen::PolynomialSolver<double, Eigen::Dynamic> solver;
    solver.compute(coefficients);
    std::vector<std::complex<double>> roots(solver.roots().data(), solver.roots().data() + solver.roots().size());

    // Stable and non-zero: the sections need 0 < |p| < 1.
    for (std::complex<double>& p : roots)
    {
        const double radius = std::abs(p);
        if (radius > kMaxPoleRadius)
            p *= kMaxPoleRadius / radius;
        else if (radius < 1e-6)
            p = 1e-6;
    }

    // Conjugate pairs from the upper half plane; the rest are real and are
    // paired in order of their value.
    std::vector<std::complex<double>> upper;
    std::vector<double> real;
    std::sort(roots.begin(), roots.end(), [](auto l, auto r) { return l.imag() > r.imag(); });
    const size_t complexPairs = std::count_if(roots.begin(), roots.end(), [](auto p) { return p.imag() > 1e-9; });
    // Roots come in conjugates; use the upper ones and mirror them exactly.
    for (size_t i = 0; i < complexPairs; ++i)
        upper.push_back(roots[i]);
    for (size_t i = complexPairs; i < roots.size() - complexPairs; ++i)
        real.push_back(roots[i].real());
    std::sort(real.begin(), real.end());
    if (real.size() % 2 != 0)
    {
        // A real polynomial of even order cannot leave an odd count; guard
        // against rounding by dropping the smallest-magnitude real root.
        auto smallest = std::min_element(real.begin(), real.end(), [](double l, double r) { return std::fabs(l) < std::fabs(r); });
        real.erase(smallest);
    }

    std::vector<std::vector<std::complex<double>>> sections;
    for (const auto& p : upper)
        sections.push_back({p, std::conj(p)});
    for (size_t i = 0; i + 1 < real.size(); i += 2)
        sections.push_back({real[i], real[i + 1]});

    std::vector<std::complex<double>> poles;
    for (const auto& s : sections)
        poles.insert(poles.end(), s.begin(), s.end());

    // Residues of 1 / prod(1 - p_j z^-1) at each pole.
    auto residueAt = [&poles](size_t k) {
        std::complex<double> product = 1.0;
        for (size_t j = 0; j < poles.size(); ++j)
            if (j != k)
                product *= 1.0 - poles[j] / poles[k];
        return 1.0 / product;
    };
    struct Section
    {
        std::complex<double> p0, p1, r0, r1;
        double strength;
    };
    std::vector<Section> built;
    for (size_t s = 0; s < sections.size(); ++s)
    {
        Section section{poles[2 * s], poles[2 * s + 1], residueAt(2 * s), residueAt(2 * s + 1), 0.0};
        if (section.p0.imag() > 0.0)
            section.r1 = std::conj(section.r0);
        // Energy of the pair's impulse response.
        const std::complex<double> pp[2] = {section.p0, section.p1};
        const std::complex<double> rr[2] = {section.r0, section.r1};
        std::complex<double> energy = 0.0;
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b)
                energy += rr[a] * std::conj(rr[b]) / (1.0 - pp[a] * std::conj(pp[b]));
        section.strength = energy.real();
        built.push_back(section);
    }
    // Highest first (a pair of real poles counts at the higher of the two:
    // a negative real pole is a high-pass): a soft hit keeps the last
    // sections, so it keeps the low ones.
    auto height = [](const Section& s) { return std::max(std::fabs(std::arg(s.p0)), std::fabs(std::arg(s.p1))); };
    std::stable_sort(built.begin(), built.end(),
                     [&](const Section& l, const Section& r) { return height(l) > height(r); });

    for (const Section& s : built)
    {
        filter.poles.push_back(s.p0);
        filter.poles.push_back(s.p1);
        filter.residues.push_back(s.r0);
        filter.residues.push_back(s.r1);
    }
    filter.directGain = 0.0;  // 1 / A(z) is strictly proper in z^-1

    // A rebuilt from the poles that are kept.
    std::vector<std::complex<double>> polynomial{1.0};
    for (const auto& p : filter.poles)
    {
        polynomial.push_back(0.0);
        for (size_t i = polynomial.size() - 1; i > 0; --i)
            polynomial[i] -= p * polynomial[i - 1];
    }
    filter.denominator.resize(polynomial.size());
    for (size_t i = 0; i < polynomial.size(); ++i)
        filter.denominator[i] = polynomial[i].real();
    return filter;
}

std::vector<double> BodyFilterFit::Whiten(const std::vector<double>& denominator, const std::vector<double>& signal)
{
    std::vector<double> out(signal.size(), 0.0);
    // By blocks of samples, one coefficient at a time over the block: each
    // sample still sums its terms from a0 up, and the inner loop runs along
    // the block in vectors.
    constexpr size_t kBlock = 256;
    for (size_t begin = 0; begin < signal.size(); begin += kBlock)
    {
        const size_t end = std::min(signal.size(), begin + kBlock);
        double* o = out.data();
        const double* x = signal.data();
        for (size_t i = 0; i < denominator.size(); ++i)
        {
            const double a = denominator[i];
            // Samples before i have no term i.
            for (size_t n = std::max(begin, i); n < end; ++n)
                o[n] += a * x[n - i];
        }
    }
    return out;
}
}  // namespace bonkel
