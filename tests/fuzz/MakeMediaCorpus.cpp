// Writes the seed corpus of the media fuzz target: valid files of several shapes, cut and oversized ones.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "BonkelFile.h"
#include "SampleAnalysisFile.h"

namespace
{
// The tests' sample file, shortened to 64 samples of a click and an earlier
// end, so that the seeds stay small.
bonkel::BonkelFile Typical()
{
    bonkel::BonkelFile f = SampleAnalysisFile(64);
    f.onsetTime = 0.002f;
    f.directGain = 0.125f;
    f.endTime = 4000;
    // Sample 0 is the click; the rest repeat every seven, from -0.01 to -0.06. Multiples of seven
    // give negative zero, a bit pattern of its own.
    for (int i = 0; i < 64; ++i)
        f.excitation[size_t(i)] = i == 0 ? 1.0f : -0.01f * float(i % 7);
    return f;
}

// Overwrites four bytes in the host's byte order and never grows the vector, so offset + 4 must
// not exceed its size.
void Put(std::vector<uint8_t>& b, size_t offset, uint32_t v)
{
    std::memcpy(&b[offset], &v, 4);
}

bool Write(const std::string& folder, const std::string& name, const std::vector<uint8_t>& bytes)
{
    // The folder must exist already, as the stream does not create it; a failed open carries
    // through to the return value.
    std::ofstream out(folder + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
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
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    const std::vector<uint8_t> typical = bonkel::Encode(Typical());

    files.emplace_back("valid-typical", typical);
    files.emplace_back("valid-header-only", bonkel::Encode(bonkel::BonkelFile{}));
    bonkel::BonkelFile f = Typical();
    f.poles.push_back({0.3f, 0.0f});
    files.emplace_back("valid-odd-pole", bonkel::Encode(f));
    f = Typical();
    f.poles.clear();
    files.emplace_back("valid-residues-without-poles", bonkel::Encode(f));
    f = bonkel::BonkelFile{};
    // 127 is the largest count an int8_t holds, the type in which MediaFuzz.cpp compares the
    // maximum mode count.
    f.modes.assign(127, bonkel::Mode{200.0f, 0.0f, {{0, 1.0f}}});
    files.emplace_back("valid-127-modes", bonkel::Encode(f));
    f = bonkel::BonkelFile{};
    // Fills the 100 breakpoint slots of one mode exactly, all at the same time value.
    f.modes.assign(1, bonkel::Mode{300.0f, 1.0f, std::vector<bonkel::Breakpoint>(100, {5, 0.5f})});
    files.emplace_back("valid-100-breakpoints", bonkel::Encode(f));
    std::vector<uint8_t> b = typical;
    for (size_t offset : {12, 36, 40, 44})
        Put(b, offset, 0xA5A5A5A5u);
    b.resize(b.size() + 13, 0x5A);
    files.emplace_back("valid-noise-in-ignored-bytes", b);

    // One byte short of the 48-byte header.
    files.emplace_back("cut-header", std::vector<uint8_t>(typical.begin(), typical.begin() + 47));
    files.emplace_back("cut-residues", std::vector<uint8_t>(typical.begin(), typical.begin() + 100));
    files.emplace_back("cut-breakpoints", std::vector<uint8_t>(typical.begin(), typical.end() - 1));
    b = typical;
    // One more than the 127 modes of the valid file above.
    Put(b, 32, 128);
    files.emplace_back("oversized-mode-count", b);
    b = typical;
    Put(b, 24, 0xFFFFFFFFu);
    files.emplace_back("oversized-sample-count", b);
    b = std::vector<uint8_t>(48, 0);
    // At eight bytes a pole, 0x20000000 poles take 2^32 bytes, which is 0 in 32-bit arithmetic; a
    // size check done that way would accept this bare header.
    Put(b, 20, 0x20000000u);
    files.emplace_back("wrapping-pole-count", b);
    b = typical;
    Put(b, 16, 3);
    files.emplace_back("short-residues", b);
    b = typical;
    // A record is a 12-byte head and eight bytes a breakpoint, so 12 + 3 * 8 = 36. The count is
    // the byte at offset 8 of the head, and 101 is one above the limit.
    b[typical.size() - 36 + 8] = 101;  // the last record (3 breakpoints) is 36 bytes
    files.emplace_back("too-many-breakpoints", b);

    // Stops at the first file that cannot be written; those before it stay in the folder.
    for (const auto& file : files)
    {
        if (!Write(folder, file.first, file.second))
        {
            std::fprintf(stderr, "cannot write %s/%s\n", folder.c_str(), file.first.c_str());
            return 1;
        }
    }
    std::printf("wrote %zu files to %s\n", files.size(), folder.c_str());
    return 0;
}
