// Double-precision model of the render: modes as gain x envelope x cosine, the excitation
// interpolated to 48 kHz and filtered by the partial-fraction body filter.
#include "ReferenceRenderer.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstring>

namespace bonkel
{
namespace
{
// Modes run together by AddModeSpan.
constexpr size_t kModeLanes = 8;

// Adds frames [begin, end) of kModeLanes modes to `out`: lane j's envelope
// g0 + slope (n step - t0) times the real part of its phasor (re, im),
// turned by (rotateRe, rotateIm) every frame; the phasors are left where
// the span ends. The lanes live in vectors of four; where the processor
// has wide vectors a clone uses them, with the same operations in the same
// order, so both give the same sums.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void AddModeSpan(double* re, double* im, const double* rotateRe, const double* rotateIm, const double* t0,
                 const double* g0, const double* slope, double step, size_t begin, size_t end, double* out)
{
    typedef double Quad __attribute__((vector_size(32)));
    constexpr size_t kQuads = kModeLanes / 4;
    static_assert(kModeLanes % 4 == 0, "whole vectors of lanes");
    Quad vRe[kQuads], vIm[kQuads], vRotRe[kQuads], vRotIm[kQuads], vT0[kQuads], vG0[kQuads], vSlope[kQuads];
    std::memcpy(vRe, re, sizeof vRe);
    std::memcpy(vIm, im, sizeof vIm);
    std::memcpy(vRotRe, rotateRe, sizeof vRotRe);
    std::memcpy(vRotIm, rotateIm, sizeof vRotIm);
    std::memcpy(vT0, t0, sizeof vT0);
    std::memcpy(vG0, g0, sizeof vG0);
    std::memcpy(vSlope, slope, sizeof vSlope);
    for (size_t n = begin; n < end; ++n)
    {
        const double position = double(n) * step;
        const Quad at = {position, position, position, position};
        Quad sum = {0.0, 0.0, 0.0, 0.0};
        for (size_t v = 0; v < kQuads; ++v)
        {
            sum += (vG0[v] + vSlope[v] * (at - vT0[v])) * vRe[v];
            const Quad nextRe = vRe[v] * vRotRe[v] - vIm[v] * vRotIm[v];
            vIm[v] = vRe[v] * vRotIm[v] + vIm[v] * vRotRe[v];
            vRe[v] = nextRe;
        }
        out[n] += (sum[0] + sum[1]) + (sum[2] + sum[3]);
    }
    std::memcpy(re, vRe, sizeof vRe);
    std::memcpy(im, vIm, sizeof vIm);
}

// Sections summed together: a group of kSectionLanes.
constexpr size_t kSectionLanes = 8;

// Adds to out[0 .. count) kGroups sums, one per group of kSectionLanes
// lanes, each the real parts of its lanes' one-pole recursions s = r x + p s
// over input (pole pr + i pi, residue rr + i ri per lane): out[n] takes the
// first group's sum, then the second's. Backwards, the recursions run from
// the last sample to the first (the transposed filter). The lanes live in
// vectors of four; two groups side by side give the processor independent
// recursions to overlap, each group summed as it would be alone.
template <size_t kGroups>
__attribute__((always_inline)) inline void AddSectionGroups(const double* pr, const double* pi, const double* rr,
                                                            const double* ri, const double* input, size_t count,
                                                            double* out, bool backward)
{
    typedef double Quad __attribute__((vector_size(32)));
    constexpr size_t kGroupQuads = kSectionLanes / 4;
    constexpr size_t kQuads = kGroups * kGroupQuads;
    Quad vpr[kQuads], vpi[kQuads], vrr[kQuads], vri[kQuads], sr[kQuads], si[kQuads];
    for (size_t v = 0; v < kQuads; ++v)
    {
        vpr[v] = Quad{pr[4 * v], pr[4 * v + 1], pr[4 * v + 2], pr[4 * v + 3]};
        vpi[v] = Quad{pi[4 * v], pi[4 * v + 1], pi[4 * v + 2], pi[4 * v + 3]};
        vrr[v] = Quad{rr[4 * v], rr[4 * v + 1], rr[4 * v + 2], rr[4 * v + 3]};
        vri[v] = Quad{ri[4 * v], ri[4 * v + 1], ri[4 * v + 2], ri[4 * v + 3]};
        sr[v] = si[v] = Quad{0.0, 0.0, 0.0, 0.0};
    }
    const std::ptrdiff_t step = backward ? -1 : 1;
    const std::ptrdiff_t from = backward ? std::ptrdiff_t(count) - 1 : 0;
    for (size_t k = 0; k < count; ++k)
    {
        const std::ptrdiff_t n = from + step * std::ptrdiff_t(k);
        const Quad x = {input[n], input[n], input[n], input[n]};
        double total = out[n];
        for (size_t g = 0; g < kGroups; ++g)
        {
            Quad sum = {0.0, 0.0, 0.0, 0.0};
            for (size_t v = g * kGroupQuads; v < (g + 1) * kGroupQuads; ++v)
            {
                const Quad nextRe = vrr[v] * x + (vpr[v] * sr[v] - vpi[v] * si[v]);
                si[v] = vri[v] * x + (vpr[v] * si[v] + vpi[v] * sr[v]);
                sr[v] = nextRe;
                sum += sr[v];
            }
            total += (sum[0] + sum[1]) + (sum[2] + sum[3]);
        }
        out[n] = total;
    }
}

// One group or two side by side; where the processor has wide vectors a
// clone uses them, with the same operations in the same order, so every
// version gives the same sums.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void AddSections(const double* pr, const double* pi, const double* rr, const double* ri, const double* input,
                 size_t count, double* out, bool backward)
{
    AddSectionGroups<1>(pr, pi, rr, ri, input, count, out, backward);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void AddSectionPairs(const double* pr, const double* pi, const double* rr, const double* ri, const double* input,
                     size_t count, double* out, bool backward)
{
    AddSectionGroups<2>(pr, pi, rr, ri, input, count, out, backward);
}
}  // namespace

