// Least squares through the interpolation: the normal equations are banded, solved sparse.
#include "ExcitationFit.h"

#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>

#include <cmath>

#include "ReferenceRenderer.h"

namespace bonkel
{
std::vector<float> ExcitationFit::ToFileRate(const std::vector<double>& target, size_t sampleCount, float sampleRate)
{
    std::vector<float> out(sampleCount, 0.0f);
    if (sampleCount == 0)
        return out;
    if (sampleRate == float(ReferenceRenderer::kOutputRate))
    {
        for (size_t i = 0; i < sampleCount && i < target.size(); ++i)
            out[i] = float(target[i]);
        return out;
    }
    const std::vector<float> positions = ReferenceRenderer::ExciterPositions(sampleCount, sampleRate);
    const long n = long(sampleCount);
    std::vector<Eigen::Triplet<double>> entries;
    Eigen::VectorXd rhs = Eigen::VectorXd::Zero(n);
    const size_t last = sampleCount - 1;
    for (size_t i = 0; i < positions.size(); ++i)
    {
        const float p = positions[i];
        const long lo = long(std::min(size_t(std::floor(p)), last));
        const long hi = long(std::min(size_t(std::ceil(p)), last));
        const double frac = double(p) - std::trunc(double(p));
        const double wlo = 1.0 - frac;
        const double whi = frac;
        const double want = i < target.size() ? target[i] : 0.0;
        entries.emplace_back(lo, lo, wlo * wlo);
        entries.emplace_back(hi, hi, whi * whi);
        entries.emplace_back(lo, hi, wlo * whi);
        entries.emplace_back(hi, lo, wlo * whi);
        rhs(lo) += wlo * want;
        rhs(hi) += whi * want;
    }
    // A small ridge keeps samples that no read position reaches at 0.
    for (long i = 0; i < n; ++i)
        entries.emplace_back(i, i, 1e-6);
    Eigen::SparseMatrix<double> normal(n, n);
    normal.setFromTriplets(entries.begin(), entries.end());
    Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> solver(normal);
    if (solver.info() != Eigen::Success)
        return out;
    const Eigen::VectorXd solution = solver.solve(rhs);
    for (long i = 0; i < n; ++i)
        out[size_t(i)] = float(solution(i));
    return out;
}
}  // namespace bonkel
