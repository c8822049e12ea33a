// The mode search's stages on decays with known modes: the joint fit's envelopes and frequency
// refinement, the band estimate next to a loud neighbour and on low-rank, short and weak bands,
// the peak search at the spectrum's edges, and the envelope simplifier against its greedy rule
// done the long way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "EnvelopeSimplifier.h"
#include "ModeEstimator.h"
#include "OnsetDetector.h"

namespace
{
constexpr double kRate = 44100.0;
constexpr size_t kOnset = 441;

struct Partial
{
    double hz;
    double amplitude;
    double tau;  // s
    double phase;
};

// Silence, then from kOnset the partials decaying, over noise at 1e-6
// (or `noiseRms`).
std::vector<double> Decay(const std::vector<Partial>& partials, double seconds, double noiseRms = 1e-6)
{
    const size_t length = kOnset + size_t(seconds * kRate);
    std::vector<double> x(length, 0.0);
    std::mt19937 random(5);
    std::normal_distribution<double> noise(0.0, 1e-6);
    for (size_t n = 0; n < length; ++n)
    {
        x[n] = noise(random) * (noiseRms / 1e-6);
        if (n < kOnset)
            continue;
        const double t = double(n - kOnset) / kRate;
        for (const Partial& p : partials)
            x[n] += p.amplitude * std::exp(-t / p.tau) * std::cos(2.0 * M_PI * p.hz * t + p.phase);
    }
    return x;
}

bonkel::HitLocation Hit(size_t length)
{
    bonkel::HitLocation hit;
    hit.onset = kOnset;
    hit.end = length;
    hit.peakRms = 0.5;
    hit.noiseRms = 1e-6;
    return hit;
}

// Twenty partials (more than one block of sixteen carriers, the last block
// part full), 200 Hz to 9 kHz, each with its own level and decay.
std::vector<Partial> TwentyPartials()
{
    std::vector<Partial> partials;
    for (int i = 0; i < 20; ++i)
        partials.push_back({200.0 + 437.0 * i + 3.0 * (i % 3), 0.02 + 0.01 * (i % 7), 0.08 + 0.03 * (i % 5),
                            0.3 * i});
    return partials;
}

// The fitted envelope follows each partial's true decay within 0.3 dB while
// it stands 40 dB above the noise, at every window length, one fit after
// another (the fits share the thread's buffers).
TEST(ModeSearch, JointFitFollowsEveryPartialsDecay)
{
    const std::vector<Partial> partials = TwentyPartials();
    const std::vector<double> x = Decay(partials, 0.6);
    const bonkel::ModeEstimator estimator(x, kRate, Hit(x.size()));
    std::vector<double> frequencies;
    for (const Partial& p : partials)
        frequencies.push_back(p.hz);
    for (const double window : {0.1, 0.02, 0.05, 0.02})
    {
        std::vector<bonkel::ModeTrack> tracks;
        estimator.Track(frequencies, tracks, false, window);
        ASSERT_EQ(tracks.size(), partials.size());
        for (size_t i = 0; i < partials.size(); ++i)
        {
            size_t checked = 0;
            for (const bonkel::EnvelopePoint& point : tracks[i].envelope)
            {
                const double t = (point.time - double(kOnset)) / kRate;
                const double truth = partials[i].amplitude * std::exp(-t / partials[i].tau);
                if (truth < 1e-4)
                    continue;
                EXPECT_NEAR(20.0 * std::log10(point.gain / truth), 0.0, 0.3)
                    << partials[i].hz << " Hz at " << t << " s, window " << window << " s";
                ++checked;
            }
            EXPECT_GE(checked, 3u) << partials[i].hz << " Hz, window " << window << " s";
        }
    }
}

// Every frame and every mode of a fit is measured, whatever the count of
// frames (one to a dozen: the frames are correlated a few at a time) and
// however the half window falls against the runs of carriers the
// correlations take at a time (window lengths either side of 128 and 256
// samples), in single precision (envelopes only) and in double (the
// refining fits): twenty steady partials come out at their amplitudes in
// every frame.
TEST(ModeSearch, JointFitMeasuresEveryFrameAndModeAtAnyShape)
{
    std::vector<Partial> partials = TwentyPartials();
    for (Partial& p : partials)
        p.tau = 100.0;
    std::vector<double> frequencies;
    for (const Partial& p : partials)
        frequencies.push_back(p.hz);
    for (const size_t windowSamples : {size_t(255), size_t(257), size_t(259), size_t(511), size_t(513), size_t(1025)})
        for (const size_t frames : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(6), size_t(7), size_t(12)})
            for (const bool refine : {false, true})
            {
                // Frames every 5 ms (the shortest hop) or every quarter window.
                const size_t hop = std::max(windowSamples / 4, size_t(0.005 * kRate));
                const double seconds = (double(windowSamples + (frames - 1) * hop) + 0.5) / kRate;
                const std::vector<double> x = Decay(partials, seconds);
                const bonkel::ModeEstimator estimator(x, kRate, Hit(x.size()));
                std::vector<bonkel::ModeTrack> tracks;
                estimator.Track(frequencies, tracks, refine, double(windowSamples) / kRate);
                ASSERT_EQ(tracks.size(), partials.size());
                const std::string shape = std::to_string(windowSamples) + " samples, " + std::to_string(frames) +
                                          " frames" + (refine ? ", refined" : "");
                for (size_t i = 0; i < partials.size(); ++i)
                {
                    ASSERT_EQ(tracks[i].envelope.size(), frames) << shape;
                    for (const bonkel::EnvelopePoint& point : tracks[i].envelope)
                        EXPECT_NEAR(20.0 * std::log10(point.gain / partials[i].amplitude), 0.0, 0.1)
                            << partials[i].hz << " Hz, " << shape;
                }
            }
}

