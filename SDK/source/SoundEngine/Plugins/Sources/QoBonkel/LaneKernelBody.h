// The kernels of one lane type: modes and sections across lanes, summed straight into the output.
// Included inside an unnamed namespace after LaneTypes.h; the including
// source picks the lane type and the passes.
#pragma once

#include <cstdint>
#include <cstring>

#include "LaneKernels.h"

// Samples per pass of the lane sums; the sums of one pass wait in a small
// scratch (64 samples of one unit) before they are folded into the output.
constexpr uint32_t kPassFrames = 64;

// sin(2 pi q) for q in [-1/4, 1/4]: an odd polynomial of degree 7, fitted
// for the least largest error over that range, within 7.4e-7 of the sine in
// float arithmetic (the modulated path's other roundings are larger).
template <class L>
inline L SineTurns(L q)
{
    // In two halves, (c0 + c1 z) + z^2 (c2 + c3 z), so that the chain from q
    // to the sine is four operations shorter than nested from the top.
    const L z = q * q;
    const L z2 = z * z;
    const L low = L::Splat(-41.337143f) * z + L::Splat(6.283164f);
    const L high = L::Splat(-70.993416f) * z + L::Splat(81.340767f);
    return (high * z2 + low) * q;
}

// cos(2 pi u) for |u| below 2^21: the nearest whole turn taken off, then the
// cosine as the sine of the quarter turn minus the distance.
template <class L>
inline L CosineTurns(L u)
{
    const L r = u - u.Nearest();
    return SineTurns(L::Splat(0.25f) - r.Abs());
}

// `units` whole units of modes, P at a time, each adding gain x cos into
// `acc`: a rotation per sample and the amplitude as a quadratic.
template <class L, int P, bool kFirst>
inline void ModeUnits(ModeLanes& m, uint32_t first, uint32_t frames, float* acc)
{
    constexpr int W = L::kWidth;
    L c[P], s[P], rc[P], rs[P], a[P], d[P], dd[P];
    #pragma GCC unroll 8
    for (int p = 0; p < P; ++p)
    {
        const uint32_t o = first + uint32_t(p * W);
        c[p] = L::Load(m.cosine + o);
        s[p] = L::Load(m.sine + o);
        rc[p] = L::Load(m.cosStep + o);
        rs[p] = L::Load(m.sinStep + o);
        a[p] = L::Load(m.amplitude + o);
        d[p] = L::Load(m.slope + o);
        dd[p] = L::Load(m.curve + o);
    }
    for (uint32_t t = 0; t < frames; ++t)
    {
        // The first units of a pass start the sums.
        L sum = kFirst ? L::Splat(0.0f) : L::Load(acc + t * W);
#pragma GCC unroll 8
        for (int p = 0; p < P; ++p)
        {
            sum = sum + a[p] * c[p];
            const L nextCos = c[p] * rc[p] - s[p] * rs[p];
            s[p] = s[p] * rc[p] + c[p] * rs[p];
            c[p] = nextCos;
            a[p] = a[p] + d[p];
            d[p] = d[p] + dd[p];
        }
        sum.Store(acc + t * W);
    }
    #pragma GCC unroll 8
    for (int p = 0; p < P; ++p)
    {
        const uint32_t o = first + uint32_t(p * W);
        c[p].Store(m.cosine + o);
        s[p].Store(m.sine + o);
        a[p].Store(m.amplitude + o);
        d[p].Store(m.slope + o);
    }
}