double ReferenceRenderer::EnvelopeAt(const Mode& mode, uint32_t endTime, double position)
{
    size_t segment = 0;
    return EnvelopeAt(mode, endTime, position, segment);
}

double ReferenceRenderer::EnvelopeAt(const Mode& mode, uint32_t endTime, double position, size_t& segment)
{
    const std::vector<Breakpoint>& bp = mode.breakpoints;
    if (bp.empty() || position >= double(endTime))
        return 0.0;
    if (position < double(bp.front().time))
        return bp.front().time == 0 ? bp.front().gain : bp.front().gain * position / double(bp.front().time);
    // Every breakpoint passed at an earlier position is passed at this one.
    size_t i = std::min(segment, bp.size() - 1);
    while (i + 1 < bp.size() && position >= double(bp[i + 1].time))
        ++i;
    segment = i;
    const double t0 = bp[i].time;
    const double g0 = bp[i].gain;
    const double t1 = i + 1 < bp.size() ? double(bp[i + 1].time) : double(endTime);
    const double g1 = i + 1 < bp.size() ? double(bp[i + 1].gain) : 0.0;
    return t1 > t0 ? g0 + (g1 - g0) * (position - t0) / (t1 - t0) : g0;
}

std::vector<double> ReferenceRenderer::RenderModes(const BonkelFile& file, double rate, size_t frames)
{
    std::vector<double> out(frames, 0.0);
    const double step = double(file.sampleRate) / rate;
    if (!(step > 0.0))
        return out;
    // The first frame at or after file position `position`: frame n sits at
    // double(n) * step, compared as the loop below compares it.
    auto frameAt = [&](double position) {
        if (!(position > 0.0))
            return size_t(0);
        const double estimate = std::ceil(position / step);
        if (!(estimate < double(frames)))
            return frames;
        size_t n = size_t(estimate);
        while (n < frames && double(n) * step < position)
            ++n;
        while (n > 0 && double(n - 1) * step >= position)
            --n;
        return n;
    };
    const size_t endFrame = frameAt(double(file.endTime));

    // A mode's phase by rotation, renormalised every kRenormalise frames:
    // exact enough and fast. Its envelope as EnvelopeAt gives it, each
    // linear run's slope taken once. kTogether modes turn side by side in
    // the lanes of AddModeSpan, so their rotations overlap in time. The
    // frames are walked in spans within which no lane changes run, so the
    // inner loop has no branches. A mode is silent from the corner after
    // which every gain is 0, and a group of modes stops when all of its
    // modes are.
    constexpr size_t kTogether = kModeLanes;
    constexpr size_t kRenormalise = 1024;
    for (size_t begin = 0; begin < file.modes.size(); begin += kTogether)
    {
        const size_t count = std::min(kTogether, file.modes.size() - begin);
        double re[kTogether], im[kTogether], rotateRe[kTogether], rotateIm[kTogether];
        double t0[kTogether], g0[kTogether], slope[kTogether];
        size_t segment[kTogether], change[kTogether], silent[kTogether];
        size_t groupEnd = 0;
        for (size_t j = 0; j < kTogether; ++j)
        {
            re[j] = im[j] = rotateIm[j] = t0[j] = g0[j] = slope[j] = 0.0;
            rotateRe[j] = 1.0;
            segment[j] = 0;
            change[j] = silent[j] = 0;
            if (j >= count)
                continue;
            const Mode& mode = file.modes[begin + j];
            const double increment = 2.0 * M_PI * double(mode.baseFrequency) / rate;
            re[j] = std::cos(double(mode.initialPhase));
            im[j] = std::sin(double(mode.initialPhase));
            rotateRe[j] = std::cos(increment);
            rotateIm[j] = std::sin(increment);
            const std::vector<Breakpoint>& bp = mode.breakpoints;
            size_t quietFrom = bp.size();  // every gain from here on is 0
            while (quietFrom > 0 && bp[quietFrom - 1].gain == 0.0f)
                --quietFrom;
            if (quietFrom == 0)
                silent[j] = 0;
            else
                silent[j] = std::min(endFrame, quietFrom < bp.size() ? frameAt(double(bp[quietFrom].time)) : endFrame);
            groupEnd = std::max(groupEnd, silent[j]);
        }
        // The run of lane j's envelope that holds frame n, and the frame
        // where it ends.
        auto enter = [&](size_t j, size_t n) {
            t0[j] = g0[j] = slope[j] = 0.0;
            change[j] = frames;
            if (n >= silent[j])
                return;
            const std::vector<Breakpoint>& bp = file.modes[begin + j].breakpoints;
            const double position = double(n) * step;
            if (position < double(bp.front().time))
            {
                // From 0 at position 0 up to the first corner.
                slope[j] = double(bp.front().gain) / double(bp.front().time);
                change[j] = std::min(silent[j], frameAt(double(bp.front().time)));
                return;
            }
            size_t i = segment[j];
            while (i + 1 < bp.size() && position >= double(bp[i + 1].time))
                ++i;
            segment[j] = i;
            t0[j] = bp[i].time;
            g0[j] = bp[i].gain;
            const double t1 = i + 1 < bp.size() ? double(bp[i + 1].time) : double(file.endTime);
            const double g1 = i + 1 < bp.size() ? double(bp[i + 1].gain) : 0.0;
            slope[j] = t1 > t0[j] ? (g1 - g0[j]) / (t1 - t0[j]) : 0.0;
            change[j] = std::min(silent[j], i + 1 < bp.size() ? frameAt(double(bp[i + 1].time)) : frames);
        };
        for (size_t j = 0; j < count; ++j)
            enter(j, 0);
        size_t n = 0;
        while (n < groupEnd)
        {
            size_t spanEnd = std::min(groupEnd, (n / kRenormalise + 1) * kRenormalise);
            for (size_t j = 0; j < count; ++j)
                spanEnd = std::min(spanEnd, change[j]);
            AddModeSpan(re, im, rotateRe, rotateIm, t0, g0, slope, step, n, spanEnd, out.data());
            n = spanEnd;
            if (n % kRenormalise == 0)
                for (size_t j = 0; j < count; ++j)
                {
                    const double magnitude = std::hypot(re[j], im[j]);
                    re[j] /= magnitude;
                    im[j] /= magnitude;
                }
            for (size_t j = 0; j < count; ++j)
                if (n >= change[j])
                    enter(j, n);
        }
    }
    return out;
}

