// Weighted least squares through the interpolation (error below the file's Nyquist frequency, banded
// normal equations solved by Cholesky), then conjugate gradients on the error after the body filter.
#include "ExcitationFit.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "ReferenceRenderer.h"

namespace bonkel
{
namespace
{
double BesselI0(double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 40; ++k)
    {
        const double h = x / (2.0 * k);
        term *= h * h;
        sum += term;
    }
    return sum;
}

// Autocorrelation of a Kaiser-windowed low-pass with its 6 dB point at
// `cutoff` (a fraction of the output rate): the weight matrix of the error.
std::vector<double> ErrorWeights(double cutoff)
{
    const long half = long(ExcitationFit::kWeightHalfTaps);
    std::vector<double> taps(size_t(2 * half + 1));
    for (long k = -half; k <= half; ++k)
    {
        const double x = double(k) / double(half);
        const double window = BesselI0(ExcitationFit::kKaiserBeta * std::sqrt(std::max(0.0, 1.0 - x * x))) /
                              BesselI0(ExcitationFit::kKaiserBeta);
        const double sinc = k == 0 ? 2.0 * cutoff : std::sin(2.0 * M_PI * cutoff * double(k)) / (M_PI * double(k));
        taps[size_t(k + half)] = window * sinc;
    }
    std::vector<double> g(taps.size(), 0.0);
    for (size_t d = 0; d < taps.size(); ++d)
        for (size_t k = 0; k + d < taps.size(); ++k)
            g[d] += taps[k] * taps[k + d];
    // What lies above the cutoff still counts a little: it ties down what
    // the low-pass alone leaves free.
    for (double& v : g)
        v *= 1.0 - ExcitationFit::kImageWeight;
    g[0] += ExcitationFit::kImageWeight;
    return g;
}

// The body filter at the output rate over `input`, its partial fractions
// summed; a conjugate pair runs as one pole.
std::vector<double> Filter(const BodyFilter& body, const std::vector<double>& input)
{
    std::vector<double> out(input.size());
    for (size_t n = 0; n < input.size(); ++n)
        out[n] = body.directGain * input[n];
    const size_t used = std::min(body.residues.size(), 2 * (body.poles.size() / 2));
    struct Section
    {
        std::complex<double> p, r;
        double scale;
    };
    std::vector<Section> sections;
    for (size_t k = 0; k < used; ++k)
    {
        const std::complex<double> p = body.poles[k], r = body.residues[k];
        const bool pair = k + 1 < used && body.poles[k + 1] == std::conj(p) && body.residues[k + 1] == std::conj(r) &&
                          p.imag() != 0.0;
        sections.push_back({p, r, pair ? 2.0 : 1.0});
        if (pair)
            ++k;
    }
    // Four sections run side by side, so their recursions overlap in time;
    // each still adds to the output in the sections' order.
    constexpr size_t kTogether = 4;
    for (size_t begin = 0; begin < sections.size(); begin += kTogether)
    {
        const size_t count = std::min(kTogether, sections.size() - begin);
        double sr[kTogether] = {}, si[kTogether] = {};
        for (size_t n = 0; n < input.size(); ++n)
            for (size_t j = 0; j < count; ++j)
            {
                const Section& c = sections[begin + j];
                const double nr = c.r.real() * input[n] + c.p.real() * sr[j] - c.p.imag() * si[j];
                si[j] = c.r.imag() * input[n] + c.p.real() * si[j] + c.p.imag() * sr[j];
                sr[j] = nr;
                out[n] += c.scale * sr[j];
            }
    }
    return out;
}

// The transpose of Filter over a block of the same length (the filter run
// backwards in time).
std::vector<double> FilterTransposed(const BodyFilter& body, std::vector<double> input)
{
    std::reverse(input.begin(), input.end());
    std::vector<double> out = Filter(body, input);
    std::reverse(out.begin(), out.end());
    return out;
}
}  // namespace