// The phase-modulated modes of one unit: gain x cos(2 pi (carrier turns +
// depth x |sin modulator|)), the modulator by rotation, the carrier in turns
// wrapped once it passes a whole turn, depth and amplitude by differences.
// One unit per pass: its state and the sine's constants fill the registers
// (two units would spill, which costs more than the second unit's chains
// hide of the first's latency).
template <class L, bool kFirst>
inline void ModulatedUnit(ModeLanes& m, uint32_t o, uint32_t frames, float* acc)
{
    constexpr int W = L::kWidth;
    L c = L::Load(m.cosine + o);
    L s = L::Load(m.sine + o);
    const L rc = L::Load(m.cosStep + o);
    const L rs = L::Load(m.sinStep + o);
    L u = L::Load(m.turns + o);
    const L du = L::Load(m.turnStep + o);
    L depth = L::Load(m.depth + o);
    const L depthStep = L::Load(m.depthStep + o);
    L a = L::Load(m.amplitude + o);
    L d = L::Load(m.slope + o);
    const L dd = L::Load(m.curve + o);
    for (uint32_t t = 0; t < frames; ++t)
    {
        const L y = a * CosineTurns(u + depth * s.Abs());
        // The first unit of a pass starts the sums.
        (kFirst ? L::Splat(0.0f) + y : L::Load(acc + t * W) + y).Store(acc + t * W);
        const L nextCos = c * rc - s * rs;
        s = s * rc + c * rs;
        c = nextCos;
        u = (u + du).WrapTurn();
        depth = depth + depthStep;
        a = a + d;
        d = d + dd;
    }
    c.Store(m.cosine + o);
    s.Store(m.sine + o);
    u.Store(m.turns + o);
    depth.Store(m.depth + o);
    a.Store(m.amplitude + o);
    d.Store(m.slope + o);
}

// Folds the lane sums of `frames` samples into `out`.
template <class L>
inline void FoldInto(const float* acc, uint32_t frames, float* out)
{
    constexpr int W = L::kWidth;
    for (uint32_t t = 0; t < frames; ++t)
        out[t] += L::Sum(acc + t * W);
}

// A pass of `count` units (1 to P + 1) from unit `u` on, the count chosen at
// run time among the instantiated ones.
template <class L, int P, bool kFirst>
inline void ModePass(ModeLanes& m, uint32_t u, uint32_t count, uint32_t frames, float* acc)
{
    constexpr uint32_t W = uint32_t(L::kWidth);
    switch (count)
    {
    case 1:
        ModeUnits<L, 1, kFirst>(m, u * W, frames, acc);
        break;
    case 2:
        ModeUnits<L, 2, kFirst>(m, u * W, frames, acc);
        break;
    case 3:
        ModeUnits<L, 3, kFirst>(m, u * W, frames, acc);
        break;
    default:
        if (count == uint32_t(P))
            ModeUnits<L, P, kFirst>(m, u * W, frames, acc);
        else
            ModeUnits<L, P + 1, kFirst>(m, u * W, frames, acc);
        break;
    }
}

// The units in passes of P, so that each pass has independent chains to
// hide the rotation's latency; a remainder of one unit joins the first pass
// (a unit on its own is bound by the latency of its own chain, so 48 modes
// would cost more than 64), a larger remainder gets a pass of its own.
template <class L, int P>
void RenderModesWith(ModeLanes& m, uint32_t frames, float* out)
{
    static_assert(P >= 2 && P <= 4, "passes of 2 to 4 units, plus one");
    constexpr uint32_t W = uint32_t(L::kWidth);
    const uint32_t units = (m.count + W - 1) / W;
    const uint32_t rest = units % uint32_t(P);
    uint32_t firstPass = units < uint32_t(P) ? units : uint32_t(P);
    if (rest == 1 && units > uint32_t(P))
        firstPass = uint32_t(P) + 1;
    alignas(64) float acc[kPassFrames * W];
    for (uint32_t done = 0; done < frames; done += kPassFrames)
    {
        const uint32_t n = frames - done < kPassFrames ? frames - done : kPassFrames;
        ModePass<L, P, true>(m, 0, firstPass, n, acc);
        uint32_t u = firstPass;
        for (; u + P <= units; u += P)
            ModeUnits<L, P, false>(m, u * W, n, acc);
        if (u < units)
            ModePass<L, P, false>(m, u, units - u, n, acc);
        FoldInto<L>(acc, n, out + done);
    }
}