// Started half a hertz off, the phase slope pulls each frequency back to
// within 0.05 Hz, and the start phase comes out as the partial's.
TEST(ModeSearch, FitRefinesFrequenciesAndStartPhases)
{
    const std::vector<Partial> partials = TwentyPartials();
    const std::vector<double> x = Decay(partials, 0.6);
    const bonkel::ModeEstimator estimator(x, kRate, Hit(x.size()));
    for (const double offset : {0.5, -0.5})
        for (const bool quick : {false, true})
        {
            std::vector<double> frequencies;
            for (const Partial& p : partials)
                frequencies.push_back(p.hz + offset);
            std::vector<bonkel::ModeTrack> tracks;
            estimator.Track(frequencies, tracks, true, 0.0, quick);
            ASSERT_EQ(tracks.size(), partials.size());
            for (size_t i = 0; i < partials.size(); ++i)
            {
                EXPECT_NEAR(tracks[i].frequency, partials[i].hz, 0.05)
                    << "offset " << offset << (quick ? ", quick" : "");
                // The phase at file sample 0 of a partial that starts at the
                // onset with its own phase.
                const double atZero = partials[i].phase - 2.0 * M_PI * partials[i].hz * double(kOnset) / kRate;
                EXPECT_NEAR(std::remainder(tracks[i].initialPhase - atZero, 2.0 * M_PI), 0.0, 0.05)
                    << partials[i].hz << " Hz, offset " << offset << (quick ? ", quick" : "");
            }
        }
}

// Two partials 4 Hz apart in one band are both found, with a partial 40 dB
// louder 100 Hz away (outside the band filter's reach) and with none.
TEST(ModeSearch, BandEstimateSplitsACloseBandPairNextToALoudNeighbour)
{
    for (const double neighbour : {0.0, 1.0})
    {
        const std::vector<double> x =
            Decay({{1000.0, 0.01, 0.5, 0.2}, {1004.0, 0.008, 0.4, 1.1}, {1100.0, neighbour, 0.5, 0.0}}, 1.5);
        const bonkel::ModeEstimator estimator(x, kRate, Hit(x.size()));
        std::vector<double> found = estimator.RefineBand(1002.0, 21.5);
        std::sort(found.begin(), found.end());
        ASSERT_EQ(found.size(), 2u) << "neighbour " << neighbour;
        EXPECT_NEAR(found[0], 1000.0, 0.1) << "neighbour " << neighbour;
        EXPECT_NEAR(found[1], 1004.0, 0.1) << "neighbour " << neighbour;
    }
}

