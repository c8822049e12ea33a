// Section design: pole and residue pairs to frequency-warped second-order sections.
#include "SectionDesign.h"

#include <cmath>
#include <cstddef>

namespace
{
// True for 0 and for NaN: a NaN counts as 0 in every test against 0.
bool IsZero(float x)
{
    return !(x < 0.0f || x > 0.0f);
}
}  // namespace

QoResult DesignSections(const float* poles, const float* residues, uint32_t poleCount, float warp,
                        SectionCoefficients* out)
{
    if (poleCount < 2)
        return QO_Success;
    const float lambda = warp;
    const uint32_t pairs = poleCount / 2;
    for (uint32_t k = 0; k < pairs; ++k)
    {
        const float* p = poles + 4 * (size_t)k;
        const float* r = residues + 4 * (size_t)k;
        const float p0re = p[0];
        const float p0im = p[1];
        const float p1re = p[2];
        const float p1im = p[3];
        const float r0re = r[0];
        const float r0im = r[1];
        const float r1re = r[2];
        const float r1im = r[3];

        // Numerator of the unwarped pair: S (1 - q z^-1).
        const float S = r1re + r0re;
        if (IsZero(S))
            return QO_Fail;
        const float q = ((r1re * p0re + r0re * p1re) - (r1im * p0im + r0im * p1im)) / S;

        // 1 + lambda q and 1 + lambda p for both poles: the divisors of the moved zero and poles.
        const float g = q * lambda + 1.0f;
        if (IsZero(g))
            return QO_Fail;
        const float h = p0re * lambda + 1.0f;
        const float l = p0im * lambda;
        if (IsZero(h) && IsZero(l))
            return QO_Fail;
        const float m = p1re * lambda + 1.0f;
        const float o = p1im * lambda;
        if (IsZero(m) && IsZero(o))
            return QO_Fail;
        const float D = m * h - o * l;
        if (IsZero(D))
            return QO_Fail;

        const float b0 = S * g / D;
        const float F = (q + lambda) / g;  // the moved zero
        const float b1 = -(F + lambda) * b0;
        const float b2 = F * lambda * b0;

        // Real parts of the moved poles, w for p0 and u for p1; a2 is the real part of their product.
        const float v = l * l + h * h;
        const float t = o * o + m * m;
        // |1 + lambda p|^2 can still round to 0 for a vanishing but non-zero 1 + lambda p; the
        // division below would then give no number at all.
        if (IsZero(t * v))
            return QO_Fail;
        const float w = (l * p0im + h * (p0re + lambda)) / v;
        const float u = (o * p1im + m * (p1re + lambda)) / t;
        const float a1 = -(u + w);
        const float a2 = (h * p0im - (p0re + lambda) * l) * ((p1re + lambda) * o - m * p1im) / (t * v) + u * w;

        // A section that cannot play: coefficients that are no finite numbers
        // (or absurdly large ones),
        // or a denominator 1 + a1 z^-1 + a2 z^-2 with a root on or outside the
        // unit circle (poles delivered there, or overflowing on the way), which
        // would ring without end or grow without bound. Inside the stability
        // triangle |a2| < 1, |a1| < 1 + a2 every root lies within the circle.
        // Numerators beyond 1e12 come from residues no recording has; they
        // would overflow the output on a loud exciter.
        if (!(std::fabs(b0) <= 1e12f && std::fabs(b1) <= 1e12f && std::fabs(b2) <= 1e12f) ||
            !(a2 < 1.0f && a2 > -1.0f && std::fabs(a1) < 1.0f + a2))
            return QO_Fail;

        out[k] = SectionCoefficients{b0, b1, b2, 1.0f, a1, a2};
    }
    return QO_Success;
}

double BankGainBound(const SectionCoefficients* sections, uint32_t count)
{
    double sum = 0.0;
    for (uint32_t k = 0; k < count; ++k)
    {
        const SectionCoefficients& c = sections[k];
        const double a1 = c.a1;
        const double a2 = c.a2;
        const double disc = a1 * a1 - 4.0 * a2;
        double m0 = 0.0;
        double m1 = 0.0;
        if (disc < 0.0)
        {
            m0 = std::sqrt(a2);  // a complex pair: |p|^2 = a2
            m1 = m0;
        }
        else
        {
            const double root = std::sqrt(disc);
            m0 = std::fabs(0.5 * (-a1 + root));
            m1 = std::fabs(0.5 * (-a1 - root));
        }
        const double numerator = std::fabs(double(c.b0)) + std::fabs(double(c.b1)) + std::fabs(double(c.b2));
        const double denominator = (1.0 - m0) * (1.0 - m1);
        // Written so that NaN anywhere gives an infinite bound.
        if (!(m0 < 1.0 && m1 < 1.0 && denominator > 0.0 && numerator <= 3.0e38))
            return HUGE_VAL;
        sum += numerator / denominator;
    }
    return sum;
}
