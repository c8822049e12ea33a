// Reduces a sampled amplitude envelope to a few corners of a polyline, keeping its shape in dB.
#pragma once

#include <cstddef>
#include <vector>

namespace bonkel
{
struct EnvelopePoint
{
    double time = 0.0;  // samples
    double gain = 0.0;  // linear amplitude, at least 0
};

class EnvelopeSimplifier
{
public:
    // Keeps the first and last points and adds, one at a time, the point
    // where the polyline so far is furthest off in dB (levels below `floor`
    // count as `floor`), until it is within `toleranceDb` everywhere or holds
    // `maxPoints` points. Times must increase strictly.
    static std::vector<EnvelopePoint> Simplify(const std::vector<EnvelopePoint>& points, double toleranceDb,
                                               double floor, size_t maxPoints);
};
}  // namespace bonkel