std::vector<float> ReferenceRenderer::ExciterPositions(size_t sampleCount, float sampleRate)
{
    return ExciterPositions(sampleCount, sampleRate, size_t(-1));
}

std::vector<float> ReferenceRenderer::ExciterPositions(size_t sampleCount, float sampleRate, size_t limit)
{
    std::vector<float> positions;
    const float step = sampleRate / float(kOutputRate);
    if (sampleCount == 0 || !(step > 0.0f))
        return positions;
    const size_t length = std::min(limit, size_t(float(sampleCount) / step));
    positions.reserve(length);
    float p = 0.0f;
    while (p < float(sampleCount) && positions.size() < length)
    {
        positions.push_back(p);
        p += step;
    }
    return positions;
}

std::vector<double> ReferenceRenderer::ResampleExcitation(const BonkelFile& file)
{
    const std::vector<float> positions = ExciterPositions(file.excitation.size(), file.sampleRate);
    std::vector<double> out(positions.size());
    const size_t last = file.excitation.size() - 1;
    for (size_t i = 0; i < positions.size(); ++i)
    {
        const ReadPoint at = ReadAt(positions[i], last);
        const double lo = file.excitation[at.lo], hi = file.excitation[at.hi];
        out[i] = at.frac * (hi - lo) + lo;
    }
    return out;
}

