// Section design: exact sections, warped responses measured through the bank, moved poles, failures.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "QoHostAllocator.h"
#include "SectionDesign.h"
#include "WidebandSynthesis.h"

namespace
{
using Complex = std::complex<double>;

// One pole pair with its residues, as the analysis file stores them.
struct Pair
{
    // Real and imaginary parts alternate, so the arrays go straight to DesignSections, whose count
    // is in complex poles: a Pair is passed with count 2 although it holds four floats.
    float poles[4];     // p0 re, im, p1 re, im
    float residues[4];  // r0 re, im, r1 re, im
};

const Pair kExamplePair = {{0.5f, 0.5f, 0.5f, -0.5f}, {0.25f, 0.0f, 0.25f, 0.0f}};

// The second pole and residue reuse the first one's rounded floats with the imaginary part
// negated, so the pair stays exactly conjugate after rounding and its section has real
// coefficients.
Pair ConjugatePair(double radius, double angle, float residueRe, float residueIm)
{
    const float re = float(radius * std::cos(angle));
    const float im = float(radius * std::sin(angle));
    return {{re, im, re, -im}, {residueRe, residueIm, residueRe, -residueIm}};
}

// r0 / (1 - p0 A) + r1 / (1 - p1 A) at z = e^(i omega), A = (z^-1 - lambda) / (1 - lambda z^-1).
Complex WarpedPartialFractions(const Pair& pair, double lambda, double omega)
{
    // With lambda 0 the allpass a is just z^-1 and this reduces to the plain partial fractions. It
    // works from the definition in double precision, sharing no arithmetic with the designed
    // section it is compared with.
    const Complex p0(pair.poles[0], pair.poles[1]), p1(pair.poles[2], pair.poles[3]);
    const Complex r0(pair.residues[0], pair.residues[1]), r1(pair.residues[2], pair.residues[3]);
    const Complex zInverse = std::polar(1.0, -omega);
    const Complex a = (zInverse - lambda) / (1.0 - lambda * zInverse);
    return r0 / (1.0 - p0 * a) + r1 / (1.0 - p1 * a);
}

// The impulse response of a one-section bank at unit gains.
std::vector<float> ImpulseResponse(const SectionCoefficients& section, uint32_t frames)
{
    QoHostAllocator heap;
    WidebandSynthesis bank;
    EXPECT_EQ(bank.Allocate(&heap, 1), QO_Success);
    bank.SetSections(&section, 0.0f);
    std::vector<float> impulse(frames, 0.0f), out(frames, 0.0f);
    impulse[0] = 1.0f;
    bank.Render(impulse.data(), frames, 1.0f, 0.0f, 1.0f, 1.0f, out.data());
    bank.Free(&heap);
    return out;
}

// The Fourier sum of h at one frequency. It stands for the full response only if h has decayed
// before its last frame, so the caller has to choose a long enough h.
Complex FrequencyResponse(const std::vector<float>& h, double omega)
{
    Complex sum = 0.0;
    for (size_t n = 0; n < h.size(); ++n)
        sum += double(h[n]) * std::polar(1.0, -omega * double(n));
    return sum;
}

// Angle of the upper pole of 1 + a1 z^-1 + a2 z^-2 (a complex pair).
double PoleAngle(const SectionCoefficients& c)
{
    // Poles r e^(+-i theta) give a1 = -2 r cos(theta) and a2 = r^2, which is solved for theta
    // here. For a1 = -1, a2 = 0.5 that is acos(0.7071), about 0.785. Real poles would push the
    // quotient to 1 or beyond, where acos no longer yields an angle.
    return std::acos(-double(c.a1) / (2.0 * std::sqrt(double(c.a2))));
}

// A marker value for output records: a field that still reads exactly 7 afterwards shows that the
// design did not write it.
const SectionCoefficients kUntouched = {7.0f, 7.0f, 7.0f, 7.0f, 7.0f, 7.0f};

void ExpectUntouched(const SectionCoefficients& c)
{
    EXPECT_EQ(c.b0, 7.0f);
    EXPECT_EQ(c.b1, 7.0f);
    EXPECT_EQ(c.b2, 7.0f);
    EXPECT_EQ(c.a0, 7.0f);
    EXPECT_EQ(c.a1, 7.0f);
    EXPECT_EQ(c.a2, 7.0f);
}
}  // namespace

