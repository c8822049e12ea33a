// The multiply-add that every mixing step of the synthesizers goes through.
#pragma once

#include <cstdint>

// destination[j] = destination[j] * destinationScale + source[j] * sourceScale for j < n.
// Either pointer may be unaligned; the two ranges are the same or do not overlap.
// Render-safe: allocates nothing, cannot fail.
void MixScaled(float* destination, const float* source, float destinationScale, float sourceScale, uint32_t n);
