// Double-precision model of the render: modes as gain x envelope x cosine, the excitation
// interpolated to 48 kHz and filtered by the partial-fraction body filter.
#include "ReferenceRenderer.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace bonkel
{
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
    // A mode's phase by rotation, renormalised now and then: exact enough
    // and fast (written out: the library's complex product guards against
    // infinities at a call per sample). Its envelope as EnvelopeAt gives it,
    // with each run's slope taken once rather than a division per sample.
    // Four modes turn side by side, so their rotations overlap in time; each
    // still adds to the output in the modes' order.
    struct Voice
    {
        const Mode* mode;
        double re, im, rotateRe, rotateIm;
        size_t segment = 0;
        double t0 = 0.0, g0 = 0.0, slope = 0.0;
        double nextChange = -1.0;  // position where the run ends

        // The linear run of the envelope that holds `position`.
        void Enter(double position, uint32_t endTime)
        {
            const std::vector<Breakpoint>& bp = mode->breakpoints;
            t0 = 0.0;
            g0 = 0.0;
            slope = 0.0;
            nextChange = HUGE_VAL;
            if (bp.empty())
                return;
            if (position < double(bp.front().time))
            {
                // From 0 at position 0 up to the first corner.
                slope = double(bp.front().gain) / double(bp.front().time);
                nextChange = bp.front().time;
                return;
            }
            size_t i = segment;
            while (i + 1 < bp.size() && position >= double(bp[i + 1].time))
                ++i;
            segment = i;
            t0 = bp[i].time;
            g0 = bp[i].gain;
            const double t1 = i + 1 < bp.size() ? double(bp[i + 1].time) : double(endTime);
            const double g1 = i + 1 < bp.size() ? double(bp[i + 1].gain) : 0.0;
            slope = t1 > t0 ? (g1 - g0) / (t1 - t0) : 0.0;
            if (i + 1 < bp.size())
                nextChange = bp[i + 1].time;
        }
    };
    constexpr size_t kTogether = 4;
    for (size_t begin = 0; begin < file.modes.size(); begin += kTogether)
    {
        const size_t count = std::min(kTogether, file.modes.size() - begin);
        Voice voices[kTogether];
        for (size_t j = 0; j < count; ++j)
        {
            const Mode& mode = file.modes[begin + j];
            const double increment = 2.0 * M_PI * double(mode.baseFrequency) / rate;
            voices[j].mode = &mode;
            voices[j].re = std::cos(double(mode.initialPhase));
            voices[j].im = std::sin(double(mode.initialPhase));
            voices[j].rotateRe = std::cos(increment);
            voices[j].rotateIm = std::sin(increment);
        }
        for (size_t n = 0; n < frames; ++n)
        {
            const double position = double(n) * step;
            if (position >= double(file.endTime))
                break;
            for (size_t j = 0; j < count; ++j)
            {
                Voice& v = voices[j];
                if (position >= v.nextChange)
                    v.Enter(position, file.endTime);
                const double envelope = v.g0 + v.slope * (position - v.t0);
                out[n] += envelope * v.re;
                const double nextRe = v.re * v.rotateRe - v.im * v.rotateIm;
                v.im = v.re * v.rotateIm + v.im * v.rotateRe;
                v.re = nextRe;
                if ((n & 1023) == 1023)
                {
                    const double magnitude = std::hypot(v.re, v.im);
                    v.re /= magnitude;
                    v.im /= magnitude;
                }
            }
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
        const float p = positions[i];
        const size_t lo = std::min(size_t(std::floor(p)), last);
        const size_t hi = std::min(size_t(std::ceil(p)), last);
        const double frac = double(p) - std::trunc(double(p));
        out[i] = frac * (double(file.excitation[hi]) - double(file.excitation[lo])) + double(file.excitation[lo]);
    }
    return out;
}

std::vector<double> ReferenceRenderer::ApplyBodyFilter(const BonkelFile& file, const std::vector<double>& input)
{
    std::vector<double> out(input.size(), 0.0);
    for (size_t n = 0; n < input.size(); ++n)
        out[n] = double(file.directGain) * input[n];
    // Pairs only, as the sections use them; an odd last pole is unused.
    const size_t used = 2 * (file.poles.size() / 2);
    for (size_t k = 0; k < used && k < file.residues.size(); ++k)
    {
        const std::complex<double> p(file.poles[k].real(), file.poles[k].imag());
        const std::complex<double> r(file.residues[k].real(), file.residues[k].imag());
        std::complex<double> state = 0.0;
        for (size_t n = 0; n < input.size(); ++n)
        {
            state = r * input[n] + p * state;
            out[n] += state.real();
        }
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
