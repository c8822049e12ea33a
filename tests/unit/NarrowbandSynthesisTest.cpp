// Mode bank: fade curve, strike and force weights, the end-of-envelope cut, depth ramps, the sum, allocation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "NarrowbandSynthesis.h"
#include "QoRecordingAllocator.h"

namespace
{
// Drives a bank of sine modes through the calls a voice makes: allocate, load the modes, retune,
// start a hit, render. The fixture keeps one bank on a recording heap; Build fills it, Start puts
// it at the beginning of a hit, Render runs it, and the teardown frees it and looks for blocks
// left behind. The bank adds to the caller's buffer, so many tests fill that buffer with a marker
// value first to see which samples were touched. The fields of a mode may lag behind the
// rendering, which is why tests call SettleModes before they read or copy modes that have been
// rendered.
constexpr uint32_t kRate = 48000;

// One envelope corner. The time is in units of envelope position, which moves by 1 per frame at
// step 1.
struct Corner
{
    uint32_t time;
    float gain;
};

// Packs the corners into 8-byte records, time first and gain second, and hands them to the mode.
// The end time is not one of the corners and is passed on its own.
void LoadMode(NarrowbandMode& mode, float frequency, float phase, const std::vector<Corner>& corners,
              uint32_t endTime)
{
    // The extra first byte moves the records off word alignment, so reading them through a plain
    // float or integer pointer would be an unaligned access.
    std::vector<uint8_t> bytes(8 * corners.size() + 1);
    for (size_t j = 0; j < corners.size(); ++j)
    {
        std::memcpy(&bytes[1 + 8 * j], &corners[j].time, 4);
        std::memcpy(&bytes[1 + 8 * j + 4], &corners[j].gain, 4);
    }
    mode.Load(kRate, frequency, phase, 0.0f);
    // The count is cut to 8 bits, so a test must stay below 256 corners.
    mode.SetBreakpoints(uint8_t(corners.size()), endTime, bytes.data() + 1);
}

// Amplitude of the component at `hz`, Hann-windowed.
double Amplitude(const float* x, size_t n, double hz)
{
    // Radians per sample; 600 Hz at 48000 Hz gives about 0.0785.
    const double w = 2.0 * M_PI * hz / kRate;
    double re = 0.0, im = 0.0, windowSum = 0.0;
    for (size_t i = 0; i < n; ++i)
    {
        // The window fades both ends to 0, so a tone that does not fit a whole number of periods
        // into the buffer leaks little into the frequencies of the other modes. It divides by n -
        // 1, so n must be at least 2.
        const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(n - 1));
        re += hann * x[i] * std::cos(w * double(i));
        im -= hann * x[i] * std::sin(w * double(i));
        windowSum += hann;
    }
    // A real sine of amplitude A correlates to A / 2 times the window sum, hence the factor 2.
    return 2.0 * std::hypot(re, im) / windowSum;
}

// Full weights, no fade, unit gains.
NarrowbandControls Full(float depth = 0.0f, float step = 1.0f)
{
    // The order is force shape, fade, depth, strike point, step, narrowband gain, output gain. All
    // are floats, so a field inserted in the struct would shift these values without a compile
    // error.
    return NarrowbandControls{1.0f, 0.0f, depth, 0.0f, step, 1.0f, 1.0f};
}

// Starts from the defaults, so that a test names only the four values it varies.
DerivedValues Values(float strikePoint, float forceShape, float outputGain, float coarseness)
{
    DerivedValues v = kDefaultDerivedValues;
    v.strikePoint = strikePoint;
    v.forceShape = forceShape;
    v.outputGain = outputGain;
    v.coarseness = coarseness;
    return v;
}

// A long, flat envelope: its fall to the far end is negligible here.
const std::vector<Corner> kFlat = {{0, 1.0f}};
// 16777216, so the 2048 frames of the spectrum test cover about 0.012 percent of the envelope. A
// float still holds this number exactly.
constexpr uint32_t kFarEnd = 1u << 24;

