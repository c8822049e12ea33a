// Analysis-file view: block offsets, mode walk, alignment, refused blocks, sizing rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "BonkelFile.h"
#include "BonkelMedia.h"
#include "QoHostGlobalContext.h"
#include "QoHostSourceContext.h"
#include "SampleAnalysisFile.h"

namespace
{
// These tests check the view that reads an analysis file in place, from block offsets and the walk
// over mode records to refused blocks and the scan that sizes buffers. Blocks come from the
// host-side `Encode`, sometimes with bytes patched afterwards, and go either straight to `Parse`
// or through a host context to `FetchMedia` and `ScanMediaSizes`. `Extract` turns a view back into
// the host-side model so that `ExpectSame` can compare it with the original. Messages and media
// requests gather in the host context, so tests clear the messages before counting a new step.
bonkel::BonkelFile Shaped(uint32_t samples, uint32_t modes, float rate = 48000.0f)
{
    bonkel::BonkelFile f;
    f.sampleRate = rate;
    f.excitation.assign(samples, 0.0f);
    f.modes.assign(modes, bonkel::Mode{100.0f, 0.0f, {}});
    return f;
}

// Overwrites four bytes in the machine's own byte order. The caller must leave at least four bytes
// after `offset`, since nothing here checks it.
void PutU32(std::vector<uint8_t>& b, size_t offset, uint32_t v)
{
    std::memcpy(&b[offset], &v, 4);
}

// Everything a loader takes from a view, decoded into the host-side model.
bonkel::BonkelFile Extract(const BonkelMedia& m)
{
    bonkel::BonkelFile f;
    f.sampleRate = m.Header().sampleRate;
    f.onsetTime = m.Header().onsetTime;
    f.directGain = m.Header().directGain;
    f.endTime = m.Header().endTime;
    // Two floats for each pole, real part then imaginary part.
    std::vector<float> pairs(2 * size_t(m.Header().poleCount));
    // The copy returns how many entries it wrote, which must match the count in the header.
    EXPECT_EQ(m.CopyPoles(pairs.data(), m.Header().poleCount), m.Header().poleCount);
    for (size_t i = 0; i < m.Header().poleCount; ++i)
        f.poles.emplace_back(pairs[2 * i], pairs[2 * i + 1]);
    pairs.assign(2 * size_t(m.Header().residueCount), 0.0f);
    EXPECT_EQ(m.CopyResidues(pairs.data(), m.Header().residueCount), m.Header().residueCount);
    for (size_t i = 0; i < m.Header().residueCount; ++i)
        f.residues.emplace_back(pairs[2 * i], pairs[2 * i + 1]);
    f.excitation.assign(m.Header().exciterSampleCount, 0.0f);
    EXPECT_EQ(m.CopySamples(f.excitation.data(), m.Header().exciterSampleCount), m.Header().exciterSampleCount);
    ModeRecordView view;
    // `view` is both result and cursor: `NextMode` finds the following record from the one it is
    // given. With no modes `FirstMode` returns false and the loop body does not run.
    for (bool more = m.FirstMode(view); more; more = m.NextMode(view))
    {
        bonkel::Mode mode{view.baseFrequency, view.initialPhase, {}};
        for (uint32_t i = 0; i < view.breakpointCount; ++i)
        {
            bonkel::Breakpoint b;
            BonkelMedia::ReadBreakpoint(view, i, b.time, b.gain);
            mode.breakpoints.push_back(b);
        }
        f.modes.push_back(mode);
    }
    return f;
}

// Values are compared for exact equality, so a NaN in either model would fail. The size checks are
// `ASSERT`s because the loops index both sides; they leave just this helper, and the calling test
// goes on.
void ExpectSame(const bonkel::BonkelFile& a, const bonkel::BonkelFile& b)
{
    EXPECT_EQ(a.sampleRate, b.sampleRate);
    EXPECT_EQ(a.onsetTime, b.onsetTime);
    EXPECT_EQ(a.directGain, b.directGain);
    EXPECT_EQ(a.endTime, b.endTime);
    EXPECT_EQ(a.poles, b.poles);
    EXPECT_EQ(a.residues, b.residues);
    EXPECT_EQ(a.excitation, b.excitation);
    ASSERT_EQ(a.modes.size(), b.modes.size());
    for (size_t j = 0; j < a.modes.size(); ++j)
    {
        EXPECT_EQ(a.modes[j].baseFrequency, b.modes[j].baseFrequency) << j;
        EXPECT_EQ(a.modes[j].initialPhase, b.modes[j].initialPhase) << j;
        ASSERT_EQ(a.modes[j].breakpoints.size(), b.modes[j].breakpoints.size()) << j;
        for (size_t i = 0; i < a.modes[j].breakpoints.size(); ++i)
        {
            EXPECT_EQ(a.modes[j].breakpoints[i].time, b.modes[j].breakpoints[i].time);
            EXPECT_EQ(a.modes[j].breakpoints[i].gain, b.modes[j].breakpoints[i].gain);
        }
    }
}

const char* const kMissing3 = "Plugin media at index 3 not available";
}  // namespace

