// Weighted least squares through the interpolation (error below the file's Nyquist frequency, banded
// normal equations solved by Cholesky), then conjugate gradients on the error after the body filter.
#include "ExcitationFit.h"

#include <algorithm>
#include <cmath>

#include "ReferenceRenderer.h"
#include "ScratchBuffer.h"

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

// The body filter at the output rate over input[0 .. count), into `out`;
// transposed, over a block of `count` samples: the filter run backwards in
// time.
void Filter(const BodyFilter& body, const double* input, size_t count, double* out, bool transposed)
{
    ReferenceRenderer::ApplyBodyFilter(body.poles, body.residues, body.directGain, input, count, out, transposed);
}

// The weighted least squares of the interpolation at `positions` against
// `target` with the error weight `g` (by lag), for a file of `sampleCount`
// samples: the banded normal equations and their Cholesky factor. A clone
// for processors with wide vectors does the same operations in the same
// order, so both give the same result.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
std::vector<float> SolveFit(const std::vector<double>& target, const std::vector<float>& positions,
                            size_t sampleCount, const std::vector<double>& g)
{
    std::vector<float> out(sampleCount, 0.0f);
    const size_t rows = positions.size();
    const size_t reach = g.size() - 1;  // rows further apart do not interact
    const size_t n = sampleCount;
    const size_t last = n - 1;

    // The interpolation M by columns: the rows that read file sample a are
    // one run, first[a] .. first[a] + count[a] - 1 (a row reads its lower
    // and its upper neighbour), with their weights in `weight` from
    // offset[a] on. A row whose neighbours coincide gives that sample both
    // weights.
    // These blocks, like the band, come from memory the thread keeps: on a
    // long file fresh pages for them cost more than the loops that fill them.
    thread_local ScratchBuffer<size_t> keptIndices;
    thread_local ScratchBuffer<double> keptValues, keptWeights;
    size_t* const first = keptIndices.Room(3 * n + 1 + 2 * rows);
    size_t* const count = first + n;
    size_t* const offset = count + n;
    size_t* const lo = offset + n + 1;
    size_t* const hi = lo + rows;
    std::fill(first, lo, size_t(0));
    double* const whi = keptValues.Room(2 * rows + 2 * n);
    double* const weighted = whi + rows;  // (G t) by rows
    double* const rhs = weighted + rows;
    double* const inverse = rhs + n;  // 1 / L(j, j)
    for (size_t i = 0; i < rows; ++i)
    {
        const ReferenceRenderer::ReadPoint at = ReferenceRenderer::ReadAt(positions[i], last);
        lo[i] = at.lo;
        hi[i] = at.hi;
        whi[i] = at.frac;
        for (size_t a : {lo[i], hi[i]})
        {
            if (count[a] == 0)
                first[a] = i;
            if (first[a] + count[a] == i + 1)
                continue;  // lo == hi: already counted
            count[a] = i + 1 - first[a];
        }
    }
    for (size_t a = 0; a < n; ++a)
        offset[a + 1] = offset[a] + count[a];
    double* const weight = keptWeights.Room(offset[n]);
    std::fill(weight, weight + offset[n], 0.0);
    for (size_t i = 0; i < rows; ++i)
    {
        weight[offset[lo[i]] + (i - first[lo[i]])] += 1.0 - whi[i];
        weight[offset[hi[i]] + (i - first[hi[i]])] += whi[i];
    }

    // Samples whose rows lie within `reach` of each other interact: the
    // band of the normal matrix reaches that far back.
    size_t width = 0;
    for (size_t i = 0; i < rows; ++i)
        width = std::max(width, hi[std::min(rows - 1, i + reach)] - lo[i]);
    width = std::min(width, last);
    const size_t stride = width + 1;

    // G as a symmetric kernel: gAt[reach + d] = g[|d|].
    std::vector<double> gAt(2 * reach + 1);
    for (size_t d = 0; d <= reach; ++d)
        gAt[reach + d] = gAt[reach - d] = g[d];

    // (G t) by rows, then the right-hand side M' G t. By blocks of rows, one
    // lag at a time over the block: each row still sums its terms in order
    // of the lag, and the inner loop runs along the block in vectors.
    std::fill(weighted, weighted + rows, 0.0);
    const size_t targetRows = std::min(rows, target.size());
    constexpr size_t kBlock = 256;
    for (size_t begin = 0; begin < rows; begin += kBlock)
    {
        const size_t end = std::min(rows, begin + kBlock);
        for (size_t t = 0; t <= 2 * reach; ++t)
        {
            // Row i takes target[i + t - reach] where that is a target row.
            const size_t from = std::max(begin, reach > t ? reach - t : 0);
            const size_t to = std::min(end, targetRows + reach > t ? targetRows + reach - t : 0);
            const double w = gAt[t];
            for (size_t i = from; i < to; ++i)
                weighted[i] += w * target[i + t - reach];
        }
    }
    for (size_t a = 0; a < n; ++a)
    {
        double s = 0.0;
        for (size_t k = 0; k < count[a]; ++k)
            s += weight[offset[a] + k] * weighted[first[a] + k];
        rhs[a] = s;
    }

    // The band of M' G M + ridge, row a holding columns a - width .. a in
    // rising order (columns before 0 stay 0). For sample a, near(r) is
    // (G M) at row r of column a, over the rows within reach of those that
    // read a; entry (a, b) is then that against the weights of b's rows.
    // Rows recur: within a binade of the float read position the loader's
    // step rounds to one value of k / 2^e, so every 2^e rows the positions
    // have moved by k samples with the same fractions. A row whose inputs
    // (the run lengths, offsets and weights of the samples it spans) equal
    // those of the row k samples back is that row again, and is copied.
    // `repeats` counts the samples up to a whose inputs equal those `shift`
    // samples (`shiftRows` rows) back, the shift following the step.
    size_t repeats = 0, shift = 0, shiftRows = 0;
    double lastStep = -1.0;
    auto repeatOf = [&](size_t a) -> size_t {
        const size_t i = first[a];
        if (count[a] > 0 && i + 1 < rows)
        {
            const double d = double(positions[i + 1]) - double(positions[i]);
            if (d != lastStep)
            {
                lastStep = d;
                size_t m = 1;
                while (m <= 4096 && d * double(m) != std::floor(d * double(m)))
                    m *= 2;
                const size_t k = m <= 4096 && d * double(m) >= 1.0 ? size_t(d * double(m)) : 0;
                if (k != shift || m != shiftRows)
                    repeats = 0;
                shift = k;
                shiftRows = m;
            }
        }
        const size_t c = a - shift;
        const bool same = shift > 0 && a >= shift && count[a] == count[c] &&
                          (count[a] == 0 || (first[a] == first[c] + shiftRows &&
                                             std::equal(&weight[offset[a]], &weight[offset[a]] + count[a],
                                                        &weight[offset[c]])));
        repeats = same ? repeats + 1 : 0;
        // Row a spans samples a - width .. a, and the row it copies must span
        // whole rows too.
        return repeats > width && a >= shift + width ? shift : 0;
    };
    // The band is the largest block of the fit (tens of megabytes for a long
    // file), and fresh pages for it cost more than its arithmetic: a thread
    // keeps it from one fit to the next, and every row is written in full.
    thread_local ScratchBuffer<double> keptBand;
    double* const band = keptBand.Room(n * stride);
    // repeated[a]: the shift by which row a copies an earlier row, or 0.
    thread_local ScratchBuffer<size_t> keptRepeats;
    size_t* const repeated = keptRepeats.Room(n);
    std::vector<double> near;
    for (size_t a = 0; a < n; ++a)
    {
        repeated[a] = repeatOf(a);
        if (const size_t k = repeated[a])
        {
            std::copy(&band[(a - k) * stride], &band[(a - k + 1) * stride], &band[a * stride]);
            continue;
        }
        std::fill(&band[a * stride], &band[(a + 1) * stride], 0.0);
        double* row = &band[a * stride + width - a];  // row[b] is column b
        if (count[a] > 0)
        {
            const double* wa = &weight[offset[a]];
            // near[k] is row first[a] - reach + k.
            near.assign(count[a] + 2 * reach, 0.0);
            for (size_t k = 0; k < count[a]; ++k)
            {
                const double w = wa[k];
                double* h = &near[k];
                for (size_t t = 0; t <= 2 * reach; ++t)
                    h[t] += w * gAt[t];
            }
            const long base = long(first[a]) - long(reach);
            const long end = base + long(near.size());
            for (size_t b = a > width ? a - width : 0; b <= a; ++b)
            {
                const double* wb = &weight[offset[b]];
                const long fb = long(first[b]);
                const long from = std::max(fb, base), to = std::min(fb + long(count[b]), end);
                double s = 0.0;
                for (long j = from; j < to; ++j)
                    s += wb[j - fb] * near[size_t(j - base)];
                row[b] = s;
            }
        }
        // A small ridge keeps samples that no read position reaches at 0.
        row[a] += 1e-6;
    }

    // Cholesky in the band, in place, column by column: L L' = M' G M +
    // ridge. Column j, once final, takes its outer product out of the
    // triangle of the next `width` rows: row j + d loses column[d] times
    // column[1 .. d], a forward run in this layout. Row j of L is then
    // final too, and L y = rhs takes its step j while the row is in cache
    // (a pass over the band less on a long file).
    auto dot = [](const double* x, const double* y, size_t length) {
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        size_t k = 0;
        for (; k + 4 <= length; k += 4)
        {
            s0 += x[k] * y[k];
            s1 += x[k + 1] * y[k + 1];
            s2 += x[k + 2] * y[k + 2];
            s3 += x[k + 3] * y[k + 3];
        }
        for (; k < length; ++k)
            s0 += x[k] * y[k];
        return (s0 + s1) + (s2 + s3);
    };
    // Rows recur in the factor too. Row a of L follows from row a of the
    // band and rows a - width .. a - 1 of L alone, by the same operations
    // in the same order wherever it sits; so once `width` rows of L in a
    // row equal those `shift` back, and the band's rows go on repeating,
    // every further row of L is the one `shift` back, to the last bit, and
    // is copied. The rows after such a run start from the band as it was
    // built and take what the copied columns would have taken out of them.
    auto at = [band, width, stride](size_t i, size_t m) -> double& { return band[i * stride + width + m - i]; };
    auto forward = [&](size_t a) {
        const size_t d0 = std::min(a, width);
        const double* ra = &band[a * stride + width - d0];
        rhs[a] = (rhs[a] - dot(ra, &rhs[a - d0], d0)) * inverse[a];
    };
    std::vector<double> column(width + 1, 0.0);  // L(j + d, j), d = 1 .. width
    size_t period = 0, periodic = 0;  // the last `periodic` rows of L equal those `period` back
    for (size_t j = 0; j < n;)
    {
        if (period > 0 && periodic >= width && repeated[j] == period && j >= period + 2 * width)
        {
            size_t end = j;
            while (end < n && repeated[end] == period)
                ++end;
            // Rows j .. j + width - 1 have already taken part of their
            // updates: the run must reach past them.
            if (end >= j + width)
            {
                for (size_t a = j; a < end; ++a)
                {
                    std::copy(&band[(a - period) * stride], &band[(a - period + 1) * stride], &band[a * stride]);
                    inverse[a] = inverse[a - period];
                    forward(a);
                }
                // Rows end .. end + width - 1, still as built: what columns
                // before `end` take out of them, column by column.
                for (size_t i = end; i < std::min(n, end + width); ++i)
                {
                    const size_t from = i > width ? i - width : 0;
                    for (size_t m = from; m <= i; ++m)
                    {
                        double v = at(i, m);
                        const size_t taken = std::min(m, end);
                        for (size_t q = from; q < taken; ++q)
                            v -= at(i, q) * at(m, q);
                        if (m < end)
                            v *= inverse[m];
                        at(i, m) = v;
                    }
                }
                j = end;
                periodic = 0;
                continue;
            }
        }
        const double s = band[j * stride + width];
        if (!(s > 0.0))
            return out;
        const double diagonal = std::sqrt(s);
        band[j * stride + width] = diagonal;
        inverse[j] = 1.0 / diagonal;
        const size_t reachDown = std::min(width, n - 1 - j);
        for (size_t d = 1; d <= reachDown; ++d)
        {
            double& v = band[(j + d) * stride + width - d];
            v *= inverse[j];
            column[d] = v;
        }
        for (size_t d = 1; d <= reachDown; ++d)
        {
            // Row j + d, columns j + 1 .. j + d.
            double* rr = &band[(j + d) * stride + width - d + 1];
            const double c = column[d];
            for (size_t k = 0; k < d; ++k)
                rr[k] -= c * column[k + 1];
        }
        forward(j);
        // Row j of L is final: does it equal the one a shift back?
        const size_t k = repeated[j];
        if (k != period)
        {
            period = k;
            periodic = 0;
        }
        const bool same = k > 0 && j >= k &&
                          std::equal(&band[j * stride], &band[(j + 1) * stride], &band[(j - k) * stride]);
        periodic = same ? periodic + 1 : 0;
        ++j;
    }
    // L' x = y by columns (row a of L, contiguous, takes x[a] out of the
    // samples before it).
    for (size_t a = n; a-- > 0;)
    {
        const double x = rhs[a] * inverse[a];
        rhs[a] = x;
        const size_t d0 = std::min(a, width);
        const double* ra = &band[a * stride + width - d0];
        double* y = &rhs[a - d0];
        for (size_t k = 0; k < d0; ++k)
            y[k] -= ra[k] * x;
    }
    for (size_t i = 0; i < n; ++i)
        out[i] = float(rhs[i]);
    return out;
}
}  // namespace

