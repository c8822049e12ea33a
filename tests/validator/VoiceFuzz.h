// The input layout of the voice fuzz target, shared with its seed-corpus writer.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace voicefuzz
{
// An input is a 16-byte control block, a 60-byte parameter block and then
// the analysis files, each as a 4-byte little-endian length and its bytes
// (the last one takes what is left when its length runs past the end).
struct Controls
{
    uint8_t files;           // analysis files that follow, 1 to 4 (taken mod 4, plus 1)
    int8_t fileCountOffset;  // added to the file count of the block: -1, 0 or +1 (taken mod 3, minus 1)
    int8_t loopCount;
    uint8_t calls;           // Execute calls, 1 to 32 (mod 32, plus 1)
    uint16_t bufferFrames;   // 0: sizes from `sizes`, else (value mod 4096) + 1
    uint8_t exciterSelectMode;
    uint8_t resonatorSelectMode;
    int8_t exciterFixedIndex;
    int8_t resonatorFixedIndex;
    uint8_t resetAt;         // call before which Reset runs (0: never)
    uint8_t stopAt;          // call before which StopLooping runs (0: never)
    uint8_t sizes[4];        // cycled buffer sizes: (value times 17) mod 4096, plus 1
};
static_assert(sizeof(Controls) == 16, "the control block is 16 bytes");

constexpr size_t kControlBytes = 16;
constexpr size_t kBlockBytes = 60;

inline std::vector<uint8_t> Compose(const Controls& controls, const std::vector<uint8_t>& block,
                                    const std::vector<std::vector<uint8_t>>& files)
{
    std::vector<uint8_t> out(kControlBytes + kBlockBytes, 0);
    std::memcpy(out.data(), &controls, kControlBytes);
    std::memcpy(out.data() + kControlBytes, block.data(), block.size() < kBlockBytes ? block.size() : kBlockBytes);
    for (const std::vector<uint8_t>& f : files)
    {
        const uint32_t n = uint32_t(f.size());
        const uint8_t length[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
        out.insert(out.end(), length, length + 4);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}
}  // namespace voicefuzz