// The band estimate on bands whose Gram matrix is of low rank (no noise: the
// signal subspace is complete after a few vectors), small (a hit just long
// enough: the whole matrix is decomposed), or next to a partial under the
// order's threshold: each partial within the tolerance, nothing else.
TEST(ModeSearch, BandEstimateFindsThePartialsOfLowRankShortAndWeakBands)
{
    struct Case
    {
        const char* name;
        std::vector<Partial> partials;
        double seconds;
        double noiseRms;
        std::vector<double> expected;
        double toleranceHz;
    };
    const std::vector<Case> cases = {
        {"one partial, no noise", {{1000.0, 0.01, 0.5, 0.3}}, 1.5, 0.0, {1000.0}, 1e-3},
        {"a close pair, no noise", {{1000.0, 0.01, 0.5, 0.2}, {1004.0, 0.008, 0.4, 1.1}}, 1.5, 0.0, {1000.0, 1004.0}, 1e-3},
        {"a close pair and a loud neighbour, no noise",
         {{1000.0, 0.01, 0.5, 0.2}, {1004.0, 0.008, 0.4, 1.1}, {1100.0, 1.0, 0.5, 0.0}},
         1.5,
         0.0,
         {1000.0, 1004.0},
         1e-3},
        {"three partials over noise", {{992.0, 0.01, 0.5, 0.2}, {1001.0, 0.006, 0.3, 2.0}, {1010.0, 0.008, 0.6, 4.0}},
         1.5, 1e-6, {992.0, 1001.0, 1010.0}, 0.05},
        {"a pair over noise in a short hit", {{1000.0, 0.01, 0.5, 0.2}, {1006.0, 0.008, 0.4, 1.1}}, 0.45, 1e-6,
         {1000.0, 1006.0}, 0.1},
        {"a pair over noise in the shortest hit the estimate takes", {{1000.0, 0.01, 0.5, 0.2}, {1006.0, 0.008, 0.4, 1.1}}, 0.38, 1e-6,
         {1000.0, 1006.0}, 0.1},
        {"a pair and a partial 40 dB under it", {{1000.0, 0.01, 0.5, 0.2}, {1004.0, 0.008, 0.4, 1.1}, {994.0, 1e-4, 0.5, 0.5}},
         1.5, 1e-6, {1000.0, 1004.0}, 0.1},
    };
    for (const Case& c : cases)
    {
        const std::vector<double> x = Decay(c.partials, c.seconds, c.noiseRms);
        const bonkel::ModeEstimator estimator(x, kRate, Hit(x.size()));
        std::vector<double> found = estimator.RefineBand(1002.0, 21.5);
        std::sort(found.begin(), found.end());
        ASSERT_EQ(found.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < found.size(); ++i)
            EXPECT_NEAR(found[i], c.expected[i], c.toleranceHz) << c.name;
    }
}

// A thread keeps the band estimate's working memory from one band to the
// next: estimates of a long hit, after those of a short one and of many
// bands at once, come out as they did the first time.
TEST(ModeSearch, BandEstimatesDoNotDependOnTheBandsBefore)
{
    const std::vector<Partial> partials = TwentyPartials();
    const std::vector<double> longHit = Decay(partials, 1.5);
    const std::vector<double> shortHit = Decay(partials, 0.45);
    const bonkel::ModeEstimator longEstimator(longHit, kRate, Hit(longHit.size()));
    const bonkel::ModeEstimator shortEstimator(shortHit, kRate, Hit(shortHit.size()));
    std::vector<double> centres;
    for (const Partial& p : partials)
        centres.push_back(p.hz + 3.0);
    const std::vector<std::vector<double>> first = longEstimator.RefineBands(centres, 21.5);
    shortEstimator.RefineBands(centres, 21.5);
    const std::vector<std::vector<double>> again = longEstimator.RefineBands(centres, 21.5);
    EXPECT_EQ(first, again);
    // And each band alone as among the others (the filter's sums may run in
    // another order).
    for (size_t i = 0; i < centres.size(); i += 7)
    {
        const std::vector<double> alone = longEstimator.RefineBand(centres[i], 21.5);
        ASSERT_EQ(alone.size(), first[i].size()) << centres[i] << " Hz";
        for (size_t k = 0; k < alone.size(); ++k)
            EXPECT_NEAR(alone[k], first[i][k], 1e-6) << centres[i] << " Hz";
    }
    for (size_t i = 0; i < partials.size(); ++i)
    {
        double nearest = 1e9;
        for (const double f : first[i])
            nearest = std::min(nearest, std::fabs(f - partials[i].hz));
        EXPECT_LT(nearest, 0.1) << partials[i].hz << " Hz";
    }
}

