// The multiply-add that every mixing step of the synthesizers goes through.
#include "MixScaled.h"

#include "FourLane.h"

void MixScaled(float* destination, const float* source, float destinationScale, float sourceScale, uint32_t n)
{
    const FourLane keep = FourLane::Splat(destinationScale);
    const FourLane add = FourLane::Splat(sourceScale);
    uint32_t j = 0;
    if (n % 32 == 0)
    {
        // Whole host-sized blocks: eight groups per pass keep the loads in flight.
        for (; j < n; j += 32)
        {
            for (uint32_t g = 0; g < 32; g += 4)
            {
                const FourLane d = FourLane::LoadUnaligned(destination + j + g);
                const FourLane s = FourLane::LoadUnaligned(source + j + g);
                (d * keep + s * add).StoreUnaligned(destination + j + g);
            }
        }
        return;
    }
    for (; j + 4 <= n; j += 4)
    {
        const FourLane d = FourLane::LoadUnaligned(destination + j);
        const FourLane s = FourLane::LoadUnaligned(source + j);
        (d * keep + s * add).StoreUnaligned(destination + j);
    }
    // The same two products and one sum per sample as in the lanes above.
    for (; j < n; ++j)
        destination[j] = destination[j] * destinationScale + source[j] * sourceScale;
}
