// Writes a PNG with a recording's and its resynthesis's spectrograms side by side, modes marked.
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

    // A PNG titled with the file's name: left panel the recording, right
    // panel the resynthesis, both at `sampleRate` over samples [begin, end)
    // (at most 4 s shown). Time after the onset runs left to right (labelled
    // in seconds), frequency bottom to top on a labelled log scale from 40 Hz
    // to the Nyquist frequency, level from black through red and yellow to
    // white over the 80 dB under the recording's loudest bin, with a dB colour
    // bar. Each mode is a dotted cyan line across both panels with a tick
    // beside them. False with `error` when the file cannot be written.
    static bool Write(const std::string& path, const std::vector<float>& recording,
                      const std::vector<float>& resynthesis, double sampleRate, size_t begin, size_t end,
                      const std::vector<double>& modeFrequencies, std::string& error);
};
}  // namespace bonkel
