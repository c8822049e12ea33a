// The Faust peers of the peer benchmark, each compiled in a unit of its own: the bank at three sizes, scalar
// and -vec, in single precision with the coefficients as constants.
#pragma once

#define FAUSTFLOAT float
#include <faust/dsp/dsp.h>

dsp* MakePeerBankScalar_16_8();
dsp* MakePeerBankVector_16_8();
dsp* MakePeerBankScalar_64_16();
dsp* MakePeerBankVector_64_16();
dsp* MakePeerBankScalar_127_32();
dsp* MakePeerBankVector_127_32();
