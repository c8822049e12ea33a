// Same-file resynthesis through the shared object with neutral parameters.
#pragma once

#include <vector>

#include "BonkelFile.h"
#include "PluginHarness.h"

// The file as exciter and resonator: Weight 1, Force 1 unless given,
// StrikePoint 0, Coarseness 0, OutputLevel 0 dB, no random variation, one
// hit, 512-frame buffers. Empty when the voice does not start.
inline std::vector<float> ResynthesizeThroughPlugin(const bonkel::BonkelFile& file, float weight = 1.0f,
                                                    float force = 1.0f)
{
    VoiceHarness harness;
    harness.SetFile(0, file);
    ParameterBlock block;
    block.fileCount = 1;
    block.weight = weight;
    block.force = force;
    harness.context.SetLoopCount(1);
    if (!harness.MakeParams(block) || harness.Start() != QO_Success)
        return {};
    return harness.RenderAll(512, size_t(48000) * 60);
}

// Cross-synthesis through the shared object: `exciter`'s excitation through
// `resonator`'s body filter plus `resonator`'s modes (the masks pick file 0
// as exciter and file 1 as resonator), neutral parameters, one hit.
inline std::vector<float> CrossSynthesizeThroughPlugin(const bonkel::BonkelFile& exciter,
                                                       const bonkel::BonkelFile& resonator)
{
    VoiceHarness harness;
    harness.SetFile(0, exciter);
    harness.SetFile(1, resonator);
    ParameterBlock block;
    block.fileCount = 2;
    block.exciterMask = 1;
    block.resonatorMask = 2;
    harness.context.SetLoopCount(1);
    if (!harness.MakeParams(block) || harness.Start() != QO_Success)
        return {};
    return harness.RenderAll(512, size_t(48000) * 60);
}
