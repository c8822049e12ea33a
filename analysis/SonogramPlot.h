// Writes a PNG with a recording's and its resynthesis's spectrograms side by side, modes marked.
#pragma once

#include <string>
#include <vector>

namespace bonkel
{
class SonogramPlot
{
public:
    // False when this build has no PNG writer (built without libpng).
    static bool Available();

    // Left panel the recording, right panel the resynthesis, both at
    // `sampleRate` and compared over samples [begin, end) (at most 4 s shown).
    // Time runs left to right, frequency bottom to top on a log scale from
    // 40 Hz to the Nyquist frequency, level in dB from black through red and
    // yellow to white over the 80 dB under the recording's loudest bin. Grey
    // lines mark 100 Hz, 1 kHz and 10 kHz; each mode frequency is a cyan tick
    // at both panels' edges and a dotted line across them. False with `error`
    // when the file cannot be written.
    static bool Write(const std::string& path, const std::vector<float>& recording,
                      const std::vector<float>& resynthesis, double sampleRate, size_t begin, size_t end,
                      const std::vector<double>& modeFrequencies, std::string& error);
};
}  // namespace bonkel
