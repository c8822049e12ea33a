// A small analysis file with every block filled, shared by the tests of the file format and the media view.
#include "SampleAnalysisFile.h"

bonkel::BonkelFile SampleAnalysisFile(uint32_t samples)
{
    bonkel::BonkelFile f;
    f.sampleRate = 44100.0f;
    f.onsetTime = 0.01f;
    f.directGain = 0.25f;
    f.endTime = 20000;
    f.poles = {{0.5f, 0.5f}, {0.5f, -0.5f}, {0.9f, 0.1f}, {0.9f, -0.1f}};
    f.residues = {{0.25f, 0.0f}, {0.25f, 0.0f}, {0.1f, 0.2f}, {0.1f, -0.2f}};
    for (uint32_t i = 0; i < samples; ++i)
        f.excitation.push_back(float(i) * 0.001f - 0.5f);
    f.modes = {{440.0f, 0.5f, {}}, {880.0f, -1.0f, {{10, 0.5f}, {100, 0.25f}, {1000, 0.1f}}}};
    return f;
}