TEST(SectionDesign, UnwarpedPairIsTheSumOfItsTwoFractions)
{
    SectionCoefficients c = kUntouched;
    // Over a common denominator the numerator is r0 (1 - p1 z^-1) + r1 (1 - p0 z^-1). So b0 = 0.25
    // + 0.25, b1 = -0.25 * (p0 + p1) = -0.25 and b2 = 0, while a1 = -(p0 + p1) = -1 and a2 = p0 p1
    // = 0.25 + 0.25.
    ASSERT_EQ(DesignSections(kExamplePair.poles, kExamplePair.residues, 2, 0.0f, &c), QO_Success);
    EXPECT_FLOAT_EQ(c.b0, 0.5f);
    EXPECT_FLOAT_EQ(c.b1, -0.25f);
    EXPECT_FLOAT_EQ(c.b2, 0.0f);
    EXPECT_EQ(c.a0, 1.0f);
    EXPECT_FLOAT_EQ(c.a1, -1.0f);
    EXPECT_FLOAT_EQ(c.a2, 0.5f);
}

// The designed section, rendered by the bank, has the response of the pair's partial fractions
// with the unit delay replaced by the allpass.
TEST(SectionDesign, WarpedResponseMatchesThePartialFractions)
{
    const Pair pairs[] = {kExamplePair, ConjugatePair(0.95, 0.7, 0.2f, 0.6f), ConjugatePair(0.8, 2.4, -0.3f, 0.1f)};
    for (const Pair& pair : pairs)
    {
        for (const float lambda : {0.3f, -0.3f, 0.0f})
        {
            SectionCoefficients c = kUntouched;
            ASSERT_EQ(DesignSections(pair.poles, pair.residues, 2, lambda, &c), QO_Success);
            EXPECT_EQ(c.a0, 1.0f);
            // With |lambda| below 1 the moved poles stay inside the unit circle; the largest
            // radius among these cases is about 0.97, so the tail cut off after 4096 frames is
            // negligible.
            const std::vector<float> h = ImpulseResponse(c, 4096);
            for (const double omega : {0.05, 0.4, 1.0, 1.9, 3.0})
            {
                const Complex expected = WarpedPartialFractions(pair, lambda, omega);
                const Complex measured = FrequencyResponse(h, omega);
                // The tolerance is relative where the expected magnitude exceeds 1 and absolute
                // below that, so a weak response does not demand more than float output can give.
                EXPECT_LT(std::abs(measured - expected), 1e-4 * std::max(1.0, std::abs(expected)))
                    << "pole " << pair.poles[0] << "+" << pair.poles[1] << "i, lambda " << lambda << ", omega "
                    << omega;
            }
        }
    }
}

TEST(SectionDesign, WarpMovesTheResonance)
{
    const Pair pair = ConjugatePair(0.99, 0.5, 0.01f, 0.0f);
    const struct
    {
        float lambda;
        // The angle of the moved pole (p + lambda) / (1 + lambda p). For lambda 0.3, p = 0.8688 +
        // 0.4746i gives 0.3858 - 0.1125 = 0.2733: a positive warp lowers the resonance, a negative
        // one raises it.
        double angle;
    } cases[] = {{0.3f, 0.2733}, {-0.3f, 0.8856}, {0.0f, 0.5}};
    for (const auto& k : cases)
    {
        SectionCoefficients c = kUntouched;
        ASSERT_EQ(DesignSections(pair.poles, pair.residues, 2, k.lambda, &c), QO_Success);
        EXPECT_NEAR(PoleAngle(c), k.angle, 1e-3) << "lambda " << k.lambda;
    }
}