std::vector<float> ExcitationFit::ToFileRate(const std::vector<double>& target, size_t sampleCount, float sampleRate,
                                             const BodyFilter& body, const std::vector<double>* goal,
                                             double refineSeconds)
{
    std::vector<float> fit = ToFileRate(target, sampleCount, sampleRate);
    if (sampleCount == 0 || (sampleRate == float(ReferenceRenderer::kOutputRate) && body.exactInverse) ||
        body.poles.empty())
        return fit;
    // Conjugate gradients on the least squares of B (M e - t), B the body
    // filter and M the interpolation, from the fit above: the first passes
    // remove the error along the directions the body amplifies most.
    // The filter is causal: the error over the first `rows` outputs depends
    // only on the samples those outputs read, so the refinement works on
    // that prefix alone.
    const std::vector<float> positions = ReferenceRenderer::ExciterPositions(
        sampleCount, sampleRate, size_t(std::ceil(refineSeconds * ReferenceRenderer::kOutputRate)));
    const size_t last = sampleCount - 1;
    const size_t rows = positions.size();
    std::vector<size_t> lo(rows), hi(rows);
    std::vector<double> whi(rows);
    for (size_t i = 0; i < rows; ++i)
    {
        const ReferenceRenderer::ReadPoint at = ReferenceRenderer::ReadAt(positions[i], last);
        lo[i] = at.lo;
        hi[i] = at.hi;
        whi[i] = at.frac;
    }
    const size_t used = rows == 0 ? 0 : hi[rows - 1] + 1;  // samples the prefix reads
    // Blocks for the passes, taken once.
    std::vector<double> y(rows), q(rows), s(used), p(used);
    auto interpolate = [&](const std::vector<double>& e) {
        for (size_t i = 0; i < rows; ++i)
            y[i] = (1.0 - whi[i]) * e[lo[i]] + whi[i] * e[hi[i]];
    };
    // s = M' B' of `from`.
    auto spreadTransposed = [&](const std::vector<double>& from) {
        Filter(body, from.data(), rows, y.data(), true);
        std::fill(s.begin(), s.end(), 0.0);
        for (size_t i = 0; i < rows; ++i)
        {
            s[lo[i]] += (1.0 - whi[i]) * y[i];
            s[hi[i]] += whi[i] * y[i];
        }
    };
    auto dot = [](const std::vector<double>& a, const std::vector<double>& b) {
        double sum = 0.0;
        for (size_t i = 0; i < a.size(); ++i)
            sum += a[i] * b[i];
        return sum;
    };
    std::vector<double> x(fit.begin(), fit.begin() + std::ptrdiff_t(used));
    std::vector<double> wanted(rows, 0.0);
    for (size_t i = 0; i < rows && i < target.size(); ++i)
        wanted[i] = target[i];
    std::vector<double> r(rows);
    if (goal)
        for (size_t i = 0; i < rows; ++i)
            r[i] = i < goal->size() ? (*goal)[i] : 0.0;
    else
        Filter(body, wanted.data(), rows, r.data(), false);
    interpolate(x);
    Filter(body, y.data(), rows, q.data(), false);
    for (size_t i = 0; i < rows; ++i)
        r[i] -= q[i];
    spreadTransposed(r);
    p = s;
    double gamma = dot(s, s);
    for (size_t pass = 0; pass < kRefinePasses && gamma > 0.0; ++pass)
    {
        interpolate(p);
        Filter(body, y.data(), rows, q.data(), false);
        const double qq = dot(q, q);
        if (!(qq > 0.0))
            break;
        const double alpha = gamma / qq;
        for (size_t i = 0; i < used; ++i)
            x[i] += alpha * p[i];
        for (size_t i = 0; i < rows; ++i)
            r[i] -= alpha * q[i];
        spreadTransposed(r);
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
    return SolveFit(target, positions, sampleCount, g);
}
}  // namespace bonkel
