// File choice: the working lists and the pick of one file index per role.
#pragma once

#include <cstdint>

#include "QO/SoundEngine/Common/PluginArray.h"

class IQoGlobalContext;

// 2^-31 as a 32-bit float: turns a host random integer into [0, 1].
constexpr float kRandomIntegerScale = 4.65661287e-10f;

// Makes `working` a copy of `candidates` (it stays empty when its storage
// cannot be allocated). Then, for a non-fixed mode with at least two
// candidates and when `mayRemove` allows it, removes the first item equal to
// `lastIndex` compared as a 32-bit value (so -1 removes nothing): the file
// chosen last under the selection key is not picked again. The exciter passes
// mayRemove = true, the resonator passes mayRemove only when the exciter has
// at most one candidate. Runs in Init or at a hit start; may allocate through
// the array's allocator.
void RebuildWorkingList(PluginArray<int32_t>& working, const PluginArray<int32_t>& candidates, int16_t selectMode,
                        int16_t lastIndex, bool mayRemove);

// The file index for one role. An empty working list gives 0. Mode 1 takes
// exactly one random integer from `process` and picks an item of `working`
// by it; mode 0 gives min(fixedIndex, fileCount - 1); any other mode keeps
// `currentIndex`. Only mode 1 with a non-empty list takes a random integer.
// The pick stays inside the list for any integer the host returns.
int16_t ChooseIndex(const PluginArray<int32_t>& working, int16_t selectMode, int16_t fixedIndex, int32_t fileCount,
                    int16_t currentIndex, IQoGlobalContext* process);
