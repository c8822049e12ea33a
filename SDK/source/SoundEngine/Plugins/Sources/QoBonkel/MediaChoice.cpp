// File choice: the working lists and the pick of one file index per role.
#include "MediaChoice.h"

#include <cstring>

#include "QO/SoundEngine/Common/IQoGlobalContext.h"

bool RebuildWorkingList(PluginArray<int32_t>& working, const PluginArray<int32_t>& candidates, int16_t selectMode,
                        int16_t lastIndex, bool mayRemove)
{
    const uint32_t n = candidates.count;
    working.count = 0;
    if (working.capacity < n)
        return false;
    if (n != 0)
        std::memcpy(working.items, candidates.items, size_t(n) * sizeof(int32_t));
    working.count = n;
    if (selectMode == 0 || n < 2 || !mayRemove)
        return true;
    const int32_t last = lastIndex;
    for (uint32_t i = 0; i < working.count; ++i)
    {
        if (working.items[i] == last)
        {
            working.RemoveAt(i);
            break;
        }
    }
    return true;
}

int16_t ChooseIndex(const PluginArray<int32_t>& working, int16_t selectMode, int16_t fixedIndex, int32_t fileCount,
                    int16_t currentIndex, IQoGlobalContext* process)
{
    const uint32_t n = working.count;
    if (n == 0)
        return 0;
    if (selectMode == 1)
    {
        const uint32_t v = process->GetRandomInteger();
        const float r = float(v) * kRandomIntegerScale;
        const float position = float(n) * r;
        // r reaches 1.0 for integers near 2^31 (the float conversion rounds
        // up), and integers beyond 2^31 - 1 give r above 1: both pick the
        // last item. Testing the position against n before converting keeps
        // the float-to-integer conversion defined for any integer.
        uint32_t k = n - 1;
        if (r != 1.0f && position < float(n))
            k = uint32_t(position);
        if (k > n - 1)
            k = n - 1;
        return int16_t(working.items[k]);
    }
    if (selectMode == 0)
    {
        // Compared as signed numbers: the fixed index is not raised to 0.
        // Only a negative file count could go below the 16-bit range.
        const int64_t last = int64_t(fileCount) - 1;
        int64_t index = int64_t(fixedIndex) < last ? int64_t(fixedIndex) : last;
        if (index < INT16_MIN)
            index = INT16_MIN;
        return int16_t(index);
    }
    return currentIndex;
}