template <class L>
void RenderModulatedModesWith(ModeLanes& m, uint32_t frames, float* out)
{
    constexpr uint32_t W = uint32_t(L::kWidth);
    const uint32_t units = (m.count + W - 1) / W;
    if (units == 0)
        return;
    alignas(64) float acc[kPassFrames * W];
    for (uint32_t done = 0; done < frames; done += kPassFrames)
    {
        const uint32_t n = frames - done < kPassFrames ? frames - done : kPassFrames;
        ModulatedUnit<L, true>(m, 0, n, acc);
        for (uint32_t u = 1; u < units; ++u)
            ModulatedUnit<L, false>(m, u * W, n, acc);
        FoldInto<L>(acc, n, out + done);
    }
}

// A section ringing down over silence would sink into the subnormal range
// and circle there, each operation many times slower; once both output
// states are below this level (some 300 dB under full scale) it rests.
constexpr float kRingEnded = 1e-15f;

// P units of sections over `frames` inputs. The feedback of the previous
// output enters last, so one multiply and one subtract separate two outputs.
template <class L, int P>
inline void SectionUnits(SectionLanes& b, uint32_t first, const float* in, uint32_t frames, float* acc)
{
    constexpr int W = L::kWidth;
    L b0[P], b1[P], b2[P], a1[P], a2[P], w[P], x1[P], x2[P], y1[P], y2[P];
    #pragma GCC unroll 8
    for (int p = 0; p < P; ++p)
    {
        const uint32_t o = first + uint32_t(p * W);
        b0[p] = L::Load(b.b0 + o);
        b1[p] = L::Load(b.b1 + o);
        b2[p] = L::Load(b.b2 + o);
        a1[p] = L::Load(b.a1 + o);
        a2[p] = L::Load(b.a2 + o);
        w[p] = L::Load(b.weight + o);
        x1[p] = L::Load(b.x1 + o);
        x2[p] = L::Load(b.x2 + o);
        y1[p] = L::Load(b.y1 + o);
        y2[p] = L::Load(b.y2 + o);
    }
    for (uint32_t t = 0; t < frames; ++t)
    {
        const L x = L::Splat(in[t]);
        L sum = L::Load(acc + t * W);
#pragma GCC unroll 8
        for (int p = 0; p < P; ++p)
        {
            const L y = (((b0[p] * x + b1[p] * x1[p]) + b2[p] * x2[p]) - a2[p] * y2[p]) - a1[p] * y1[p];
            sum = sum + w[p] * y;
            x2[p] = x1[p];
            x1[p] = x;
            y2[p] = y1[p];
            y1[p] = y;
        }
        sum.Store(acc + t * W);
    }
    #pragma GCC unroll 8
    for (int p = 0; p < P; ++p)
    {
        const uint32_t o = first + uint32_t(p * W);
        // Rest once both output states have rung out.
        const L level = y1[p].Abs() + y2[p].Abs();
        x1[p].Store(b.x1 + o);
        x2[p].Store(b.x2 + o);
        y1[p].ZeroWhereBelow(level, kRingEnded).Store(b.y1 + o);
        y2[p].ZeroWhereBelow(level, kRingEnded).Store(b.y2 + o);
    }
}

template <class L, int P>
void RenderSectionsWith(SectionLanes& b, const float* in, uint32_t frames, float* out)
{
    constexpr uint32_t W = uint32_t(L::kWidth);
    const uint32_t units = (b.count + W - 1) / W;
    alignas(64) float acc[kPassFrames * W];
    for (uint32_t done = 0; done < frames; done += kPassFrames)
    {
        const uint32_t n = frames - done < kPassFrames ? frames - done : kPassFrames;
        std::memset(acc, 0, sizeof(acc));
        uint32_t u = 0;
        for (; u + P <= units; u += P)
            SectionUnits<L, P>(b, u * W, in + done, n, acc);
        for (; u < units; ++u)
            SectionUnits<L, 1>(b, u * W, in + done, n, acc);
        FoldInto<L>(acc, n, out + done);
    }
}

// One width's table: `L` the lane type, P units of modes and Q units of
// sections at a time (as many as the registers hold).
template <class L, int P, int Q>
const LaneKernels* KernelTable(uint32_t width)
{
    static const LaneKernels table = {width, RenderModesWith<L, P>, RenderModulatedModesWith<L>,
                                      RenderSectionsWith<L, Q>};
    return &table;
}
