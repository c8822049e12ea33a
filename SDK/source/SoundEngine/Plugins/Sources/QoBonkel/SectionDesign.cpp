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
        const float* pole = poles + 4 * (size_t)k;
        const float* residue = residues + 4 * (size_t)k;
        const float p0re = pole[0];
        const float p0im = pole[1];
        const float p1re = pole[2];
        const float p1im = pole[3];
        const float r0re = residue[0];
        const float r0im = residue[1];
        const float r1re = residue[2];
        const float r1im = residue[3];

        // Numerator of the unwarped pair: residueSum (1 - zero z^-1).
        const float residueSum = r1re + r0re;
        if (IsZero(residueSum))
            return QO_Fail;
        const float zero = ((r1re * p0re + r0re * p1re) - (r1im * p0im + r0im * p1im)) / residueSum;

        // 1 + lambda zero and 1 + lambda p for both poles: the divisors of the moved zero and poles.
        const float zeroDivisor = zero * lambda + 1.0f;
        if (IsZero(zeroDivisor))
            return QO_Fail;
        const float pole0DivisorRe = p0re * lambda + 1.0f;
        const float pole0DivisorIm = p0im * lambda;
        if (IsZero(pole0DivisorRe) && IsZero(pole0DivisorIm))
            return QO_Fail;
        const float pole1DivisorRe = p1re * lambda + 1.0f;
        const float pole1DivisorIm = p1im * lambda;
        if (IsZero(pole1DivisorRe) && IsZero(pole1DivisorIm))
            return QO_Fail;
        const float divisorProduct = pole1DivisorRe * pole0DivisorRe - pole1DivisorIm * pole0DivisorIm;
        if (IsZero(divisorProduct))
            return QO_Fail;

        const float b0 = residueSum * zeroDivisor / divisorProduct;
        const float movedZero = (zero + lambda) / zeroDivisor;  // the moved zero
        const float b1 = -(movedZero + lambda) * b0;
        const float b2 = movedZero * lambda * b0;

        // Real parts of the moved poles (movedPole0Re, movedPole1Re); a2 is the real part of their product.
        const float pole0DivisorNorm = pole0DivisorIm * pole0DivisorIm + pole0DivisorRe * pole0DivisorRe;
        const float pole1DivisorNorm = pole1DivisorIm * pole1DivisorIm + pole1DivisorRe * pole1DivisorRe;
        // |1 + lambda p|^2 can still round to 0 for a vanishing but non-zero 1 + lambda p; the
        // division below would then give no number at all.
        if (IsZero(pole1DivisorNorm * pole0DivisorNorm))
            return QO_Fail;
        const float movedPole0Re = (pole0DivisorIm * p0im + pole0DivisorRe * (p0re + lambda)) / pole0DivisorNorm;
        const float movedPole1Re = (pole1DivisorIm * p1im + pole1DivisorRe * (p1re + lambda)) / pole1DivisorNorm;
        const float a1 = -(movedPole1Re + movedPole0Re);
        const float a2 = (pole0DivisorRe * p0im - (p0re + lambda) * pole0DivisorIm) *
                             ((p1re + lambda) * pole1DivisorIm - pole1DivisorRe * p1im) /
                             (pole1DivisorNorm * pole0DivisorNorm) +
                         movedPole1Re * movedPole0Re;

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