TEST(BonkelMedia, BlockOffsetsFollowTheCounts)
{
    // Each start follows from the one before: residues at 48 + 8 * poles, samples 8 bytes per
    // residue later, modes 4 bytes per sample later. For 5, 4 and 3 that gives 48 + 40 = 88, 88 +
    // 32 = 120 and 120 + 12 = 132.
    const struct
    {
        uint32_t poles, residues, samples;
        size_t residueAt, sampleAt, modeAt;
    } cases[] = {
        {4, 4, 1000, 80, 112, 4112},
        {0, 0, 0, 48, 48, 48},
        {5, 4, 3, 88, 120, 132},  // an odd last pole still takes its 8 bytes
        {0, 7, 1, 48, 104, 108},  // residues without poles are kept as delivered
        {2, 0, 16, 64, 64, 128},
    };
    for (const auto& c : cases)
    {
        bonkel::BonkelFile f;
        f.poles.assign(c.poles, {0.5f, 0.25f});
        f.residues.assign(c.residues, {0.125f, 0.0f});
        f.excitation.assign(c.samples, 1.0f);
        // A single mode with one breakpoint, so that a wrong mode offset would also show when the
        // records are read.
        f.modes = {{220.0f, 0.0f, {{5, 1.0f}}}};
        const std::vector<uint8_t> bytes = bonkel::Encode(f);
        BonkelMedia m;
        ASSERT_TRUE(BonkelMedia::Parse(bytes.data(), uint32_t(bytes.size()), m)) << c.poles;
        EXPECT_EQ(size_t(m.Poles() - m.Data()), 48u);
        EXPECT_EQ(size_t(m.Residues() - m.Data()), c.residueAt);
        EXPECT_EQ(size_t(m.Samples() - m.Data()), c.sampleAt);
        EXPECT_EQ(size_t(m.ModeRecords() - m.Data()), c.modeAt);
        EXPECT_EQ(m.Header().poleCount, c.poles);
        EXPECT_EQ(m.Header().residueCount, c.residues);
        ExpectSame(Extract(m), f);
    }
}

