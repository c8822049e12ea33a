// A small analysis file with every block filled, shared by the tests of the file format and the media view.
#pragma once

#include <cstdint>

#include "BonkelFile.h"

// Rate 44100, onset 0.01 s, direct gain 0.25, end time 20000; four poles and
// four residues (two conjugate pairs), `samples` excitation samples, and two
// modes, 440 Hz with no breakpoints and 880 Hz with breakpoints at 10, 100
// and 1000. The excitation is a ramp, sample i = i * 0.001 - 0.5, so that
// each sample differs from its neighbours and a shifted read shows. With the
// default 1000 samples: samples at byte 112, the first mode record at 4112
// and the second at 4124.
bonkel::BonkelFile SampleAnalysisFile(uint32_t samples = 1000);
