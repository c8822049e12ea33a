// Greedy corner insertion on a dB error measure.
#include "EnvelopeSimplifier.h"

#include <algorithm>
#include <cmath>

namespace bonkel
{
std::vector<EnvelopePoint> EnvelopeSimplifier::Simplify(const std::vector<EnvelopePoint>& points,
                                                        double toleranceDb, double floor, size_t maxPoints)
{
    if (points.size() <= 2)
        return points;
    floor = std::max(floor, 1e-30);
    auto db = [floor](double g) { return 20.0 * std::log10(std::max(g, floor)); };

    std::vector<char> kept(points.size(), 0);
    kept.front() = 1;
    kept.back() = 1;
    size_t count = 2;
    while (count < maxPoints)
    {
        double worst = toleranceDb;
        size_t worstAt = 0;
        size_t left = 0;
        for (size_t right = 1; right < points.size(); ++right)
        {
            if (!kept[right])
                continue;
            const EnvelopePoint& a = points[left];
            const EnvelopePoint& b = points[right];
            for (size_t i = left + 1; i < right; ++i)
            {
                const double f = (points[i].time - a.time) / (b.time - a.time);
                const double line = a.gain + f * (b.gain - a.gain);
                const double error = std::fabs(db(line) - db(points[i].gain));
                if (error > worst)
                {
                    worst = error;
                    worstAt = i;
                }
            }
            left = right;
        }
        if (worstAt == 0)
            break;
        kept[worstAt] = 1;
        ++count;
    }
    std::vector<EnvelopePoint> out;
    for (size_t i = 0; i < points.size(); ++i)
        if (kept[i])
            out.push_back(points[i]);
    return out;
}
}  // namespace bonkel