TEST(BonkelMedia, ModeWalkStepsOverEachRecordsBreakpoints)
{
    const std::vector<uint8_t> bytes = bonkel::Encode(SampleAnalysisFile());
    BonkelMedia m;
    ASSERT_TRUE(BonkelMedia::Parse(bytes.data(), uint32_t(bytes.size()), m));
    EXPECT_EQ(m.Header().modeCount, 2u);

    ModeRecordView v;
    ASSERT_TRUE(m.FirstMode(v));
    EXPECT_EQ(v.baseFrequency, 440.0f);
    EXPECT_EQ(v.breakpointCount, 0);
    // With no breakpoints of its own, the first record's breakpoint position is already the start
    // of the second record, 4124.
    EXPECT_EQ(size_t(v.breakpoints - m.Data()), 4112u + 12u);  // a 12-byte record
    ASSERT_TRUE(m.NextMode(v));
    EXPECT_EQ(v.baseFrequency, 880.0f);
    EXPECT_EQ(v.initialPhase, -1.0f);
    EXPECT_EQ(v.breakpointCount, 3);
    EXPECT_EQ(size_t(v.breakpoints - m.Data()), 4124u + 12u);
    uint32_t time = 0;
    float gain = 0.0f;
    // Index 2 is the third and last breakpoint of the 880 Hz mode.
    BonkelMedia::ReadBreakpoint(v, 2, time, gain);
    EXPECT_EQ(time, 1000u);
    EXPECT_EQ(gain, 0.1f);
    // Three breakpoints of 8 bytes follow the 12-byte head, so the record runs from 4124 to 4160,
    // the size of the block.
    EXPECT_EQ(size_t(v.breakpoints + 24 - m.Data()), bytes.size());  // a 36-byte record ends the block
    EXPECT_FALSE(m.NextMode(v));

    // No modes: no walk at all, also when bytes follow the last block.
    bonkel::BonkelFile none = SampleAnalysisFile();
    none.modes.clear();
    std::vector<uint8_t> trailing = bonkel::Encode(none);
    // Forty bytes that could be read as mode records. The walk must go by the header's mode count,
    // which is 0, and not by the space left.
    trailing.resize(trailing.size() + 40, 0x11);
    ASSERT_TRUE(BonkelMedia::Parse(trailing.data(), uint32_t(trailing.size()), m));
    EXPECT_FALSE(m.FirstMode(v));
}

TEST(BonkelMedia, CopiesStopAtTheBlockCount)
{
    const std::vector<uint8_t> bytes = bonkel::Encode(SampleAnalysisFile());
    BonkelMedia m;
    ASSERT_TRUE(BonkelMedia::Parse(bytes.data(), uint32_t(bytes.size()), m));
    // The -7 marks untouched slots, a value that none of the copied blocks contains.
    std::vector<float> dst(4000, -7.0f);
    // Asks for 100 but the block has 4 poles, so 8 floats are written: `dst[7]` is the last
    // imaginary part and `dst[8]` keeps its mark.
    EXPECT_EQ(m.CopyPoles(dst.data(), 100), 4u);
    EXPECT_EQ(dst[7], -0.1f);
    EXPECT_EQ(dst[8], -7.0f);
    // Here the request is the smaller number. One residue fills `dst[0]` and `dst[1]`, and the
    // poles copied before remain from `dst[2]` on.
    EXPECT_EQ(m.CopyResidues(dst.data(), 1), 1u);
    EXPECT_EQ(dst[0], 0.25f);
    EXPECT_EQ(dst[2], 0.5f);  // the second pole, untouched
    EXPECT_EQ(m.CopySamples(dst.data(), 4000), 1000u);
    EXPECT_EQ(dst[999], 999 * 0.001f - 0.5f);
    EXPECT_EQ(dst[1000], -7.0f);
}

TEST(BonkelMedia, IgnoredWordsAndPaddingDoNotMatter)
{
    const bonkel::BonkelFile f = SampleAnalysisFile();
    std::vector<uint8_t> bytes = bonkel::Encode(f);
    // These header words carry nothing the view reports, so filling them must leave the decoded
    // model unchanged.
    for (size_t offset : {12, 36, 40, 44})
        PutU32(bytes, offset, 0xA5A5A5A5u);
    for (size_t record : {4112, 4124})
        for (size_t k = 9; k < 12; ++k)
            bytes[record + k] = 0xFF;
    BonkelMedia m;
    ASSERT_TRUE(BonkelMedia::Parse(bytes.data(), uint32_t(bytes.size()), m));
    ExpectSame(Extract(m), f);
}

