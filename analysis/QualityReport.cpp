// Log-spectral distance, RMS-envelope correlation and difference energy after the onset.
#include "QualityReport.h"

#include <algorithm>
#include <cmath>

#include "OnsetDetector.h"
#include "RealFft.h"
#include "Resampler.h"

namespace bonkel
{
QualityFigures QualityReport::Compare(const std::vector<float>& recording, double sampleRate,
                                      const std::vector<float>& resynthesis, size_t begin, size_t end,
                                      double noiseRms)
{
    const std::vector<float> aligned = Resampler(48000.0, sampleRate).Process(resynthesis);
    return CompareAligned(recording, aligned, sampleRate, begin, end, noiseRms);
}

QualityFigures QualityReport::CompareAligned(const std::vector<float>& recording,
                                             const std::vector<float>& resynthesis, double sampleRate,
                                             size_t begin, size_t end, double noiseRms)
{
    QualityFigures figures;
    end = std::min(end, recording.size());
    if (begin >= end)
        return figures;
    std::vector<float> synth(recording.size(), 0.0f);
    std::copy_n(resynthesis.begin(), std::min(resynthesis.size(), synth.size()), synth.begin());

    // Log-spectral distance over ~43 ms Hann frames, half overlapping: per
    // frame the RMS over all bins of the difference of the two power spectra
    // in dB, each frame within its own dynamic range.
    size_t window = 256;
    while (window * 2 <= size_t(0.043 * sampleRate))
        window *= 2;
    const RealFft fft(window);
    std::vector<std::vector<float>> rec;
    std::vector<std::vector<float>> syn;
    for (size_t start = begin; start + window / 2 <= end; start += window / 2)
    {
        rec.push_back(fft.HannPower(recording.data(), end, long(start), window));
        syn.push_back(fft.HannPower(synth.data(), end, long(start), window));
    }
    // White noise of RMS s gives 4 s^2 sum(w^2) / sum(w)^2 = 6 s^2 / N per
    // bin of an N-point Hann window in HannPower's scale.
    const double noise = 6.0 * noiseRms * noiseRms / double(window);
    std::vector<double> distances;
    for (size_t f = 0; f < rec.size(); ++f)
    {
        const double top = double(*std::max_element(rec[f].begin(), rec[f].end()));
        const double floor = std::max({top * std::pow(10.0, -kDynamicRangeDb / 10.0), noise, 1e-30});
        double sum = 0.0;
        for (size_t k = 0; k < rec[f].size(); ++k)
        {
            const double d = 10.0 * std::log10(std::max(double(rec[f][k]), floor)) -
                             10.0 * std::log10(std::max(double(syn[f][k]), floor));
            sum += d * d;
        }
        distances.push_back(std::sqrt(sum / double(rec[f].size())));
    }
    figures.frames = distances.size();
    if (!distances.empty())
    {
        double total = 0.0;
        for (double d : distances)
            total += d;
        figures.meanLogSpectralDistanceDb = total / double(distances.size());
        std::vector<double> sorted = distances;
        std::sort(sorted.begin(), sorted.end());
        const size_t m = sorted.size();
        figures.logSpectralDistanceDb = m % 2 ? sorted[m / 2] : 0.5 * (sorted[m / 2 - 1] + sorted[m / 2]);
    }

    // 10 ms RMS envelopes and their correlation.
    const size_t rmsWindow = std::max<size_t>(1, size_t(0.010 * sampleRate));
    const std::vector<double> a = OnsetDetector::RmsFrames(recording, begin, end, rmsWindow, rmsWindow);
    const std::vector<double> b = OnsetDetector::RmsFrames(synth, begin, end, rmsWindow, rmsWindow);
    const size_t count = std::min(a.size(), b.size());
    if (count >= 2)
    {
        double ma = 0, mb = 0;
        for (size_t i = 0; i < count; ++i)
        {
            ma += a[i];
            mb += b[i];
        }
        ma /= double(count);
        mb /= double(count);
        double sab = 0, saa = 0, sbb = 0;
        for (size_t i = 0; i < count; ++i)
        {
            sab += (a[i] - ma) * (b[i] - mb);
            saa += (a[i] - ma) * (a[i] - ma);
            sbb += (b[i] - mb) * (b[i] - mb);
        }
        figures.envelopeCorrelation = saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0.0;
    }

    double difference = 0.0;
    double energy = 0.0;
    for (size_t i = begin; i < end; ++i)
    {
        const double d = double(synth[i]) - double(recording[i]);
        difference += d * d;
        energy += double(recording[i]) * double(recording[i]);
    }
    figures.differenceEnergyDb = 10.0 * std::log10(std::max(difference, 1e-30) / std::max(energy, 1e-30));
    return figures;
}
}  // namespace bonkel
