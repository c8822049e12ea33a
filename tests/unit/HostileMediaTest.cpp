// Analysis files that broke the output once: huge envelopes, tiny samples; what reaches the host stays finite and normal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Exciter.h"
#include "NarrowbandMode.h"
#include "PluginHarness.h"

namespace
{
using testfiles::Resonant;

struct HostileFixture : ::testing::Test
{
    void SetUp() override { TearDownSelectionMemory(); }
    void TearDown() override { TearDownSelectionMemory(); }
};

std::vector<uint8_t> ReadHostile(const std::string& name)
{
    std::ifstream in(std::string(QOBONKEL_HOSTILE_DIR) + "/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the host received: counts of bad samples and the loudest one.
struct OutputCheck
{
    size_t frames = 0;
    size_t nonFinite = 0;
    size_t subnormal = 0;
    float peak = 0.0f;
};

OutputCheck Inspect(const std::vector<float>& out)
{
    OutputCheck c;
    c.frames = out.size();
    for (float s : out)
    {
        if (!std::isfinite(s))
            ++c.nonFinite;
        else if (std::fpclassify(s) == FP_SUBNORMAL)
            ++c.subnormal;
        else
            c.peak = std::max(c.peak, std::fabs(s));
    }
    return c;
}
}  // namespace

TEST_F(HostileFixture, RecordedHostileFilesPlayFiniteAndNormal)
{
    // Both files are well formed and must play: the envelope file rises to
    // 1e30 over four seconds (its output is loud but finite), the other one
    // carries a tiny first sample among ordinary ones. Unmodulated and
    // modulated paths, at 0 and at the highest output level.
    struct Case
    {
        const char* file;
        float coarseness;
        float outputLevel;
        float minimumPeak;  // the sound must be there, not replaced by silence
    };
    const Case cases[] = {
        {"envelope-overflow.bonk", 0.0f, 0.0f, 1e20f},
        {"envelope-overflow.bonk", 1.0f, 24.0f, 1e20f},
        {"subnormal-sample.bonk", 0.0f, 0.0f, 1e-3f},
        {"subnormal-sample.bonk", 1.0f, 24.0f, 1e-3f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.file) + " coarseness " + std::to_string(c.coarseness) + " level " +
                     std::to_string(c.outputLevel));
        const std::vector<uint8_t> bytes = ReadHostile(c.file);
        ASSERT_FALSE(bytes.empty());
        VoiceHarness h;
        ParameterBlock block;
        block.coarseness = c.coarseness;
        block.outputLevel = c.outputLevel;
        ASSERT_TRUE(h.MakeParams(block));
        h.context.SetMedia(0, bytes);
        ASSERT_EQ(h.Start(), QO_Success);
        const OutputCheck out = Inspect(h.RenderAll(256));
        EXPECT_GT(out.frames, 1000u);
        EXPECT_EQ(out.nonFinite, 0u);
        EXPECT_EQ(out.subnormal, 0u);
        EXPECT_GT(out.peak, c.minimumPeak);
        h.End();
        TearDownSelectionMemory();
    }
}

TEST_F(HostileFixture, ProductsBelowTheNormalRangeReachTheHostAsZero)
{
    // Excitation straight through the direct path: samples whose product
    // with the direct gain falls below the smallest normal float arrive as
    // 0; a sample of 1 arrives as the direct gain.
    struct Case
    {
        float sample;
        float directGain;
        bool staysAudible;  // the product is a normal float
    };
    const Case cases[] = {
        {2.34e-38f, 0.25f, false},
        {1e-30f, 1e-9f, false},
        {-3e-38f, 0.1f, false},
        {1e-30f, 1e-3f, true},
        {1e-36f, 1.0f, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.sample) + " x " + std::to_string(c.directGain));
        VoiceHarness h;
        ASSERT_TRUE(h.MakeParams(ParameterBlock{}));
        bonkel::BonkelFile f = testfiles::Exciter(512, 0.0f, c.directGain);
        for (size_t i = 0; i < 256; ++i)
            f.excitation[i] = c.sample;
        f.excitation[300] = 1.0f;
        h.SetFile(0, f);
        ASSERT_EQ(h.Start(), QO_Success);
        std::vector<float> out = h.RenderAll(128);
        ASSERT_GT(out.size(), 320u);
        const OutputCheck check = Inspect(out);
        EXPECT_EQ(check.subnormal, 0u);
        EXPECT_EQ(check.nonFinite, 0u);
        // The ordinary sample still plays.
        EXPECT_GT(std::fabs(out[300]), 0.1f * c.directGain);
        size_t audible = 0;
        for (size_t i = 0; i < 250; ++i)
            audible += std::fabs(out[i]) >= FLT_MIN ? 1 : 0;
        if (c.staysAudible)
            EXPECT_GT(audible, 200u);
        else
            EXPECT_EQ(audible, 0u);
        h.End();
        TearDownSelectionMemory();
    }
}