TEST(BonkelMedia, ReadsABlockAtAnOddAddress)
{
    const bonkel::BonkelFile f = SampleAnalysisFile();
    const std::vector<uint8_t> bytes = bonkel::Encode(f);
    // One spare byte in front moves the block off its alignment, so the floats and counts in it no
    // longer sit on 4-byte boundaries and must be read bytewise.
    std::vector<uint8_t> shifted(bytes.size() + 1);
    std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());
    BonkelMedia m;
    ASSERT_TRUE(BonkelMedia::Parse(shifted.data() + 1, uint32_t(bytes.size()), m));
    EXPECT_EQ(m.Header().sampleRate, 44100.0f);
    ExpectSame(Extract(m), f);
}

// Every refused block gives the missing-media message and nothing else, and
// the host-side decoder refuses exactly the same blocks. The blocks sit in
// vectors of their exact size, so a read past the end shows under ASan.
TEST(BonkelMedia, MalformedBlocksAreTreatedAsMissingMedia)
{
    // The intact block is 4160 bytes long; most of the bad ones below are made from copies of it.
    const std::vector<uint8_t> good = bonkel::Encode(SampleAnalysisFile());
    std::vector<std::vector<uint8_t>> bad;
    // One byte short of each block boundary: header, poles, residues,
    // samples, first record, second record's head, second record's breakpoints.
    for (size_t end : {48, 80, 112, 4112, 4124, 4136, 4160})
        bad.emplace_back(good.begin(), good.begin() + long(end - 1));
    bad.emplace_back();  // empty block
    // Offsets 16, 20, 24 and 32 hold the counts of residues, poles, samples and modes.
    const struct
    {
        size_t offset;
        uint32_t value;
    } counts[] = {
        {32, 128},           {32, 0xFFFFFFFFu},  // too many modes
        {20, 0x1FFFFFFFu},                       // the residue rule with a huge pole count
        {16, 0xFFFFFFFFu},   {20, 0xFFFFFFFFu}, {24, 0xFFFFFFFFu},  // counts far beyond the block
    };
    for (const auto& c : counts)
    {
        // The copy is made first and patched in place, so each block differs from the good one in
        // one count.
        bad.push_back(good);
        PutU32(bad.back(), c.offset, c.value);
    }
    // Header-only blocks whose block sizes wrap to 0 in 32-bit arithmetic:
    // 8 * 2^29 poles, 8 * 2^29 residues, 8 * (2^28 + 2^28), 4 * 2^30 samples.
    const struct
    {
        // The residue counts are 0 or equal to the pole counts where there are poles, so the
        // residue rule does not reject these blocks; the size check has to, and it must work in
        // more than 32 bits.
        uint32_t residues, poles, samples;
    } wrapping[] = {{0, 0x20000000u, 0}, {0x20000000u, 0, 0}, {0x10000000u, 0x10000000u, 0}, {0, 0, 0x40000000u}};
    for (const auto& w : wrapping)
    {
        // 48 zero bytes make a bare header with all counts at 0 before the patches.
        bad.emplace_back(48, 0);
        PutU32(bad.back(), 16, w.residues);
        PutU32(bad.back(), 20, w.poles);
        PutU32(bad.back(), 24, w.samples);
    }
    bad.push_back(good);
    bad.back()[4124 + 8] = 101;  // more than 100 breakpoints
    // A consistent block with three residues for two sections.
    bonkel::BonkelFile shortResidues = SampleAnalysisFile();
    // Encoded after the change, so the header count and the block size agree. Four poles form two
    // sections that need four residues, and three are refused for that reason alone.
    shortResidues.residues.resize(3);
    bad.push_back(bonkel::Encode(shortResidues));

    // Declared before the context, which holds a pointer to it, so that it is destroyed after it.
    QoHostGlobalContext process;
    QoHostSourceContext context(&process);
    for (size_t i = 0; i < bad.size(); ++i)
    {
        const std::vector<uint8_t>& b = bad[i];
        bonkel::BonkelFile decoded;
        std::string error;
        EXPECT_FALSE(bonkel::Decode(b.data(), b.size(), decoded, error)) << i;

        context.SetMedia(3, b);
        // Without this the messages of earlier blocks would add up and the count of one below
        // would fail from the second block on.
        context.ClearMessages();
        BonkelMedia m;
        EXPECT_FALSE(FetchMedia(&context, 3, m)) << i;
        // A refused block leaves a header with zero counts, so code that loops over the view does
        // nothing.
        EXPECT_EQ(m.Header().poleCount + m.Header().residueCount + m.Header().exciterSampleCount + m.Header().modeCount, 0u) << i;
        ModeRecordView v;
        EXPECT_FALSE(m.FirstMode(v)) << i;
        // An `ASSERT`, since the next lines read the first message.
        ASSERT_EQ(context.Messages().size(), 1u) << i;
        EXPECT_EQ(context.Messages()[0].text, kMissing3);
        EXPECT_EQ(context.Messages()[0].level, 2);
    }

    // Limits met exactly are accepted: 127 modes, 100 breakpoints, five
    // poles with four residues, residues without poles, poles without residues.
    std::vector<bonkel::BonkelFile> edges(5, SampleAnalysisFile());
    edges[0].modes.assign(127, bonkel::Mode{1.0f, 0.0f, {}});
    edges[1].modes[0].breakpoints.assign(100, bonkel::Breakpoint{1, 0.5f});
    edges[2].poles.push_back({0.1f, 0.0f});
    edges[3].poles.clear();
    edges[4].residues.clear();
    for (const bonkel::BonkelFile& f : edges)
    {
        const std::vector<uint8_t> b = bonkel::Encode(f);
        context.SetMedia(3, b);
        context.ClearMessages();
        BonkelMedia m;
        ASSERT_TRUE(FetchMedia(&context, 3, m));
        // Acceptance has to be silent too: a valid block at a limit posts no message.
        EXPECT_TRUE(context.Messages().empty());
        ExpectSame(Extract(m), f);
    }
}

