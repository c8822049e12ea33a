// Fits the body filter to a signal's spectral envelope (linear prediction) and gives it in
// partial-fraction form, with the whitening filter that inverts it.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace bonkel
{
struct BodyFilter
{
    // H(z) = directGain + sum residues[i] / (1 - poles[i] z^-1) = 1 / A(z).
    // Entries 2k and 2k+1 form section k: a conjugate pair or two real poles.
    std::vector<std::complex<double>> poles;
    std::vector<std::complex<double>> residues;
    double directGain = 0.0;
    std::vector<double> denominator;  // A(z): 1, a1, ..., aP (all roots inside the unit circle)
};

class BodyFilterFit
{
public:
    static constexpr double kMaxPoleRadius = 0.9995;

    // Linear-prediction polynomial of `order` for samples [begin, end) of
    // `signal` (covariance method: least squares of the prediction error).
    static std::vector<double> Lpc(const std::vector<double>& signal, size_t begin, size_t end, size_t order,
                                   double sampleRate);

    // Roots of A, moved inside kMaxPoleRadius where needed, paired, and the
    // partial-fraction expansion of 1 / A. `denominator` of the result is
    // rebuilt from the poles kept, so Whiten and the sections stay exact
    // inverses. Sections come highest pole frequency first.
    static BodyFilter FromDenominator(const std::vector<double>& denominator);

    // A(z) applied to `signal` (the residual through the inverse filter).
    static std::vector<double> Whiten(const std::vector<double>& denominator, const std::vector<double>& signal);
};
}  // namespace bonkel
