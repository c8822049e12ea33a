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

    std::vector<double> levels(points.size());
    for (size_t i = 0; i < points.size(); ++i)
        levels[i] = db(points[i].gain);
    // The worst point between two kept corners; a corner's insertion
    // changes only the two segments beside it, so each segment's worst is
    // kept and only those two are measured again.
    struct Worst
    {
        double error;
        size_t at;  // 0: none above the tolerance
    };
    const auto measure = [&](size_t left, size_t right) {
        Worst worst{toleranceDb, 0};
        const EnvelopePoint& a = points[left];
        const EnvelopePoint& b = points[right];
        for (size_t i = left + 1; i < right; ++i)
        {
            const double f = (points[i].time - a.time) / (b.time - a.time);
            const double line = a.gain + f * (b.gain - a.gain);
            const double error = std::fabs(db(line) - levels[i]);
            if (error > worst.error)
                worst = {error, i};
        }
        return worst;
    };
    // By the left corner of each segment; the kept corners in order.
    std::vector<Worst> segmentWorst(points.size(), Worst{0.0, 0});
    std::vector<size_t> corners{0, points.size() - 1};
    segmentWorst[0] = measure(0, points.size() - 1);
    while (corners.size() < maxPoints)
    {
        // The first of the worst, as a scan from the left finds it.
        double worst = toleranceDb;
        size_t worstAt = 0;
        size_t segment = 0;
        for (size_t c = 0; c + 1 < corners.size(); ++c)
        {
            const Worst& w = segmentWorst[corners[c]];
            if (w.at != 0 && w.error > worst)
            {
                worst = w.error;
                worstAt = w.at;
                segment = c;
            }
        }
        if (worstAt == 0)
            break;
        const size_t left = corners[segment];
        const size_t right = corners[segment + 1];
        corners.insert(corners.begin() + long(segment) + 1, worstAt);
        segmentWorst[left] = measure(left, worstAt);
        segmentWorst[worstAt] = measure(worstAt, right);
    }
    std::vector<char> kept(points.size(), 0);
    for (size_t c : corners)
        kept[c] = 1;
    std::vector<EnvelopePoint> out;
    for (size_t i = 0; i < points.size(); ++i)
        if (kept[i])
            out.push_back(points[i]);
    return out;
}
}  // namespace bonkel