TEST(BonkelMedia, MissingMediaPostsTheMessage)
{
    QoHostGlobalContext process;
    QoHostSourceContext context(&process);
    BonkelMedia m;
    // The lowest 16-bit index: the number must come through with its sign and all its digits.
    EXPECT_FALSE(FetchMedia(&context, -32768, m));
    ASSERT_EQ(context.Messages().size(), 1u);
    EXPECT_EQ(context.Messages()[0].text, "Plugin media at index -32768 not available");
    EXPECT_EQ(context.Messages()[0].level, 2);
    // Missing media is asked for once, with no second try.
    EXPECT_EQ(context.MediaRequestCount(), 1u);
}

TEST(BonkelMedia, SizingRuleTakesTheMaximaAndReportsMissingFiles)
{
    QoHostGlobalContext process;
    QoHostSourceContext context(&process);
    // Index 1 is left out on purpose. The largest file in range sits at index 2, in the middle, so
    // taking the first or last file's counts would not pass.
    context.SetMedia(0, bonkel::Encode(Shaped(500, 10)));
    context.SetMedia(2, bonkel::Encode(Shaped(2000, 40)));
    context.SetMedia(3, bonkel::Encode(Shaped(1500, 25)));
    context.SetMedia(4, bonkel::Encode(Shaped(9000, 60)));  // beyond fileCount: never asked for

    MediaSizes sizes;
    // Fills the struct with junk, so a field the scan failed to set would show up in the checks.
    std::memset(&sizes, 0x5A, sizeof sizes);
    ScanMediaSizes(&context, 4, sizes);
    EXPECT_EQ(sizes.maxExciterSamples, 2000u);
    EXPECT_EQ(sizes.maxModeCount, 40);
    EXPECT_EQ(sizes.maxPoleCount, 0u);
    EXPECT_EQ(sizes.maxResidueCount, 0u);
    EXPECT_EQ(sizes.minSampleRate, 48000.0f);
    ASSERT_EQ(context.Messages().size(), 1u);
    EXPECT_EQ(context.Messages()[0].text, "Plugin media at index 1 not available");
    // One request for each index from 0 to 3, the missing one included, and none for the file at
    // index 4.
    EXPECT_EQ(context.MediaRequestCount(), 4u);

    context.ClearMessages();
    // `sizes` still holds the maxima from the scan above, so the zeros show that a scan of no
    // files resets them.
    ScanMediaSizes(&context, 0, sizes);
    EXPECT_EQ(sizes.maxExciterSamples, 0u);
    EXPECT_EQ(sizes.maxModeCount, 0);
    EXPECT_EQ(sizes.minSampleRate, 0.0f);
    EXPECT_TRUE(context.Messages().empty());
}