// A test that builds more than once must free the bank in between, otherwise the first block stays
// live and the teardown check fails.
struct BankFixture : ::testing::Test
{
    QoRecordingAllocator heap;
    NarrowbandSynthesis bank;

    // Gives each mode its own phase, 0.3 radians apart at most by index, and the same envelope.
    // The ASSERT leaves only this function: after a failed allocation the calling test goes on.
    void Build(const std::vector<float>& frequencies, const std::vector<Corner>& corners, uint32_t endTime)
    {
        ASSERT_EQ(bank.Allocate(&heap, int8_t(frequencies.size())), QO_Success);
        // Allocate leaves the count at 0, so it is set by hand before the modes are used.
        bank.modeCount = uint32_t(frequencies.size());
        for (size_t i = 0; i < frequencies.size(); ++i)
            LoadMode(bank.modes[i], frequencies[i], 0.3f * float(i), corners, endTime);
    }

    uint8_t Count() const { return uint8_t(bank.modeCount); }

    void Start(float strikePoint = 0.0f, float forceShape = 1.0f, float outputGain = 1.0f, float coarseness = 0.0f)
    {
        // Retune rewinds the envelopes to position 0, and StartHit then sets the gain, envelope
        // and depth from which the first buffer ramps. A warp of 0 keeps the loaded frequencies.
        bank.Retune(0.0f);
        bank.StartHit(Values(strikePoint, forceShape, outputGain, coarseness));
    }

    // Full weights, no fade, unit gains unless asked otherwise.
    void Render(float depth, uint32_t frames, float* out, float step = 1.0f)
    {
        // Full means force shape 1 and strike point 0. A test that starts a hit with other weights
        // calls the bank directly, otherwise the gains would move to full weight during the
        // buffer.
        bank.Render(Full(depth, step), frames, out);
    }

    void TearDown() override
    {
        // Comes before the counts, since the bank's own block would otherwise be counted as live.
        // Freeing a bank that holds nothing is allowed.
        bank.Free(&heap);
        EXPECT_EQ(heap.LiveBlockCount(), 0u);
        EXPECT_EQ(heap.BadFreeCount(), 0u);
    }
};

// Copies raw bytes, padding included, so that a later memcmp against the bank reports only real
// changes.
std::unique_ptr<NarrowbandMode[]> CopyModes(const NarrowbandMode* modes, size_t n)
{
    std::unique_ptr<NarrowbandMode[]> copy(new NarrowbandMode[n]);
    std::memcpy(static_cast<void*>(copy.get()), modes, n * sizeof(NarrowbandMode));
    return copy;
}

// Another bank holding copies of `n` modes as they stand (start values
// included), to render them apart from the bank they came from.
struct CopyBank
{
    // A heap of its own keeps the copy out of the fixture's block counts.
    QoRecordingAllocator heap;
    NarrowbandSynthesis bank;

    // Copies the mode records but not the lane state, so modes that were rendered must be settled
    // before they are copied. If the allocation fails, modes stays null, and the tests check for
    // that.
    CopyBank(const NarrowbandMode* modes, uint32_t n)
    {
        if (bank.Allocate(&heap, int8_t(n)) != QO_Success)
            return;
        bank.modeCount = n;
        std::memcpy(static_cast<void*>(bank.modes), modes, n * sizeof(NarrowbandMode));
    }
    ~CopyBank() { bank.Free(&heap); }
};
}  // namespace

