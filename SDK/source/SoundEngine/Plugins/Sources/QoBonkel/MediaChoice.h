// File choice: the working lists and the pick of one file index per role.
#pragma once

#include <cstdint>

#include "QO/SoundEngine/Common/PluginArray.h"

class IQoGlobalContext;

// 2^-31 as a 32-bit float: turns a host random integer into [0, 1].
constexpr float kRandomIntegerScale = 4.65661287e-10f;

// Makes `working` a copy of `candidates` within the storage it has: it never
// allocates, so it may run at a hit start on the audio thread. The parameter
// object reserves that storage whenever it rebuilds the candidates; when the
// copy does not fit (memory ran out there), `working` is left empty and false
// is returned, and the caller chooses from `candidates` itself, without the
// no-repeat rule. Otherwise, for a non-fixed mode with at least two
// candidates and when `mayRemove` allows it, removes the first item equal to
// `lastIndex` compared as a 32-bit value (so -1 removes nothing): the file
// chosen last under the selection key is not picked again. The exciter passes
// mayRemove = true, the resonator passes mayRemove only when the exciter has
// at most one candidate.
bool RebuildWorkingList(PluginArray<int32_t>& working, const PluginArray<int32_t>& candidates, int16_t selectMode,
                        int16_t lastIndex, bool mayRemove);

// The file index for one role. An empty working list gives 0. Mode 1 takes
// exactly one random integer from `process` and picks an item of `working`
// by it; mode 0 gives min(fixedIndex, fileCount - 1); any other mode keeps
// `currentIndex`. Only mode 1 with a non-empty list takes a random integer.
// The pick stays inside the list for any integer the host returns.
int16_t ChooseIndex(const PluginArray<int32_t>& working, int16_t selectMode, int16_t fixedIndex, int32_t fileCount,
                    int16_t currentIndex, IQoGlobalContext* process);