// Each row breaks one divisor or feeds in a NaN. Residues 0.25 and -0.25 make b0 zero; a pole at
// -2 with lambda 0.5 makes 1 + lambda p zero; the example pair's zero lies at 0.5, so lambda -2
// makes 1 + lambda * 0.5 zero.
TEST(SectionDesign, DegeneratePairsFail)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct
    {
        const char* what;
        Pair pair;
        float lambda;
    } cases[] = {
        {"residue real parts cancel", {{0.5f, 0.5f, 0.5f, -0.5f}, {0.25f, 0.0f, -0.25f, 0.0f}}, 0.0f},
        {"first pole at -1/lambda", {{-2.0f, 0.0f, 0.5f, 0.5f}, {0.25f, 0.0f, 0.25f, 0.0f}}, 0.5f},
        {"second pole at -1/lambda", {{0.5f, 0.5f, -2.0f, 0.0f}, {0.25f, 0.0f, 0.25f, 0.0f}}, 0.5f},
        {"moved zero at infinity", {{0.5f, 0.5f, 0.5f, -0.5f}, {0.25f, 0.0f, 0.25f, 0.0f}}, -2.0f},
        {"moved poles' product without real part", {{0.0f, 2.0f, 0.0f, 2.0f}, {0.25f, 0.0f, 0.25f, 0.0f}}, 0.5f},
        {"residue sum not a number", {{0.5f, 0.5f, 0.5f, -0.5f}, {nan, 0.0f, 0.25f, 0.0f}}, 0.0f},
        {"warp not a number", {{0.5f, 0.5f, 0.5f, -0.5f}, {0.25f, 0.0f, 0.25f, 0.0f}}, nan},
        {"pole not a number", {{0.5f, nan, 0.5f, -0.5f}, {0.25f, 0.0f, 0.25f, 0.0f}}, 0.3f},
        // 1 + lambda p0 is 5e-31 i: not zero, but its squared size rounds to zero.
        {"moved pole's divisor underflows", {{-2.0f, 1e-30f, 0.5f, 1.0f}, {1.0f, 0.0f, 1.0f, 0.0f}}, 0.5f},
    };
    for (const auto& k : cases)
    {
        SectionCoefficients c = kUntouched;
        EXPECT_EQ(DesignSections(k.pair.poles, k.pair.residues, 2, k.lambda, &c), QO_Fail) << k.what;
    }
}

// The first pair is the valid example and the second has cancelling residues, so a failing call
// can still have written the leading records. A caller must not read QO_Fail as an untouched
// output array.
TEST(SectionDesign, FailureKeepsTheRecordsBeforeIt)
{
    const float poles[] = {0.5f, 0.5f, 0.5f, -0.5f, 0.5f, 0.5f, 0.5f, -0.5f};
    const float residues[] = {0.25f, 0.0f, 0.25f, 0.0f, 0.25f, 0.0f, -0.25f, 0.0f};
    SectionCoefficients c[2] = {kUntouched, kUntouched};
    EXPECT_EQ(DesignSections(poles, residues, 4, 0.0f, c), QO_Fail);
    EXPECT_FLOAT_EQ(c[0].b0, 0.5f);
    EXPECT_FLOAT_EQ(c[0].a2, 0.5f);
    ExpectUntouched(c[1]);
}

TEST(SectionDesign, PoleCountsBelowTwoWriteNothingAndAnOddPoleIsNeverRead)
{
    SectionCoefficients c = kUntouched;
    // Null arrays are accepted with a count of 0, since there is no pair to read.
    EXPECT_EQ(DesignSections(nullptr, nullptr, 0, 0.3f, &c), QO_Success);
    ExpectUntouched(c);
    const std::vector<float> one = {0.5f, 0.5f};
    EXPECT_EQ(DesignSections(one.data(), one.data(), 1, 0.3f, &c), QO_Success);
    ExpectUntouched(c);

    // Three poles, two residues, in blocks of exactly that size: one section from the first pair.
    const std::vector<float> poles(kExamplePair.poles, kExamplePair.poles + 4);
    std::vector<float> threePoles = poles;
    // The extra pole has no matching residue, so forming a section from it would need a read past
    // the end of the residue block.
    threePoles.insert(threePoles.end(), {9.0f, 9.0f});
    const std::vector<float> residues(kExamplePair.residues, kExamplePair.residues + 4);
    SectionCoefficients fromPair = kUntouched;
    ASSERT_EQ(DesignSections(poles.data(), residues.data(), 2, 0.3f, &fromPair), QO_Success);
    ASSERT_EQ(DesignSections(threePoles.data(), residues.data(), 3, 0.3f, &c), QO_Success);
    // Exact comparison is right here: both calls get the same first pair and the same warp, so an
    // ignored third pole leaves every bit alike.
    EXPECT_EQ(c.b0, fromPair.b0);
    EXPECT_EQ(c.b1, fromPair.b1);
    EXPECT_EQ(c.b2, fromPair.b2);
    EXPECT_EQ(c.a1, fromPair.a1);
    EXPECT_EQ(c.a2, fromPair.a2);
}
