// Writes a PNG with the spectrograms of a recording, its resynthesis and the modes alone side by side, modes marked.
#pragma once

#include <string>
#include <vector>

namespace bonkel
{
class SonogramPlot
{
public:
    // False when this build cannot draw plots (built without cairo).
    static bool Available();

    // A PNG titled with the file's name: panels of the recording, the
    // resynthesis and its modes alone (the excitation silenced: what carries
    // the tail), left to right, all at `sampleRate` over samples [begin, end)
    // (at most 4 s shown). Time after the onset runs left to right (labelled
    // in seconds), frequency bottom to top on a labelled log scale from 40 Hz
    // to the Nyquist frequency, level from black through red and yellow to
    // white over the 80 dB under the recording's loudest bin, with a dB colour
    // bar. Each mode is a dotted cyan line across both panels with a tick
    // beside them. False with `error` when the file cannot be written.
    static bool Write(const std::string& path, const std::vector<float>& recording,
                      const std::vector<float>& resynthesis, const std::vector<float>& modesAlone, double sampleRate,
                      size_t begin, size_t end, const std::vector<double>& modeFrequencies, std::string& error);
};
}  // namespace bonkel
