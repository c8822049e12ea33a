// Mode search, envelope extraction: tracked amplitudes to mode records of at most 100
// breakpoints, silent before the onset.
#include "ModeEstimator.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ModeSearchMath.h"

namespace bonkel
{
using namespace modesearch;

std::vector<Mode> ModeEstimator::ToModes(const std::vector<ModeTrack>& tracks, uint32_t endTime,
                                         size_t maxCorners, bool underNoise) const
{
    std::vector<Mode> modes;
    const double onset = double(hit_.onset);
    for (const ModeTrack& t : tracks)
    {
        if (t.envelope.empty())
            continue;
        double peak = 0.0;
        for (const EnvelopePoint& p : t.envelope)
            peak = std::max(peak, p.gain);
        // The sound of the mode ends where its track last stands above the
        // noise.
        const double audible = std::max(3.0 * t.noiseAmplitude, peak * 1e-4);
        size_t last = 0;
        for (size_t m = 0; m < t.envelope.size(); ++m)
            if (t.envelope[m].gain > audible)
                last = m;

        // Amplitude at the onset: the decay of the first frames traced back.
        std::vector<EnvelopePoint> points;
        const EnvelopePoint& e0 = t.envelope[0];
        // The mode rises from silence over the first millisecond rather than
        // in one sample: the plug-in ramps a mode's amplitude linearly from
        // the sample before a run of the envelope to the run's end, so a step
        // would come out as a ramp over a whole buffer; the residual carries
        // the attack within the rise.
        const double rise = std::max(16.0, 0.001 * rate_);
        double start = e0.gain;
        if (t.envelope.size() >= 3 && last >= 2)
        {
            const EnvelopePoint& e1 = t.envelope[1];
            if (e0.gain > 0.0 && e1.gain > 0.0 && e1.gain < e0.gain)
            {
                const double rate = std::log(e0.gain / e1.gain) / (e1.time - e0.time);
                start = e0.gain * std::exp(std::min(rate * (e0.time - onset - rise), std::log(4.0)));
            }
        }
        // A filler holds the tail where no partial rings, not the attack:
        // its short window takes the attack's broadband burst for a level
        // the residual would have to cancel. Up to kFillerAttackSeconds it
        // stays no louder than it is there.
        double cap = std::numeric_limits<double>::max();
        if (t.filler)
            for (const EnvelopePoint& p : t.envelope)
                if (p.time >= onset + kFillerAttackSeconds * rate_)
                {
                    cap = p.gain;
                    break;
                }
        points.push_back({onset + rise, std::min(start, cap)});
        for (size_t m = 0; m <= last; ++m)
            if (t.envelope[m].time > onset + rise)
                points.push_back({t.envelope[m].time, std::min(t.envelope[m].gain, cap)});
        const double hop = t.envelope.size() > 1 ? t.envelope[1].time - t.envelope[0].time : 1.0;
        // Where the track meets the noise the mode has not ended: it goes on
        // under the noise for as long as the decay of its last stretch (the
        // least-squares slope of the log level over the track's last
        // kEndSlopeDb, after its loudest point) takes to fall kEndExtensionDb
        // further, then stops. The simplifier counts levels under the noise
        // as the noise, so the corners there are few (mostly one fade, a few
        // dB over the decay itself): following the decay exactly took corners
        // from the rest and measured worse (bells 4.39 to 4.51 dB, the clap
        // 8.85 to 9.16).
        if (underNoise && last >= 2)
        {
            size_t loudest = 0;
            for (size_t m = 0; m <= last; ++m)
                if (t.envelope[m].gain >= t.envelope[loudest].gain)
                    loudest = m;
            const double endGain = t.envelope[last].gain;
            const double top = endGain * std::pow(10.0, kEndSlopeDb / 20.0);
            double n = 0.0, st = 0.0, sl = 0.0, stt = 0.0, stl = 0.0;
            for (size_t m = loudest; m <= last; ++m)
                if (t.envelope[m].gain > 0.0 && t.envelope[m].gain <= top)
                {
                    const double tm = t.envelope[m].time, lg = std::log(t.envelope[m].gain);
                    n += 1.0;
                    st += tm;
                    sl += lg;
                    stt += tm * tm;
                    stl += tm * lg;
                }
            const double denominator = n * stt - st * st;
            const double slope = n >= 3.0 && denominator > 0.0 ? (n * stl - st * sl) / denominator : 0.0;
            if (slope < 0.0 && points.back().time < double(endTime))
            {
                const double t0 = points.back().time, g0 = points.back().gain;
                const double span = std::log(10.0) * kEndExtensionDb / 20.0 / -slope;
                const double steps = std::ceil(span / hop);
                for (double k = 1.0; k <= steps; k += 1.0)
                {
                    const double tk = t0 + k * hop;
                    if (tk >= double(endTime))
                        break;
                    points.push_back({tk, g0 * std::exp(slope * k * hop)});
                }
            }
        }
        if (points.back().time + hop < double(endTime))
            points.push_back({points.back().time + hop, 0.0});

        // Leave room for the silent corner before the onset.
        const size_t corners = std::clamp<size_t>(maxCorners, 3, 100);
        const size_t room = onset >= 1.0 ? corners - 1 : corners;
        const std::vector<EnvelopePoint> simple =
            EnvelopeSimplifier::Simplify(points, 0.25, std::max(audible, peak * 1e-3), room);

        Mode mode;
        mode.baseFrequency = float(t.frequency);
        mode.initialPhase = float(t.initialPhase);
        if (onset >= 2.0)
            mode.breakpoints.push_back({uint32_t(onset) - 1, 0.0f});
        else if (onset >= 1.0)
            mode.breakpoints.push_back({0, 0.0f});
        for (const EnvelopePoint& p : simple)
        {
            const uint32_t time = uint32_t(std::lround(p.time));
            if (time >= endTime)
                break;
            if (!mode.breakpoints.empty() && time <= mode.breakpoints.back().time)
                continue;
            mode.breakpoints.push_back({time, float(p.gain)});
        }
        if (mode.breakpoints.empty())
            continue;
        modes.push_back(std::move(mode));
    }
    return modes;
}
}  // namespace bonkel