TEST(HostileEnvelope, ValuesStayBetweenTheCornerGainsAtAnyDistance)
{
    // Segments as long as the time field allows, with the largest gains a
    // mode plays: every lookup lies between the segment's two gains and
    // moves steadily from one to the other.
    struct Corner
    {
        uint32_t time;
        float gain;
    };
    struct Case
    {
        const char* what;
        std::vector<Corner> corners;
        uint32_t endTime;
        uint32_t from, to;  // positions sampled
        float low, high;    // the segment's gains, in the order it passes them
    };
    const Case cases[] = {
        {"rise from silence", {{3999999000u, 1e30f}}, 4000000000u, 0u, 3999999000u, 0.0f, 1e30f},
        {"fall to the end", {{1000u, 1e30f}}, 4294967295u, 1000u, 4294967000u, 1e30f, 0.0f},
        {"between opposite corners", {{10u, -1e30f}, {4294960000u, 1e30f}}, 4294967295u, 10u, 4294960000u, -1e30f,
         1e30f},
        {"a small gain far out", {{2000000000u, 0.5f}}, 4000000000u, 0u, 2000000000u, 0.0f, 0.5f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto mode = std::make_unique<NarrowbandMode>();
        mode->Load(48000, 440.0f, 0.0f, 0.0f);
        std::vector<uint8_t> packed(8 * c.corners.size());
        for (size_t j = 0; j < c.corners.size(); ++j)
        {
            std::memcpy(&packed[8 * j], &c.corners[j].time, 4);
            std::memcpy(&packed[8 * j + 4], &c.corners[j].gain, 4);
        }
        mode->SetBreakpoints(uint8_t(c.corners.size()), c.endTime, packed.data());
        ASSERT_EQ(mode->silent, 0);
        const float lo = std::min(c.low, c.high);
        const float hi = std::max(c.low, c.high);
        float previous = c.low;
        constexpr int kSteps = 64;
        for (int k = 0; k <= kSteps; ++k)
        {
            const double at = double(c.from) + (double(c.to) - double(c.from)) * k / kSteps;
            const float value = mode->EnvelopeAt(float(at));
            ASSERT_TRUE(std::isfinite(value)) << "at " << at;
            EXPECT_GE(value, lo) << "at " << at;
            EXPECT_LE(value, hi) << "at " << at;
            // Monotone along the segment, and near the straight line (the
            // position itself is a float: a relative error of 1e-6).
            if (c.high > c.low)
                EXPECT_GE(value, previous) << "at " << at;
            else
                EXPECT_LE(value, previous) << "at " << at;
            const double line = double(c.low) + (double(c.high) - double(c.low)) * k / kSteps;
            EXPECT_NEAR(value, line, 1e-5 * (double(hi) - double(lo))) << "at " << at;
            previous = value;
        }
    }
}

TEST_F(HostileFixture, BanksThatCouldOverflowOnALongLoudExcitationAreRefused)
{
    // A resonance next to the unit circle with residues of 5e11: each
    // coefficient stays within what a section accepts, but the bank's gain
    // bound (about 2e26) times a loud excitation at its frequency, over a long
    // enough excitation and enough such sections, runs out of the float
    // range. The same resonance with ordinary residues, and an ordinary bank,
    // play.
    struct Case
    {
        const char* what;
        float residue;
        float radius;
        bool plays;
    };
    const Case cases[] = {
        {"a resonance next to the circle with residues of 5e11", 5e11f, 0.9999999f, false},
        {"the same resonance with ordinary residues", 0.01f, 0.9999999f, true},
        {"an ordinary resonance with residues of 1e6", 1e6f, 0.999f, true},
        {"an ordinary resonance with ordinary residues", 0.01f, 0.999f, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        VoiceHarness h;
        ASSERT_TRUE(h.MakeParams(ParameterBlock{}));
        bonkel::BonkelFile f = Resonant(512, 0, 2000);
        const std::complex<float> pole = std::polar(c.radius, 0.01f);
        f.poles = {pole, std::conj(pole)};
        f.residues = {{c.residue, 0.0f}, {c.residue, 0.0f}};
        h.SetFile(0, f);
        const QoResult init = h.Start();
        EXPECT_EQ(init, c.plays ? QO_Success : QO_Fail);
        if (init == QO_Success)
        {
            std::vector<float> out;
            for (int i = 0; i < 8; ++i)
                h.Execute(256, &out);
            const OutputCheck check = Inspect(out);
            EXPECT_EQ(check.nonFinite, 0u);
            EXPECT_GT(check.peak, 1e-4f);
        }
        h.End();
        TearDownSelectionMemory();
    }
}

// Files whose excitation, resampled at the lowest pitch, would last for
// hours: 16,000 samples at 1 Hz, and a 30 Hz file joining a sound with a
// 10 s excitation at 48 kHz (which sized the resampled buffer by the lowest
// rate, gigabytes). What a voice holds beyond its raw copy stays within the
// window and the modes, whatever the file says, and the voice plays.
TEST_F(HostileFixture, VoiceMemoryIsBoundedWhateverTheFileClaims)
{
    struct Case
    {
        const char* what;
        std::vector<std::vector<uint8_t>> files;
    };
    const std::vector<uint8_t> longFile = bonkel::Encode(Resonant(480000, 4, 480000));
    const Case cases[] = {
        {"16000 samples at 1 Hz", {ReadHostile("lowrate-64k.bonk")}},
        {"a 30 Hz file beside a 10 s excitation", {longFile, ReadHostile("tiny-30hz.bonk")}},
        {"the 10 s excitation alone", {longFile}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        VoiceHarness h;
        ParameterBlock block;
        block.fileCount = int32_t(c.files.size());
        ASSERT_TRUE(h.MakeParams(block));
        for (size_t i = 0; i < c.files.size(); ++i)
        {
            ASSERT_FALSE(c.files[i].empty());
            h.context.SetMedia(int32_t(i), c.files[i]);
        }
        ASSERT_EQ(h.Start(), QO_Success);
        // The voice's live blocks after Init, but for the raw copy of the
        // excitation (the file's own size) and the parameter object's.
        std::map<const void*, QoRecordingAllocator::Request> live;
        for (const QoRecordingAllocator::Request& r : h.heap.Log())
        {
            if (r.kind == QoRecordingAllocator::Kind::Free || r.kind == QoRecordingAllocator::Kind::Reallocate)
                live.erase(r.block);
            if (r.kind != QoRecordingAllocator::Kind::Free && r.result != nullptr)
                live[r.result] = r;
        }
        size_t held = 0, window = 0;
        for (const auto& [address, r] : live)
        {
            const bool voice = r.sourceName == "QoBonkel" || r.sourceName == "WidebandSynthesis" ||
                               r.sourceName == "NarrowbandSynthesis";
            if (voice && !(r.sourceName == "QoBonkel" && r.line == kExciterRawTag))
                held += r.size;
            if (r.sourceName == "QoBonkel" && r.line == kExciterResampledTag)
                window += r.size;
        }
        EXPECT_LE(window, kExciterWindowFloats * sizeof(float));
        EXPECT_LE(held, 128u * 1024u);
        std::vector<float> out;
        for (int i = 0; i < 32; ++i)
            h.Execute(4096, &out);
        const OutputCheck check = Inspect(out);
        EXPECT_EQ(check.nonFinite, 0u);
        EXPECT_EQ(check.subnormal, 0u);
        EXPECT_GT(check.peak, 0.0f);
        h.End();
        TearDownSelectionMemory();
    }
}