TEST(FadeCurve, ValuesAndShape)
{
    struct Case
    {
        float t, x, expected, tolerance;
    };
    // An x of 0 or less gives 1 whatever t is, even at t = 5. For a positive x the curve is 1 at t
    // = 0 and exactly 0 from t = 1 on. In between, a larger x falls earlier: at t = 0.5 the value
    // is 0.9526 for x = 0.1 but 0.0196 for x = 1.
    const Case cases[] = {
        {0.3f, 0.0f, 1.0f, 0.0f},     {1.0f, 0.0f, 1.0f, 0.0f},    {5.0f, -0.2f, 1.0f, 0.0f},
        {1.0f, 0.1f, 0.0f, 0.0f},     {1.0f, 1.0f, 0.0f, 0.0f},    {2.0f, 0.5f, 0.0f, 0.0f},
        {0.0f, 0.1f, 1.0f, 1e-4f},    {0.0f, 0.5f, 1.0f, 1e-4f},   {0.0f, 1.0f, 1.0f, 1e-4f},
        {0.5f, 1.0f, 0.0196f, 1e-4f}, {0.5f, 0.5f, 0.3948f, 1e-4f}, {0.5f, 0.1f, 0.9526f, 1e-4f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(fadeCurve(c.t, c.x), c.expected, c.tolerance) << "t " << c.t << ", x " << c.x;

    // Near x = 0.4406 the curve is the straight line; every curve falls.
    for (float x : {0.05f, 0.1f, 0.4406f, 0.5f, 1.0f})
    {
        // Slightly above 1, because the value at t = 0 may miss 1 by a rounding error.
        float previous = 1.0001f;
        for (int i = 0; i <= 200; ++i)
        {
            const float t = float(i) / 200.0f;
            const float f = fadeCurve(t, x);
            ASSERT_LE(f, previous) << "t " << t << ", x " << x;
            // An exact comparison works here because x comes from the same float literal.
            if (x == 0.4406f)
            {
                ASSERT_NEAR(f, 1.0f - t, 0.003f) << "t " << t;
            }
            previous = f;
        }
    }
}

// Checks the weights twice: in the start gains that StartHit sets and in the target gains that a
// rendered buffer reaches.
TEST_F(BankFixture, StrikeAndForceWeights)
{
    struct Case
    {
        float strikePoint, forceShape;
        std::vector<float> weights;  // one per mode
    };
    const std::vector<float> ten(10, 1.0f);
    // Force shape times mode count tells how many modes sound, the last of them in part: 0.375 of
    // 4 modes is 1.5, so the weights are 1, 0.5, 0, 0. A mode at or above the strike point keeps
    // its full weight. Below it the weight is a triangle with period 0.4: distance 0.05 gives
    // 0.25, 0.1 gives 0.5, 0.2 would give 1, 0.25 gives 0.75 and 0.4 gives 0.
    const Case cases[] = {
        {0.1f, 1.0f, {0.5f, 1.0f, 1.0f}},  // places 0, 0.1 and 0.2
        {0.0f, 1.0f, {1.0f, 1.0f, 1.0f}},
        {0.0f, 0.05f, {0.5f, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {0.0f, 1.0f, ten},
        {0.0f, 0.375f, {1.0f, 0.5f, 0.0f, 0.0f}},
        {0.05f, 1.0f, {0.25f}},  // the triangle wave of the distance below the strike point
        {0.25f, 1.0f, {0.75f}},
        {0.4f, 1.0f, {0.0f}},
        {0.7f, 1.0f, {0.5f, 0.5f}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.weights.size() << " modes, strike " << c.strikePoint << ", force "
                                        << c.forceShape);
        // Each case has its own mode count, so the bank of the case before goes back first.
        bank.Free(&heap);
        std::vector<float> frequencies(c.weights.size(), 500.0f);
        // The envelope begins at 0.6, not 1, so that the start envelope can be told from a
        // default.
        Build(frequencies, {{0, 0.6f}, {100, 1.0f}}, 10000);
        Start(c.strikePoint, c.forceShape, 0.5f, 0.25f);
        for (size_t i = 0; i < c.weights.size(); ++i)
        {
            EXPECT_NEAR(bank.modes[i].lastGain, 0.5f * c.weights[i], 1e-6f) << "start of mode " << i;
            EXPECT_EQ(bank.modes[i].lastEnvelope, 0.6f);
            EXPECT_EQ(bank.modes[i].lastDepth, 0.25f);
        }
        // Render's targets: the same weights times the narrowband and output gains.
        std::vector<float> out(64, 0.0f);
        // The gains 4 and 0.5 make a target of 2 times the weight, while the hit started at 0.5
        // times the weight. A gain stuck at its start value would fail.
        bank.Render(NarrowbandControls{c.forceShape, 0.0f, 0.0f, c.strikePoint, 1.0f, 4.0f, 0.5f}, 64, out.data());
        // Writes the gains reached in the lanes back to lastGain, which the loop below reads.
        bank.SettleModes();
        for (size_t i = 0; i < c.weights.size(); ++i)
            EXPECT_NEAR(bank.modes[i].lastGain, 2.0f * c.weights[i], 1e-5f) << "target of mode " << i;
    }
}

// The places of the three modes are 0, 0.1 and 0.2. With the strike point at 0.1 only the first
// lies below it, at distance 0.1, which gives half amplitude.
TEST_F(BankFixture, StrikeWeightShowsInTheSpectrum)
{
    const std::vector<float> frequencies = {600.0f, 1800.0f, 3000.0f};
    Build(frequencies, kFlat, kFarEnd);
    Start(0.1f, 1.0f, 1.0f, 0.0f);
    std::vector<float> out(2048, 0.0f);
    // Uses the strike point of the hit start, so the gains hold still and the measured amplitude
    // is that of the whole buffer.
    bank.Render(NarrowbandControls{1.0f, 0.0f, 0.0f, 0.1f, 1.0f, 1.0f, 1.0f}, 2048, out.data());
    EXPECT_NEAR(Amplitude(out.data(), out.size(), 600.0), 0.5, 0.01);
    EXPECT_NEAR(Amplitude(out.data(), out.size(), 1800.0), 1.0, 0.01);
    EXPECT_NEAR(Amplitude(out.data(), out.size(), 3000.0), 1.0, 0.01);
    // Midway between two modes, where nothing may sound.
    EXPECT_LT(Amplitude(out.data(), out.size(), 1200.0), 0.01);
}

TEST_F(BankFixture, BufferIsCutWhereTheEnvelopesEnd)
{
    struct Case
    {
        float position, depth;
        uint32_t frames;  // frames that the cut leaves
    };
    // The end is at 1100. From 1000 there are 100 whole steps left; from 1099.5 the first step
    // would already pass the end, so no frame is written. Depth 0.5 takes the modulated path,
    // which must cut at the same frame.
    const Case cases[] = {{1000.0f, 0.0f, 100}, {1000.0f, 0.5f, 100}, {1099.5f, 0.0f, 0}, {1099.5f, 0.5f, 0}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "position " << c.position << ", depth " << c.depth);
        bank.Free(&heap);
        Build({440.0f, 880.0f}, {{10, 1.0f}}, 1100);
        Start();
        for (uint32_t i = 0; i < Count(); ++i)
        {
            // Moved by hand after Start and before the first render. lastEnvelope has to move
            // along, or the buffer would ramp from the envelope value at position 0.
            bank.modes[i].envelopePosition = c.position;
            bank.modes[i].lastEnvelope = bank.modes[i].EnvelopeAt(c.position);
        }
        std::vector<float> buffer(258, 5.0f);
        // One float into the buffer, so the output does not start on a vector boundary.
        float* out = buffer.data() + 1;
        Render(c.depth, 256, out);
        bool changed = false;
        // One changed sample is enough, since a sine near its zero may leave a single sample as it
        // was.
        for (uint32_t k = 0; k < c.frames; ++k)
            changed = changed || out[k] != 5.0f;
        EXPECT_EQ(changed, c.frames > 0);
        for (uint32_t k = c.frames; k < 256; ++k)
            ASSERT_EQ(out[k], 5.0f) << "sample " << k;
        bank.SettleModes();
        for (uint32_t i = 0; i < Count(); ++i)
        {
            EXPECT_EQ(bank.modes[i].finished, 1);
            // The position moves by the frames written, not by the 256 asked for: 1000 becomes
            // 1100, and 1099.5 stays.
            EXPECT_NEAR(bank.modes[i].envelopePosition, c.position + float(c.frames), 1e-3f);
        }

        // From now on the bank returns at once.
        const std::vector<float> before(buffer);
        const auto modesBefore = CopyModes(bank.modes, Count());
        Render(c.depth, 256, out);
        // Settles again, so that a change still held in the lanes would show in the comparison.
        bank.SettleModes();
        EXPECT_EQ(buffer, before);
        EXPECT_EQ(std::memcmp(static_cast<void*>(modesBefore.get()), bank.modes, Count() * sizeof(NarrowbandMode)), 0);
    }
}

TEST_F(BankFixture, ModeReloadedInPlaceStartsItsOwnOscillators)
{
    // A new file's mode in the place of the last one's: once the hit starts,
    // the render must be the new mode's, not the old mode's oscillators
    // going on from the last buffer.
    Build({1100.0f}, kFlat, kFarEnd);
    Start();
    std::vector<float> expected(64, 0.0f);
    Render(0.0f, 64, expected.data());

    bank.Free(&heap);
    Build({300.0f}, kFlat, kFarEnd);
    Start();
    std::vector<float> first(64, 0.0f);
    Render(0.0f, 64, first.data());
    bank.SettleModes();  // as a load does before it writes the modes
    // Phase 0 is also what Build gives its first mode, so this mode matches the one that made the
    // expected signal.
    LoadMode(bank.modes[0], 1100.0f, 0.0f, kFlat, kFarEnd);
    Start();
    std::vector<float> second(64, 0.0f);
    Render(0.0f, 64, second.data());
    // Both renders must differ, or the comparison below would prove nothing.
    EXPECT_NE(first, second);
    for (size_t k = 0; k < second.size(); ++k)
        ASSERT_NEAR(second[k], expected[k], 1e-6f) << "sample " << k;
}

TEST_F(BankFixture, DepthRampsBackToZeroAfterACoarseBuffer)
{
    Build({700.0f, 1300.0f}, kFlat, kFarEnd);
    std::vector<float> out(512, 0.0f);

    // Coarseness 0: the hit starts and stays on the fast path.
    Start(0.0f, 1.0f, 1.0f, 0.0f);
    Render(0.0f, 512, out.data());
    bank.SettleModes();
    for (uint32_t i = 0; i < Count(); ++i)
        EXPECT_EQ(bank.modes[i].lastDepth, 0.0f);

    Render(0.9f, 512, out.data());
    // Needed for the depth check and for the copy below, which takes the oscillators from the mode
    // fields.
    bank.SettleModes();
    for (uint32_t i = 0; i < Count(); ++i)
        EXPECT_EQ(bank.modes[i].lastDepth, 0.9f);

    // Depth 0 after a coarse buffer: one more modulated buffer ramps to 0. A
    // twin that drops the modulation at once shows the difference fading out.
    CopyBank twin(bank.modes, Count());
    ASSERT_NE(twin.bank.modes, nullptr);
    // With start and target depth both 0, the twin has no modulation left from its first sample
    // on.
    for (uint32_t i = 0; i < Count(); ++i)
        twin.bank.modes[i].lastDepth = 0.0f;
    std::vector<float> ramped(512, 0.0f), dropped(512, 0.0f);
    Render(0.0f, 512, ramped.data());
    twin.bank.Render(Full(), 512, dropped.data());
    bank.SettleModes();
    twin.bank.SettleModes();
    double early = 0.0;
    // In the first 64 of 512 frames a straight ramp down from 0.9 is still above 0.78, so the two
    // signals must be clearly apart.
    for (uint32_t k = 0; k < 64; ++k)
        early = std::max(early, std::fabs(double(ramped[k]) - dropped[k]));
    EXPECT_GT(early, 0.1);
    // On the last frame the ramp has all but reached 0, so both signals meet again.
    EXPECT_LT(std::fabs(ramped[511] - dropped[511]), 0.01f);
    for (uint32_t i = 0; i < Count(); ++i)
    {
        EXPECT_EQ(bank.modes[i].lastDepth, 0.0f);
        EXPECT_EQ(twin.bank.modes[i].lastDepth, 0.0f);
    }
}

TEST_F(BankFixture, ModesAreAddedToAnUnalignedOutput)
{
    // The bank's sum against each mode rendered alone into silence; only the
    // asked-for frames change.
    Build({300.0f, 1100.0f, 5000.0f}, kFlat, kFarEnd);
    // 16 divides into whole groups of 4, 8 or 16 samples. 45 and 3 leave a remainder in each case,
    // and 3 does not fill even one group of 4.
    for (uint32_t frames : {20u, 45u, 16u, 3u})
    {
        SCOPED_TRACE(testing::Message() << frames << " frames");
        Start();
        std::vector<std::vector<float>> alone;
        for (uint32_t i = 0; i < Count(); ++i)
        {
            // Taken before the bank renders, so the copy and the bank start from the same state.
            CopyBank one(bank.modes + i, 1);
            ASSERT_NE(one.bank.modes, nullptr);
            std::vector<float> signal(frames, 0.0f);
            one.bank.Render(Full(), frames, signal.data());
            alone.push_back(signal);
        }
        std::vector<float> buffer(80);
        for (size_t k = 0; k < buffer.size(); ++k)
            buffer[k] = 0.25f * float(k) - 3.0f;
        const std::vector<float> before(buffer);
        float* out = buffer.data() + 1;
        Render(0.0f, frames, out);
        for (uint32_t k = 0; k < frames; ++k)
        {
            float sum = 0.0f;
            for (uint32_t i = 0; i < Count(); ++i)
                sum += alone[i][k];
            // Sample k of the output is element k + 1 of the buffer. The tolerance allows for the
            // sum being rounded in another order.
            ASSERT_NEAR(out[k], before[k + 1] + sum, 1e-5f) << "sample " << k;
            ASSERT_GT(std::fabs(alone[0][k]) + std::fabs(alone[1][k]) + std::fabs(alone[2][k]), 0.0f);
        }
        for (size_t k = frames + 1; k < buffer.size(); ++k)
            ASSERT_EQ(buffer[k], before[k]) << "beyond the frames, " << k;
        ASSERT_EQ(buffer[0], before[0]);
    }
}

TEST_F(BankFixture, ModesLaggingBehindTheLanesSettleToWhatEachRenderWouldWrite)
{
    // While the lanes hold, the modes' render fields lag behind and are
    // written back on demand. A twin settled after every buffer must sound
    // the same bit for bit, and both must hold the same modes at the end:
    // envelope corners inside buffers, the end reached, plain and coarse.
    for (const float depth : {0.0f, 0.7f})
    {
        SCOPED_TRACE(testing::Message() << "depth " << depth);
        bank.Free(&heap);
        // The first 64 frames contain the corner at 30, the next 37 the one at 100, and the fourth
        // buffer the one at 170.
        Build({440.0f, 1250.0f, 3100.0f}, {{30, 1.0f}, {100, 0.4f}, {170, 0.9f}, {900, 0.2f}}, 1500);
        Start(0.0f, 1.0f, 1.0f, depth);
        CopyBank twin(bank.modes, Count());
        ASSERT_NE(twin.bank.modes, nullptr);
        // Copying the modes does not start a hit on the twin's bank, so it gets the same StartHit
        // as the other one.
        twin.bank.StartHit(Values(0.0f, 1.0f, 1.0f, depth));
        // 14 calls of 64 frames and 26 of 37 make 1858 frames, which is past the end at 1500.
        for (uint32_t call = 0; call < 40; ++call)
        {
            const uint32_t frames = call % 3 == 0 ? 64 : 37;
            std::vector<float> lagging(frames, 0.0f), settled(frames, 0.0f);
            bank.Render(Full(depth, 1.0f), frames, lagging.data());
            twin.bank.Render(Full(depth, 1.0f), frames, settled.data());
            twin.bank.SettleModes();
            ASSERT_EQ(lagging, settled) << "call " << call;
        }
        bank.SettleModes();
        EXPECT_EQ(bank.modes[0].finished, 1);
        EXPECT_EQ(std::memcmp(static_cast<void*>(bank.modes), twin.bank.modes, Count() * sizeof(NarrowbandMode)), 0);
    }
}

TEST_F(BankFixture, LongRequestsStopAtTheBlockSize)
{
    Build({440.0f}, kFlat, kFarEnd);
    Start();
    std::vector<float> out(5000, 2.0f);
    Render(0.0f, 5000, out.data());
    // The test needs kModeBlockFrames to be below 5000. A larger block would leave nothing to
    // check, or index past the buffer.
    EXPECT_NE(out[kModeBlockFrames - 1], 2.0f);
    for (size_t k = kModeBlockFrames; k < out.size(); ++k)
        ASSERT_EQ(out[k], 2.0f) << "sample " << k;
    bank.SettleModes();
    // The position counts only the frames written, so a caller can ask for the rest in another
    // call.
    EXPECT_EQ(bank.modes[0].envelopePosition, float(kModeBlockFrames));
}

TEST_F(BankFixture, UnplayableModeIsSilentAndTheOthersPlay)
{
    // Mode 0 has decreasing times; it leads the bank all the same.
    ASSERT_EQ(bank.Allocate(&heap, 2), QO_Success);
    bank.modeCount = 2;
    LoadMode(bank.modes[0], 440.0f, 0.0f, {{200, 1.0f}, {100, 0.5f}}, 600);
    LoadMode(bank.modes[1], 900.0f, 0.0f, {{50, 1.0f}}, 600);
    // Copied before Start, so this bank never sees Retune. The comparison relies on a freshly
    // loaded mode already being at position 0 with its own frequency.
    CopyBank alone(bank.modes + 1, 1);
    ASSERT_NE(alone.bank.modes, nullptr);
    Start();
    alone.bank.StartHit(Values(0.0f, 1.0f, 1.0f, 0.0f));

    for (int call = 0; call < 3; ++call)
    {
        std::vector<float> both(256, -1.0f), single(256, -1.0f);
        bank.Render(Full(), 256, both.data());
        alone.bank.Render(Full(), 256, single.data());
        // Exact equality: the unplayable mode may not add even a rounding error.
        EXPECT_EQ(both, single) << "call " << call;
        // Two full buffers make 512 frames, so the third has 88 left before the end at 600.
        const uint32_t frames = call < 2 ? 256 : 600 - 512;
        for (uint32_t k = 0; k < 256; ++k)
        {
            ASSERT_TRUE(std::isfinite(both[k]));
            if (k >= frames)
            {
                ASSERT_EQ(both[k], -1.0f) << "call " << call << ", sample " << k;
            }
        }
    }
    bank.SettleModes();
    // The silent mode still moves along its envelope up to the end.
    EXPECT_EQ(bank.modes[0].envelopePosition, 600.0f);
}

TEST_F(BankFixture, StepThatIsNotAPositiveNumberPlaysNothing)
{
    Build({440.0f, 880.0f}, kFlat, kFarEnd);
    Start();
    const auto before = CopyModes(bank.modes, Count());
    // NaN compares false with everything, so a test for step <= 0 alone would let it through.
    for (float step : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.0f, -1.0f})
    {
        std::vector<float> out(64, 1.5f);
        Render(0.0f, 64, out.data(), step);
        EXPECT_EQ(out, std::vector<float>(64, 1.5f)) << "step " << step;
    }
    EXPECT_EQ(std::memcmp(static_cast<void*>(before.get()), bank.modes, Count() * sizeof(NarrowbandMode)), 0);
}

TEST_F(BankFixture, RetuneRestartsTheModesOfTheFileOnly)
{
    ASSERT_EQ(bank.Allocate(&heap, 3), QO_Success);
    for (uint32_t i = 0; i < 3; ++i)
        LoadMode(bank.modes[i], 1000.0f, 0.0f, kFlat, kFarEnd);
    bank.modeCount = 3;
    Start();
    std::vector<float> out(256, 0.0f);
    Render(0.0f, 256, out.data());
    // The array still holds three modes, but only two now count, as after loading a smaller file.
    bank.modeCount = 2;
    bank.Retune(0.5f);
    for (uint32_t i = 0; i < 2; ++i)
    {
        EXPECT_EQ(bank.modes[i].envelopePosition, 0.0f);
        EXPECT_NEAR(bank.modes[i].frequency, 350.4f, 0.5f);
    }
    // There is no SettleModes call here, so the 256 frames must have been written back by the time
    // Retune returns, even for the mode outside the new count.
    EXPECT_EQ(bank.modes[2].envelopePosition, 256.0f);
    EXPECT_EQ(bank.modes[2].frequency, 1000.0f);
}

TEST_F(BankFixture, AllocationTagSizeAndFailure)
{
    EXPECT_EQ(bank.modeCount, 0u);
    EXPECT_EQ(bank.modes, nullptr);
    ASSERT_EQ(bank.Allocate(&heap, 5), QO_Success);
    ASSERT_NE(bank.modes, nullptr);
    auto log = heap.Allocations();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].sourceName, "NarrowbandSynthesis");
    // The tag is a fixed number that the host sees, not the current position of the call in its
    // source.
    EXPECT_EQ(log[0].line, 27);
    // The modes and their lane state, a few hundred bytes a mode beyond the
    // mode records.
    EXPECT_GE(log[0].size, 5 * sizeof(NarrowbandMode));
    // One block holds both the modes and the lanes; the bound keeps the lane part from growing
    // unnoticed.
    EXPECT_LE(log[0].size, 5 * (sizeof(NarrowbandMode) + 256) + 1024);
    EXPECT_EQ(bank.modeCount, 0u);
    bank.Free(&heap);
    EXPECT_EQ(bank.modes, nullptr);
    EXPECT_EQ(heap.LiveBlockCount(), 0u);
    bank.Free(&heap);  // nothing left to return
    EXPECT_EQ(heap.BadFreeCount(), 0u);

    // No modes: nothing is asked for, and that is no failure.
    heap.ClearLog();
    EXPECT_EQ(bank.Allocate(&heap, 0), QO_Success);
    EXPECT_EQ(bank.modes, nullptr);
    EXPECT_TRUE(heap.Allocations().empty());
    // A count without an array: the calls below must look at the pointer and not trust the count.
    bank.modeCount = 4;
    bank.Retune(0.2f);
    bank.StartHit(Values(0.0f, 1.0f, 1.0f, 0.0f));
    std::vector<float> out(32, 1.0f);
    Render(0.0f, 32, out.data());
    EXPECT_EQ(out, std::vector<float>(32, 1.0f));
    bank.modeCount = 0;

    heap.FailAll();
    // 127 is the largest count that the int8_t parameter can carry.
    EXPECT_EQ(bank.Allocate(&heap, 127), QO_Fail);
    EXPECT_EQ(bank.modes, nullptr);
    log = heap.Allocations();
    // The refused request is logged too, and there is just one: no second try with a smaller size.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_GE(log[0].size, 127 * sizeof(NarrowbandMode));
    EXPECT_LE(log[0].size, 127 * (sizeof(NarrowbandMode) + 256) + 1024);
}