std::vector<double> ReferenceRenderer::ApplyBodyFilter(const BonkelFile& file, const std::vector<double>& input)
{
    std::vector<std::complex<double>> poles(file.poles.begin(), file.poles.end());
    std::vector<std::complex<double>> residues(file.residues.begin(), file.residues.end());
    return ApplyBodyFilter(poles, residues, double(file.directGain), input);
}

std::vector<double> ReferenceRenderer::ApplyBodyFilter(const std::vector<std::complex<double>>& poles,
                                                       const std::vector<std::complex<double>>& residues,
                                                       double directGain, const std::vector<double>& input)
{
    std::vector<double> out(input.size());
    ApplyBodyFilter(poles, residues, directGain, input.data(), input.size(), out.data(), false);
    return out;
}

void ReferenceRenderer::ApplyBodyFilter(const std::vector<std::complex<double>>& poles,
                                        const std::vector<std::complex<double>>& residues, double directGain,
                                        const double* input, size_t count, double* out, bool backward)
{
    for (size_t n = 0; n < count; ++n)
        out[n] = directGain * input[n];
    // Pairs only, as the sections use them; an odd last pole is unused. A
    // conjugate pair with conjugate residues runs as one pole, its real part
    // counted twice (the two states are exact conjugates).
    const size_t used = std::min(residues.size(), 2 * (poles.size() / 2));
    // Lanes in groups of kSectionLanes, the last group filled with silent
    // ones; the scale goes into the residue (a power of two, so the state
    // stays exact).
    std::vector<double> lanes;
    auto add = [&lanes](std::complex<double> p, std::complex<double> r, double scale) {
        lanes.insert(lanes.end(), {p.real(), p.imag(), scale * r.real(), scale * r.imag()});
    };
    for (size_t k = 0; k < used; ++k)
    {
        const std::complex<double> p = poles[k], r = residues[k];
        const bool pair =
            k + 1 < used && p.imag() != 0.0 && poles[k + 1] == std::conj(p) && residues[k + 1] == std::conj(r);
        add(p, r, pair ? 2.0 : 1.0);
        if (pair)
            ++k;
    }
    while (lanes.size() % (4 * kSectionLanes) != 0)
        add(0.0, 0.0, 0.0);
    const size_t groups = lanes.size() / (4 * kSectionLanes);
    // Two groups at a time, in their order: out[n] takes their sums one
    // after the other, as one group at a time would add them.
    for (size_t g = 0; g < groups;)
    {
        const size_t together = groups - g >= 2 ? 2 : 1;
        double pr[2 * kSectionLanes], pi[2 * kSectionLanes], rr[2 * kSectionLanes], ri[2 * kSectionLanes];
        for (size_t j = 0; j < together * kSectionLanes; ++j)
        {
            const double* lane = &lanes[4 * (g * kSectionLanes + j)];
            pr[j] = lane[0];
            pi[j] = lane[1];
            rr[j] = lane[2];
            ri[j] = lane[3];
        }
        if (together == 2)
            AddSectionPairs(pr, pi, rr, ri, input, count, out, backward);
        else
            AddSections(pr, pi, rr, ri, input, count, out, backward);
        g += together;
    }
}

std::vector<double> ReferenceRenderer::Render(const BonkelFile& file, size_t frames)
{
    std::vector<double> out = RenderModes(file, kOutputRate, frames);
    if (!file.excitation.empty())
    {
        std::vector<double> exciter = ResampleExcitation(file);
        if (exciter.size() > frames)
            exciter.resize(frames);
        const std::vector<double> wide = ApplyBodyFilter(file, exciter);
        for (size_t n = 0; n < wide.size(); ++n)
            out[n] += wide[n];
    }
    return out;
}
}  // namespace bonkel