// Peaks near both ends of the searched range and in the middle are found
// within a hertz, and so is one only 11 dB over the local floor of white
// noise (the floor, a median, must not drift up to the peaks' levels).
TEST(ModeSearch, PeakSearchFindsPeaksAtTheSpectrumsEdgesAndNearTheFloor)
{
    // Noise of 1e-4 RMS: -108 dB a bin in the 4096-sample Hann frames, where
    // a decay of 0.5 s averages 6 dB under its start over the first second.
    const std::vector<Partial> partials = {
        {45.0, 1e-3, 0.5, 0.0}, {3000.0, 1e-3, 0.5, 0.0}, {19500.0, 5e-4, 0.5, 0.0}, {11000.0, 2.8e-5, 0.5, 0.0}};
    std::vector<double> x = Decay(partials, 1.0);
    std::mt19937 random(9);
    std::normal_distribution<double> noise(0.0, 1e-4);
    for (double& v : x)
        v += noise(random);
    const bonkel::ModeEstimator estimator(x, kRate, Hit(x.size()));
    const std::vector<double> peaks = estimator.FindPeaks(10);
    for (const Partial& p : partials)
    {
        double nearest = 1e9;
        for (const double f : peaks)
            nearest = std::min(nearest, std::fabs(f - p.hz));
        EXPECT_LT(nearest, 1.0) << p.hz << " Hz";
    }
}

// The simplifier's rule done the long way: every round measures every point
// against the polyline of the corners so far and adds the first of the
// worst, until all are within the tolerance or the corners are used up.
std::vector<bonkel::EnvelopePoint> GreedyCorners(const std::vector<bonkel::EnvelopePoint>& points,
                                                 double toleranceDb, double floor, size_t maxPoints)
{
    const auto db = [&](double g) { return 20.0 * std::log10(std::max(g, floor)); };
    std::vector<size_t> corners = {0, points.size() - 1};
    while (corners.size() < maxPoints)
    {
        double worst = toleranceDb;
        size_t worstAt = 0;
        for (size_t i = 1; i + 1 < points.size(); ++i)
        {
            const size_t right = *std::upper_bound(corners.begin(), corners.end(), i);
            const size_t left = *(std::upper_bound(corners.begin(), corners.end(), i) - 1);
            if (left == i)
                continue;
            const double f = (points[i].time - points[left].time) / (points[right].time - points[left].time);
            const double line = points[left].gain + f * (points[right].gain - points[left].gain);
            const double error = std::fabs(db(line) - db(points[i].gain));
            if (error > worst)
            {
                worst = error;
                worstAt = i;
            }
        }
        if (worstAt == 0)
            break;
        corners.insert(std::upper_bound(corners.begin(), corners.end(), worstAt), worstAt);
    }
    std::vector<bonkel::EnvelopePoint> out;
    for (size_t c : corners)
        out.push_back(points[c]);
    return out;
}