TEST(BonkelMedia, SizingRuleExtendedMaxima)
{
    QoHostGlobalContext process;
    QoHostSourceContext context(&process);
    // Builds on `Shaped` with its 10 samples and adds the pole and residue counts, which `Shaped`
    // leaves at zero.
    auto withCounts = [](uint32_t poles, uint32_t residues, uint32_t modes, float rate) {
        bonkel::BonkelFile f = Shaped(10, modes, rate);
        f.poles.assign(poles, {0.5f, 0.5f});
        f.residues.assign(residues, {0.5f, 0.0f});
        return f;
    };
    // Holds the most modes but not the most poles, while index 1 holds the most poles: each
    // maximum is taken on its own and may come from a different file.
    context.SetMedia(0, bonkel::Encode(withCounts(4, 6, 127, 48000.0f)));
    context.SetMedia(1, bonkel::Encode(withCounts(8, 8, 3, std::nanf(""))));
    context.SetMedia(2, bonkel::Encode(withCounts(2, 2, 0, 22050.0f)));
    context.SetMedia(3, bonkel::Encode(withCounts(0, 0, 0, 0.0f)));
    context.SetMedia(4, bonkel::Encode(withCounts(0, 0, 0, -8000.0f)));
    // If this file counted, the pole and residue maxima would be 64 and the lowest rate 1000, so
    // the expected 8, 8 and 22050 show that it is skipped whole.
    std::vector<uint8_t> big = bonkel::Encode(withCounts(64, 64, 0, 1000.0f));
    big.pop_back();  // malformed: skipped like a missing file
    context.SetMedia(5, big);
    context.SetMedia(6, bonkel::Encode(withCounts(6, 6, 0, 44100.0f)));

    MediaSizes sizes;
    ScanMediaSizes(&context, 7, sizes);
    EXPECT_EQ(sizes.maxModeCount, 127);  // the signed byte's top value, not negative
    EXPECT_EQ(sizes.maxPoleCount, 8u);
    EXPECT_EQ(sizes.maxResidueCount, 8u);
    EXPECT_EQ(sizes.minSampleRate, 22050.0f);  // NaN, 0 and negative rates never count
    ASSERT_EQ(context.Messages().size(), 1u);
    EXPECT_EQ(context.Messages()[0].text, "Plugin media at index 5 not available");

    // Without a positive rate anywhere the lowest rate stays 0.
    QoHostSourceContext noRate(&process);
    noRate.SetMedia(0, bonkel::Encode(withCounts(0, 0, 0, std::nanf(""))));
    noRate.SetMedia(1, bonkel::Encode(withCounts(0, 0, 0, 0.0f)));
    ScanMediaSizes(&noRate, 2, sizes);
    EXPECT_EQ(sizes.minSampleRate, 0.0f);
    // A file whose rate does not count still adds to the other maxima.
    EXPECT_EQ(sizes.maxExciterSamples, 10u);
}
