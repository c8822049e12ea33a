// The analysis files and sounds the validator plays.
#pragma once

#include <cstdint>
#include <vector>

#include "BonkelFile.h"
#include "ValidatorHost.h"

namespace validator
{
// The shape of one generated analysis file: decaying noise as excitation,
// conjugate pole pairs inside the unit circle with small residues, and modes
// whose envelopes rise, fall in two steps and end at endTime.
struct FileShape
{
    float sampleRate = 48000.0f;
    float onsetTime = 0.0f;
    float directGain = 0.3f;
    uint32_t samples = 2000;
    uint32_t polePairs = 2;
    uint32_t modes = 6;
    uint32_t endTime = 6000;
    uint32_t breakpoints = 3;
    uint32_t seed = 1;
};

bonkel::BonkelFile MakeFile(const FileShape& shape);

// The sounds of the matrix: one file, two files with different counts, no
// modes, no excitation, three files at 44100 Hz with onset gaps, files that
// break the per-sound limits (rates and pole counts differ), fixed selection.
std::vector<Sound> MatrixSounds();

// A sound for the buffer-split comparison: a long exciter and envelopes, a
// long iteration, and no fades or gain changes after the first buffer.
// `modes` 0 leaves only the wideband half.
Sound SplitSound(uint32_t modes, float coarseness);

// A sound of `files` analysis files for the selection memory: every file
// may be exciter and resonator, both chosen at random.
Sound ChoiceSound(uint32_t files);

// Two files whose excitations outlast several 4096-frame render passes, with
// hits short enough that a long buffer plays the end of one hit and the start
// of the next: both files may be exciter and resonator.
Sound LongExciterSound();
}  // namespace validator
