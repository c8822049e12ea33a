// Writes the seed corpus of the voice fuzz target: sounds of one to four files made by the analysis-file writer.
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "BonkelFile.h"
#include "ParameterBlock.h"
#include "ValidatorSounds.h"
#include "VoiceFuzz.h"

namespace
{
using validator::FileShape;
using voicefuzz::Controls;

// The folder must already exist, as opening a file creates no directories. A file of the same name
// is replaced. A failed open also ends in false, because writing to a failed stream leaves it
// failed.
bool Write(const std::string& folder, const std::string& name, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(folder + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

std::vector<uint8_t> File(const FileShape& shape)
{
    return bonkel::Encode(validator::MakeFile(shape));
}

// Zeroes every control first, so a field not set here or by the caller stays 0. `files` must be at
// least 1: the count is stored less one, so 4 files become 3, and 0 would wrap to 255.
Controls Plain(uint8_t files, int8_t loops)
{
    Controls c{};
    c.files = uint8_t(files - 1);
    c.fileCountOffset = 1;  // the block's count matches the files
    c.loopCount = loops;
    c.calls = 24;
    c.bufferFrames = 511;  // 512 frames
    c.exciterSelectMode = 1;
    c.resonatorSelectMode = 1;
    return c;
}

// The seed drives the sizes as well as the content, so different seeds give files of different
// lengths. Seed 1 gives 450 samples, 2 modes, an end time of 1300 and 3 breakpoints; modes stay
// within 1 to 4 and breakpoints within 2 to 4.
FileShape Small(uint32_t seed)
{
    FileShape s;
    s.samples = 400 + 50 * seed;
    s.modes = 1 + seed % 4;
    s.endTime = 1200 + 100 * seed;
    s.breakpoints = 2 + seed % 3;
    s.seed = seed;
    return s;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    std::vector<std::pair<std::string, std::vector<uint8_t>>> inputs;

    ParameterBlock block;
    block.loopInterval = 0.01f;
    inputs.emplace_back("one-file", voicefuzz::Compose(Plain(1, 2), block.Bytes(), {File(Small(1))}));

    // Copied after the loop interval is set, so the varied block keeps the 0.01 too.
    ParameterBlock varied = block;
    varied.weight = 1.6f;
    varied.force = 0.4f;
    varied.coarseness = 0.6f;
    varied.strikePoint = 0.35f;
    varied.weightRandom = 0.3f;
    varied.coarsenessRandom = 0.2f;
    varied.outputLevel = 6.0f;
    Controls c = Plain(2, 3);
    c.bufferFrames = 0;
    c.sizes[0] = 1;
    c.sizes[1] = 60;
    c.sizes[2] = 240;
    c.sizes[3] = 7;
    inputs.emplace_back("two-files-varied", voicefuzz::Compose(c, varied.Bytes(), {File(Small(2)), File(Small(3))}));

    FileShape rate = Small(4);
    rate.sampleRate = 22050.0f;
    rate.onsetTime = 0.03f;
    FileShape fast = Small(5);
    fast.sampleRate = 96000.0f;
    fast.polePairs = 3;
    fast.modes = 12;
    // Assigning a fresh Plain drops the buffer sizes set for the sound before; each later reuse of
    // `c` relies on this.
    c = Plain(3, 0);
    c.resetAt = 5;
    c.stopAt = 9;
    inputs.emplace_back("three-files-mixed-rates", voicefuzz::Compose(c, varied.Bytes(), {File(Small(6)), File(rate), File(fast)}));

    FileShape noModes = Small(7);
    noModes.modes = 0;
    FileShape noExcitation = Small(8);
    noExcitation.samples = 0;
    FileShape noPoles = Small(9);
    noPoles.polePairs = 0;
    c = Plain(3, 4);
    // Indices count from 0: the exciter is the file without poles and the resonator the one
    // without excitation, so each lacks the part the other role uses.
    c.exciterSelectMode = 0;
    c.exciterFixedIndex = 2;
    c.resonatorSelectMode = 0;
    c.resonatorFixedIndex = 1;
    inputs.emplace_back("fixed-choice", voicefuzz::Compose(c, block.Bytes(), {File(noModes), File(noExcitation), File(noPoles)}));

    c = Plain(2, 2);
    c.fileCountOffset = 2;  // one more file than there is: a missing media index
    inputs.emplace_back("missing-file", voicefuzz::Compose(c, block.Bytes(), {File(Small(10)), File(Small(11))}));

    bonkel::BonkelFile hostile = validator::MakeFile(Small(12));
    // A conjugate pair just outside the unit circle: its response grows by 1.02 a sample, about
    // sevenfold in 100 samples.
    hostile.poles[0] = std::polar(1.02f, 0.3f);
    hostile.poles[1] = std::polar(1.02f, -0.3f);
    // Seed 12 gives 1 + 12 % 4 = 1 mode, so index 0 is the only one there is.
    hostile.modes[0].baseFrequency = std::numeric_limits<float>::quiet_NaN();
    hostile.directGain = std::numeric_limits<float>::infinity();
    // Encoded directly, since File would build a new file from a shape and lose the values changed
    // above.
    inputs.emplace_back("hostile-values", voicefuzz::Compose(Plain(1, 2), varied.Bytes(), {bonkel::Encode(hostile)}));

    ParameterBlock extreme = block;
    extreme.weight = std::numeric_limits<float>::quiet_NaN();
    extreme.force = -std::numeric_limits<float>::infinity();
    extreme.loopInterval = std::numeric_limits<float>::quiet_NaN();
    extreme.outputLevel = 1e30f;
    extreme.strikePointRandom = std::numeric_limits<float>::infinity();
    inputs.emplace_back("extreme-parameters", voicefuzz::Compose(Plain(2, 3), extreme.Bytes(), {File(Small(13)), File(Small(14))}));

    c = Plain(4, -1);
    inputs.emplace_back("four-files-negative-loops", voicefuzz::Compose(c, block.Bytes(),
                                                                         {File(Small(15)), File(Small(16)), File(Small(17)), File(Small(18))}));

    // Stops at the first input that can't be written; those already written stay in the folder.
    for (const auto& input : inputs)
        if (!Write(folder, input.first, input.second))
        {
            std::fprintf(stderr, "cannot write %s/%s\n", folder.c_str(), input.first.c_str());
            return 1;
        }
    std::printf("wrote %zu inputs to %s\n", inputs.size(), folder.c_str());
    return 0;
}
