// Analysis-file model: encode/decode round trip, offsets, malformed files.
#include <gtest/gtest.h>

#include <cstring>

#include "BonkelFile.h"
#include "SampleAnalysisFile.h"

// These tests check the analysis-file codec by encoding the shared sample file, looking at chosen
// bytes of the result, and decoding it again. The first compares the decoded fields with the
// originals. The second damages a good encoding, by cutting it short or overwriting one count, and
// expects `Decode` to refuse it with an error that names the reason.
TEST(BonkelFile, RoundTripAndBlockOffsets)
{
    const bonkel::BonkelFile f = SampleAnalysisFile();
    const std::vector<uint8_t> bytes = bonkel::Encode(f);
    // Poles at 48, residues at 80, samples at 112, modes at 4112.
    ASSERT_EQ(bytes.size(), 4112u + 12u + 36u);
    // The float is copied out with `memcpy` because the byte buffer gives no float object to point
    // at.
    float x;
    std::memcpy(&x, &bytes[112], 4);
    EXPECT_EQ(x, -0.5f);  // the ramp's first sample
    std::memcpy(&x, &bytes[112 + 4 * 999], 4);
    EXPECT_EQ(x, 999 * 0.001f - 0.5f);  // its last, just before the modes
    // A mode record is 12 bytes with its breakpoint count at byte 8, and the first mode has no
    // breakpoints, so the second record starts at 4112 + 12.
    EXPECT_EQ(bytes[4112 + 12 + 8], 3);  // second mode's breakpoint count

    bonkel::BonkelFile back;
    std::string error;
    ASSERT_TRUE(bonkel::Decode(bytes.data(), bytes.size(), back, error)) << error;
    EXPECT_EQ(back.sampleRate, f.sampleRate);
    EXPECT_EQ(back.endTime, f.endTime);
    EXPECT_EQ(back.poles, f.poles);
    EXPECT_EQ(back.residues, f.residues);
    EXPECT_EQ(back.excitation, f.excitation);
    ASSERT_EQ(back.modes.size(), 2u);
    EXPECT_EQ(back.modes[1].breakpoints.size(), 3u);
    EXPECT_EQ(back.modes[1].breakpoints[2].time, 1000u);
    EXPECT_EQ(back.modes[1].breakpoints[2].gain, 0.1f);
}

TEST(BonkelFile, MalformedFilesAreReportedWithOffset)
{
    const std::vector<uint8_t> good = bonkel::Encode(SampleAnalysisFile());
    std::string error;
    bonkel::BonkelFile out;
    // Every cut short of the full size fails.
    for (size_t cut : {size_t(0), size_t(47), size_t(48), size_t(79), size_t(111), size_t(4111), size_t(4123),
                       good.size() - 1})
    {
        EXPECT_FALSE(bonkel::Decode(good.data(), cut, out, error)) << cut;
        EXPECT_NE(error.find("at byte"), std::string::npos) << error;
    }
    // Works on a fresh copy, so each case carries a single changed word.
    auto with = [&](size_t offset, uint32_t value) {
        std::vector<uint8_t> b = good;
        std::memcpy(&b[offset], &value, 4);
        return b;
    };
    // The words at 16, 20, 24 and 32 count residues, poles, samples and modes. Three residues are
    // "below" what the sample's four poles need.
    const struct
    {
        size_t offset;
        uint32_t value;
        const char* says;
    } cases[] = {
        {32, 128, "exceeds 127"},
        {32, 0xFFFFFFFFu, "exceeds 127"},
        {20, 0x1FFFFFFFu, "residueCount"},
        {16, 0xFFFFFFFFu, "past the end"},
        {24, 0xFFFFFFFFu, "past the end"},
        {16, 3, "below"},
    };
    for (const auto& c : cases)
    {
        const auto b = with(c.offset, c.value);
        EXPECT_FALSE(bonkel::Decode(b.data(), b.size(), out, error)) << c.offset;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    std::vector<uint8_t> tooMany = good;
    // One breakpoint over the limit of 100.
    tooMany[4112 + 12 + 8] = 101;
    EXPECT_FALSE(bonkel::Decode(tooMany.data(), tooMany.size(), out, error));
    EXPECT_NE(error.find("more than 100"), std::string::npos) << error;
}
