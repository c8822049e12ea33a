// Double-precision model of the render: modes as gain x envelope x cosine, the excitation
// interpolated to 48 kHz and filtered by the partial-fraction body filter.
#include "ReferenceRenderer.h"

#include <algorithm>
#include <cmath>
#include <complex>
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

// Sections run together by AddSections.
constexpr size_t kSectionLanes = 8;

// Adds to out[0 .. count) the real parts of kSectionLanes one-pole
// recursions s = r x + p s over input (pole pr + i pi, residue rr + i ri per
// lane). The lanes live in vectors of four; where the processor has wide
// vectors a clone uses them, with the same operations in the same order, so
// both give the same sums.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void AddSections(const double* pr, const double* pi, const double* rr, const double* ri, const double* input,
                 size_t count, double* out)
{
    typedef double Quad __attribute__((vector_size(32)));
    constexpr size_t kQuads = kSectionLanes / 4;
    Quad vpr[kQuads], vpi[kQuads], vrr[kQuads], vri[kQuads], sr[kQuads], si[kQuads];
    for (size_t v = 0; v < kQuads; ++v)
    {
        vpr[v] = Quad{pr[4 * v], pr[4 * v + 1], pr[4 * v + 2], pr[4 * v + 3]};
        vpi[v] = Quad{pi[4 * v], pi[4 * v + 1], pi[4 * v + 2], pi[4 * v + 3]};
        vrr[v] = Quad{rr[4 * v], rr[4 * v + 1], rr[4 * v + 2], rr[4 * v + 3]};
        vri[v] = Quad{ri[4 * v], ri[4 * v + 1], ri[4 * v + 2], ri[4 * v + 3]};
        sr[v] = si[v] = Quad{0.0, 0.0, 0.0, 0.0};
    }
    for (size_t n = 0; n < count; ++n)
    {
        const Quad x = {input[n], input[n], input[n], input[n]};
        Quad sum = {0.0, 0.0, 0.0, 0.0};
        for (size_t v = 0; v < kQuads; ++v)
        {
            const Quad nextRe = vrr[v] * x + (vpr[v] * sr[v] - vpi[v] * si[v]);
            si[v] = vri[v] * x + (vpr[v] * si[v] + vpi[v] * sr[v]);
            sr[v] = nextRe;
            sum += sr[v];
        }
        out[n] += (sum[0] + sum[1]) + (sum[2] + sum[3]);
    }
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
    std::vector<float> positions;
    const float step = sampleRate / float(kOutputRate);
    if (sampleCount == 0 || !(step > 0.0f))
        return positions;
    const size_t length = size_t(float(sampleCount) / step);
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
    for (size_t n = 0; n < input.size(); ++n)
        out[n] = directGain * input[n];
    // Pairs only, as the sections use them; an odd last pole is unused. A
    // conjugate pair with conjugate residues runs as one pole, its real part
    // counted twice (the two states are exact conjugates).
    const size_t used = std::min(residues.size(), 2 * (poles.size() / 2));
    struct Section
    {
        std::complex<double> p, r;
        double scale;
    };
    std::vector<Section> sections;
    for (size_t k = 0; k < used; ++k)
    {
        const std::complex<double> p = poles[k], r = residues[k];
        const bool pair =
            k + 1 < used && p.imag() != 0.0 && poles[k + 1] == std::conj(p) && residues[k + 1] == std::conj(r);
        sections.push_back({p, r, pair ? 2.0 : 1.0});
        if (pair)
            ++k;
    }
    // Eight sections run side by side, so their recursions overlap in time;
    // the scale goes into the residue (a power of two, so the state stays
    // exact).
    for (size_t begin = 0; begin < sections.size(); begin += kSectionLanes)
    {
        double pr[kSectionLanes], pi[kSectionLanes], rr[kSectionLanes], ri[kSectionLanes];
        for (size_t j = 0; j < kSectionLanes; ++j)
        {
            const Section c = begin + j < sections.size() ? sections[begin + j] : Section{0.0, 0.0, 0.0};
            pr[j] = c.p.real();
            pi[j] = c.p.imag();
            rr[j] = c.scale * c.r.real();
            ri[j] = c.scale * c.r.imag();
        }
        AddSections(pr, pi, rr, ri, input.data(), input.size(), out.data());
    }
    return out;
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