// Shapes with ties (steps, stretches under the floor), noise, beats and a
// two-stage decay, with room for all corners and with too little.
TEST(ModeSearch, EnvelopeSimplifierAddsTheWorstCornerFirst)
{
    struct Case
    {
        const char* name;
        double (*gain)(size_t i, std::mt19937& random);
    };
    const Case cases[] = {
        {"steps", [](size_t i, std::mt19937&) { return std::pow(0.5, double(i / 25)); }},
        {"under the floor", [](size_t i, std::mt19937&) { return i < 100 ? std::exp(-double(i) / 20.0) : 1e-9; }},
        {"noisy decay",
         [](size_t i, std::mt19937& random) {
             return std::exp(-double(i) / 80.0) * (1.0 + 0.2 * std::normal_distribution<double>(0.0, 1.0)(random));
         }},
        {"beats", [](size_t i, std::mt19937&) { return std::exp(-double(i) / 150.0) * std::fabs(std::cos(0.05 * double(i))); }},
        // A dip in the middle: the two segments beside it are mirror images
        // (exactly, in binary fractions), their worst points tie, and the
        // earlier one is added first.
        {"mirrored dips", [](size_t i, std::mt19937&) { return i == 128 ? 0.25 : 1.0; }},
        {"two stages",
         [](size_t i, std::mt19937&) { return 0.9 * std::exp(-double(i) / 10.0) + 0.1 * std::exp(-double(i) / 200.0); }},
    };
    for (const Case& c : cases)
        for (const size_t maxPoints : {size_t(100), size_t(12), size_t(4), size_t(3)})
        {
            std::mt19937 random(3);
            std::vector<bonkel::EnvelopePoint> points;
            for (size_t i = 0; i <= 256; ++i)
                points.push_back({100.0 + 64.0 * double(i), std::max(0.0, c.gain(i, random))});
            const auto simple = bonkel::EnvelopeSimplifier::Simplify(points, 0.25, 1e-5, maxPoints);
            const auto expected = GreedyCorners(points, 0.25, 1e-5, maxPoints);
            ASSERT_EQ(simple.size(), expected.size()) << c.name << ", " << maxPoints << " corners";
            for (size_t i = 0; i < simple.size(); ++i)
            {
                EXPECT_EQ(simple[i].time, expected[i].time) << c.name << ", " << maxPoints << " corners, " << i;
                EXPECT_EQ(simple[i].gain, expected[i].gain) << c.name << ", " << maxPoints << " corners, " << i;
            }
        }
}

// A track that meets the noise: the mode goes on for as long as the decay
// of its last stretch takes to fall 20 dB further (a mode does not stop
// under the noise; stopped, the tail lost that energy and its T30 came out
// short), fading no faster than that decay and never over the level where
// it met the noise, and stops there; a replay's modes stop where the track
// meets the noise.
TEST(ModeSearch, AModeGoesOnUnderTheNoiseAtItsLastSlope)
{
    const std::vector<double> x = Decay({{440.0, 0.1, 0.1, 0.0}}, 1.2);
    const bonkel::ModeEstimator estimator(x, kRate, Hit(x.size()));
    bonkel::ModeTrack track;
    track.frequency = 440.0;
    track.noiseAmplitude = 1e-3;
    const double hop = 441.0, tau = 0.1 * kRate;
    for (double t = double(kOnset); t < double(x.size()); t += hop)
        track.envelope.push_back({t, std::max(2e-3, 0.1 * std::exp(-(t - double(kOnset)) / tau))});
    const uint32_t endTime = uint32_t(x.size());
    // Linear between corners, as the plug-in plays them.
    auto gainAt = [](const bonkel::Mode& mode, double t) {
        for (size_t i = 1; i < mode.breakpoints.size(); ++i)
            if (double(mode.breakpoints[i].time) >= t)
            {
                const auto& a = mode.breakpoints[i - 1];
                const auto& b = mode.breakpoints[i];
                const double f = (t - double(a.time)) / double(b.time - a.time);
                return double(a.gain) + f * (double(b.gain) - double(a.gain));
            }
        return 0.0;
    };
    // The track stands above 3 x the noise until 0.1 e^(-t / tau) = 3e-3.
    const double meets = double(kOnset) + tau * std::log(0.1 / 3e-3);
    const std::vector<bonkel::Mode> on = estimator.ToModes({track}, endTime);
    const std::vector<bonkel::Mode> off = estimator.ToModes({track}, endTime, 100, false);
    ASSERT_EQ(on.size(), 1u);
    ASSERT_EQ(off.size(), 1u);
    for (const double db : {5.0, 10.0, 18.0})
    {
        const double t = meets + tau * std::log(10.0) * db / 20.0;
        const double expected = 0.1 * std::exp(-(t - double(kOnset)) / tau);
        EXPECT_GE(gainAt(on[0], t), expected * 0.9) << db << " dB under the noise";
        EXPECT_LT(gainAt(on[0], t), 3e-3) << db << " dB under the noise";
        EXPECT_EQ(gainAt(off[0], t), 0.0) << db << " dB under the noise";
    }
    const double beyond = meets + tau * std::log(10.0) * 22.0 / 20.0 + 2.0 * hop;
    EXPECT_EQ(gainAt(on[0], beyond), 0.0);
    EXPECT_GT(gainAt(off[0], meets - 2.0 * hop), 0.0);
}
}  // namespace