std::vector<float> ExcitationFit::ToFileRate(const std::vector<double>& target, size_t sampleCount, float sampleRate,
                                             const BodyFilter& body)
{
    std::vector<float> fit = ToFileRate(target, sampleCount, sampleRate);
    if (sampleCount == 0 || sampleRate == float(ReferenceRenderer::kOutputRate) || body.poles.empty())
        return fit;
    // Conjugate gradients on the least squares of B (M e - t), B the body
    // filter and M the interpolation, from the fit above: the first passes
    // remove the error along the directions the body amplifies most.
    const std::vector<float> positions = ReferenceRenderer::ExciterPositions(sampleCount, sampleRate);
    const size_t last = sampleCount - 1;
    // The filter is causal: the error over the first `rows` outputs depends
    // only on the samples those outputs read, so the refinement works on
    // that prefix alone.
    const size_t rows =
        std::min(positions.size(), size_t(std::ceil(kRefineSeconds * ReferenceRenderer::kOutputRate)));
    std::vector<size_t> lo(rows), hi(rows);
    std::vector<double> whi(rows);
    for (size_t i = 0; i < rows; ++i)
    {
        lo[i] = std::min(size_t(std::floor(positions[i])), last);
        hi[i] = std::min(size_t(std::ceil(positions[i])), last);
        whi[i] = double(positions[i]) - std::trunc(double(positions[i]));
    }
    const size_t used = rows == 0 ? 0 : hi[rows - 1] + 1;  // samples the prefix reads
    auto interpolate = [&](const std::vector<double>& e) {
        std::vector<double> y(rows);
        for (size_t i = 0; i < rows; ++i)
            y[i] = (1.0 - whi[i]) * e[lo[i]] + whi[i] * e[hi[i]];
        return y;
    };
    auto spread = [&](const std::vector<double>& y) {
        std::vector<double> e(used, 0.0);
        for (size_t i = 0; i < rows; ++i)
        {
            e[lo[i]] += (1.0 - whi[i]) * y[i];
            e[hi[i]] += whi[i] * y[i];
        }
        return e;
    };
    auto dot = [](const std::vector<double>& a, const std::vector<double>& b) {
        double s = 0.0;
        for (size_t i = 0; i < a.size(); ++i)
            s += a[i] * b[i];
        return s;
    };
    std::vector<double> x(fit.begin(), fit.begin() + std::ptrdiff_t(used));
    std::vector<double> wanted(rows, 0.0);
    for (size_t i = 0; i < rows && i < target.size(); ++i)
        wanted[i] = target[i];
    std::vector<double> r = Filter(body, wanted);
    const std::vector<double> start = Filter(body, interpolate(x));
    for (size_t i = 0; i < rows; ++i)
        r[i] -= start[i];
    std::vector<double> s = spread(FilterTransposed(body, r));
    std::vector<double> p = s;
    double gamma = dot(s, s);
    for (size_t pass = 0; pass < kRefinePasses && gamma > 0.0; ++pass)
    {
        const std::vector<double> q = Filter(body, interpolate(p));
        const double qq = dot(q, q);
        if (!(qq > 0.0))
            break;
        const double alpha = gamma / qq;
        for (size_t i = 0; i < used; ++i)
            x[i] += alpha * p[i];
        for (size_t i = 0; i < rows; ++i)
            r[i] -= alpha * q[i];
        s = spread(FilterTransposed(body, r));
        const double next = dot(s, s);
        for (size_t i = 0; i < used; ++i)
            p[i] = s[i] + (next / gamma) * p[i];
        gamma = next;
    }
    for (size_t i = 0; i < used; ++i)
        fit[i] = float(x[i]);
    return fit;
}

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
    const size_t rows = positions.size();
    if (rows == 0)
        return out;
    // A file below the output rate holds nothing above its own Nyquist
    // frequency, and neither did the residual the body filter was fitted
    // to: the filter hardly passes what the interpolation images there.
    // Counting that image as error would trade it against the top octave,
    // which the filter passes at full gain (a hi-hat's attack then
    // overshoots); so the error is weighted by a low-pass at the file's
    // Nyquist. At higher file rates every output frequency counts.
    const std::vector<double> g = double(sampleRate) < ReferenceRenderer::kOutputRate
                                      ? ErrorWeights(0.5 * double(sampleRate) / ReferenceRenderer::kOutputRate)
                                      : std::vector<double>{1.0};
    const long reach = long(g.size()) - 1;  // rows further apart do not interact
    const size_t last = sampleCount - 1;
    std::vector<size_t> lo(rows), hi(rows);
    std::vector<double> wlo(rows), whi(rows);
    for (size_t i = 0; i < rows; ++i)
    {
        const float p = positions[i];
        lo[i] = std::min(size_t(std::floor(p)), last);
        hi[i] = std::min(size_t(std::ceil(p)), last);
        whi[i] = double(p) - std::trunc(double(p));
        wlo[i] = 1.0 - whi[i];
    }
    // Lower band of the normal matrix M' G M: row r holds columns r - width .. r.
    const double step = double(sampleRate) / ReferenceRenderer::kOutputRate;
    const size_t width = size_t(std::ceil(double(reach) * step)) + 2;
    const size_t n = sampleCount;
    std::vector<double> band(n * (width + 1), 0.0);
    auto add = [&](size_t a, size_t b, double v) {
        if (a >= b && a - b <= width)
            band[a * (width + 1) + (a - b)] += v;
    };
    std::vector<double> rhs(n, 0.0);
    for (size_t i = 0; i < rows; ++i)
    {
        double weighted = 0.0;  // (G t) at row i
        const size_t from = size_t(std::max(0L, long(i) - reach)), to = std::min(rows - 1, i + size_t(reach));
        for (size_t j = from; j <= to; ++j)
        {
            const double gij = g[size_t(std::labs(long(i) - long(j)))];
            weighted += gij * (j < target.size() ? target[j] : 0.0);
            add(lo[i], lo[j], gij * wlo[i] * wlo[j]);
            add(lo[i], hi[j], gij * wlo[i] * whi[j]);
            add(hi[i], lo[j], gij * whi[i] * wlo[j]);
            add(hi[i], hi[j], gij * whi[i] * whi[j]);
        }
        rhs[lo[i]] += wlo[i] * weighted;
        rhs[hi[i]] += whi[i] * weighted;
    }
    // A small ridge keeps samples that no read position reaches at 0.
    for (size_t a = 0; a < n; ++a)
        band[a * (width + 1)] += 1e-6;

    // Cholesky in the band, in place: L L' = M' G M + ridge.
    auto at = [&](size_t r, size_t c) -> double& { return band[r * (width + 1) + (r - c)]; };
    // Sum of at(a, k) at(b, k) over k = from .. to - 1: along a stored row
    // the columns run backwards, with four partial sums (independent
    // additions keep the pipeline full).
    auto rowDot = [&](size_t a, size_t b, size_t from, size_t to) {
        const double* x = &at(a, from);
        const double* y = &at(b, from);
        const size_t count = to - from;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        size_t i = 0;
        for (; i + 4 <= count; i += 4)
        {
            s0 += *(x - i) * *(y - i);
            s1 += *(x - i - 1) * *(y - i - 1);
            s2 += *(x - i - 2) * *(y - i - 2);
            s3 += *(x - i - 3) * *(y - i - 3);
        }
        for (; i < count; ++i)
            s0 += *(x - i) * *(y - i);
        return (s0 + s1) + (s2 + s3);
    };
    for (size_t j = 0; j < n; ++j)
    {
        const size_t first = j > width ? j - width : 0;
        const double s = at(j, j) - (first < j ? rowDot(j, j, first, j) : 0.0);
        if (!(s > 0.0))
            return out;
        const double d = std::sqrt(s);
        at(j, j) = d;
        for (size_t r = j + 1; r <= std::min(n - 1, j + width); ++r)
        {
            const size_t from = std::max(first, r - width);
            const double v = at(r, j) - (from < j ? rowDot(r, j, from, j) : 0.0);
            at(r, j) = v / d;
        }
    }
    for (size_t r = 0; r < n; ++r)
    {
        double v = rhs[r];
        for (size_t k = r > width ? r - width : 0; k < r; ++k)
            v -= at(r, k) * rhs[k];
        rhs[r] = v / at(r, r);
    }
    for (size_t r = n; r-- > 0;)
    {
        double v = rhs[r];
        for (size_t k = r + 1; k <= std::min(n - 1, r + width); ++k)
            v -= at(k, r) * rhs[k];
        rhs[r] = v / at(r, r);
    }
    for (size_t i = 0; i < n; ++i)
        out[i] = float(rhs[i]);
    return out;
}
}  // namespace bonkel
