// A program outside the project: loads the installed plug-in through the installed host kit and renders one hit.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "QoBonkelVersion.h"
#include "QoMediaFiles.h"
#include "QoPluginSession.h"
#include "QoSoundRenderer.h"

// Usage: consumer PLUGIN ANALYSIS_FILE VERSION
// Exit 0 when the hit is audible and finite and the version is the expected one.
int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::fprintf(stderr, "usage: %s PLUGIN ANALYSIS_FILE VERSION\n", argv[0]);
        return 2;
    }
    if (std::strcmp(QOBONKEL_VERSION, argv[3]) != 0)
    {
        std::fprintf(stderr, "headers say version %s, expected %s\n", QOBONKEL_VERSION, argv[3]);
        return 1;
    }
    QoPluginSession session;
    // The plug-in's registration: type 2, company 0, plug-in 184.
    if (!session.Open(argv[1], 2, 0, 184))
    {
        std::fprintf(stderr, "cannot open the plug-in: %s\n", session.Error().c_str());
        return 1;
    }
    QoSoundDescription sound;
    sound.files.resize(1);
    std::string error;
    if (!QoMediaFiles::Read(argv[2], sound.files[0], error))
    {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    sound.loopCount = 1;
    QoRenderResult result;
    {
        QoSoundRenderer renderer(*session.Plugin(), session.Process(), &session.Allocator());
        result = renderer.Render(sound);
    }
    session.End();
    if (!result.ok)
    {
        std::fprintf(stderr, "render failed: %s\n", result.error.c_str());
        return 1;
    }
    double peak = 0.0;
    for (float s : result.samples)
    {
        if (!std::isfinite(s))
        {
            std::fprintf(stderr, "a sample is not finite\n");
            return 1;
        }
        peak = std::fmax(peak, std::fabs(double(s)));
    }
    std::printf("%zu hit(s), %zu frames, peak %.4f\n", result.hits.size(), result.samples.size(), peak);
    // One hit of a demo file: audible, and a tenth of a second or more long.
    if (result.hits.size() != 1 || result.samples.size() < QoSoundRenderer::kOutputRate / 10 || peak < 0.01)
    {
        std::fprintf(stderr, "not the one audible hit expected\n");
        return 1;
    }
    return 0;
}
