// A whole voice through the shared object: Init, the render loop, hits,
// allocations, and the faults the render loop mends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <tuple>

#include "PluginHarness.h"

namespace
{
using testfiles::Exciter;
using testfiles::Resonant;

// Selection memory outlasts the voice that created it, so it is torn down on both sides of a test:
// one test's picks cannot reach the next. Tests that count live blocks also call the teardown
// themselves, because that memory sits in the harness heap and would otherwise still be counted.
struct VoiceFixture : ::testing::Test
{
    void SetUp() override { TearDownSelectionMemory(); }
    void TearDown() override { TearDownSelectionMemory(); }
};

// No excitation, one pole pair, no modes: the iteration is `endTime` frames.
bonkel::BonkelFile Silent(uint32_t endTime)
{
    return Resonant(0, 0, endTime);
}

struct Call
{
    uint16_t frames;
    uint32_t state;
};

// Makes exactly `count` calls and does not stop at QO_NoMoreData, so a table can also state what a
// call after the end returns: 0 frames.
std::vector<Call> Calls(VoiceHarness& h, int count, uint16_t maxFrames)
{
    std::vector<Call> calls;
    for (int i = 0; i < count; ++i)
    {
        const ExecuteResult r = h.Execute(maxFrames);
        calls.push_back({r.validFrames, r.state});
    }
    return calls;
}

// A multi-file voice asks for its exciter and resonator at every hit start.
size_t MediaRequestsSince(const VoiceHarness& h, size_t before)
{
    // Take `before` after Start, because Init requests media too. With two files, one later hit
    // start adds 2: one exciter and one resonator.
    return h.context.MediaRequestCount() - before;
}

// Pins which file serves as exciter and which as resonator, for tests whose numbers depend on the
// pairing. Call it between MakeParams, which creates the parameters, and Start, which already
// picks files for the first hit.
void FixFiles(VoiceHarness& h, int16_t exciter, int16_t resonator)
{
    h.SetParameter16(10, 0);
    h.SetParameter16(11, exciter);
    h.SetParameter16(12, 0);
    h.SetParameter16(13, resonator);
}
}  // namespace

TEST_F(VoiceFixture, FactoriesAnswerNullWhenTheAllocatorDoes)
{
    const QoPluginRegistration* node = BonkelNode();
    ASSERT_NE(node, nullptr);
    QoRecordingAllocator heap;
    heap.FailAll();
    EXPECT_EQ(node->createInstance(&heap), nullptr);
    EXPECT_EQ(node->createParams(&heap), nullptr);
    // The log keeps refused requests as well. Two entries mean that each factory gave up after its
    // one refused request. The line tags are compared too, so a request that moves to another
    // source line changes the expected values here.
    const auto log = heap.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].sourceName, "QoBonkel");
    EXPECT_EQ(log[0].line, 187);
    EXPECT_EQ(log[1].sourceName, "QoBonkelParams");
    EXPECT_EQ(log[1].line, 92);
}

// Walks through three refusals of Init: no files, an unusable file 0, and no memory for the
// selection manager. The first two post a message, the third does not.
TEST_F(VoiceFixture, InitFailuresPostTheirMessages)
{
    {
        VoiceHarness h;
        ParameterBlock block;
        block.fileCount = 0;
        ASSERT_TRUE(h.MakeParams(block));
        // An arbitrary marker value. Finding it unchanged after Start shows that this refusal
        // comes before Init writes the output format.
        h.format.sampleRate = 12345;
        EXPECT_EQ(h.Start(), QO_Fail);
        ASSERT_EQ(h.context.Messages().size(), 1u);
        EXPECT_EQ(h.context.Messages()[0].text, "No input files for Bonk");
        EXPECT_EQ(h.context.Messages()[0].level, 2);
        EXPECT_EQ(h.format.sampleRate, 12345u);
        EXPECT_EQ(h.process.RandomIntegerCount(), 1u);  // seeded before the refusal
    }
    // Missing media, and media that is malformed, read the same way.
    for (bool malformed : {false, true})
    {
        // With `malformed` false no media is set at all. With it true, file 0 is a valid encoding
        // cut short by its last byte, so the parser has to notice a single missing byte.
        VoiceHarness h;
        ASSERT_TRUE(h.MakeParams(ParameterBlock{}));
        if (malformed)
        {
            std::vector<uint8_t> bytes = bonkel::Encode(Exciter(100));
            bytes.resize(bytes.size() - 1);
            h.context.SetMedia(0, bytes);
        }
        EXPECT_EQ(h.Start(), QO_Fail);
        // The number of posts is left open; the loop below requires each one to carry the same
        // text and level.
        ASSERT_GE(h.context.Messages().size(), 1u);
        for (const auto& m : h.context.Messages())
        {
            EXPECT_EQ(m.text, "Plugin media at index 0 not available");
            EXPECT_EQ(m.level, 2);
        }
        // A failed Init plays nothing and touches no sample.
        const ExecuteResult r = h.Execute(256);
        EXPECT_EQ(r.validFrames, 0);
        EXPECT_EQ(r.state, uint32_t(QO_NoMoreData));
        // The host may still call these on a voice whose Init failed, so they have to answer
        // without any loaded sound: success, and a duration of 0.
        EXPECT_EQ(h.voice->Reset(), QO_Success);
        EXPECT_EQ(h.voice->GetDuration(), 0.0f);
        EXPECT_EQ(h.voice->StopLooping(), QO_Success);
        h.End();
        TearDownSelectionMemory();
        EXPECT_EQ(h.heap.LiveBlockCount(), 0u);
    }
    {
        // No selection memory: Init fails without a message.
        VoiceHarness h;
        ASSERT_TRUE(h.MakeParams(ParameterBlock{}));
        h.SetFile(0, Resonant(100, 2));
        // Refuses by source name, so other requests still succeed and the failure can be put down
        // to the selection manager.
        h.heap.FailWhen([](const QoRecordingAllocator::Request& r) { return r.sourceName == "QoMediaSelectionMgr"; });
        EXPECT_EQ(h.Start(), QO_Fail);
        EXPECT_TRUE(h.context.Messages().empty());
    }
}

// Pins the order, tags and sizes of the voice's allocations for a file with 1000 excitation
// samples and 3 modes. For the instance, the selection manager and the last block only the tags
// are compared, so their sizes may change freely.
TEST_F(VoiceFixture, InitAllocatesWhatTheSoundNeedsWithItsTags)
{
    VoiceHarness h;
    ASSERT_TRUE(h.MakeParams(ParameterBlock{}));
    h.SetFile(0, Resonant(1000, 3));
    ASSERT_EQ(h.Start(), QO_Success);
    std::vector<std::tuple<std::string, int32_t, uint32_t>> synth;
    // Drops the list allocations and the parameter block, leaving the eight requests whose order
    // is checked by index below.
    for (const auto& r : h.heap.Allocations())
        if (r.sourceName != "IQoPluginMemAlloc" && r.sourceName != "QoBonkelParams")
            synth.emplace_back(r.sourceName, r.line, r.size);
    ASSERT_EQ(synth.size(), 8u);
    EXPECT_EQ(std::get<0>(synth[0]), "QoBonkel");
    EXPECT_EQ(std::get<1>(synth[0]), 187);
    EXPECT_EQ(std::get<0>(synth[1]), "QoMediaSelectionMgr");
    EXPECT_EQ(std::get<1>(synth[1]), 64);
    // The excitation itself: 1000 floats of 4 bytes each.
    EXPECT_EQ(synth[2], std::make_tuple(std::string("QoBonkel"), 53, 4000u));
    EXPECT_EQ(synth[3], std::make_tuple(std::string("QoBonkel"), 66, 5312u));  // 1328 floats
    EXPECT_EQ(synth[4], std::make_tuple(std::string("QoBonkel"), 40, 16u));
    EXPECT_EQ(synth[5], std::make_tuple(std::string("QoBonkel"), 41, 16u));
    EXPECT_EQ(synth[6], std::make_tuple(std::string("WidebandSynthesis"), 30, 36u));  // state and coefficients
    EXPECT_EQ(std::get<0>(synth[7]), "NarrowbandSynthesis");
    EXPECT_EQ(std::get<1>(synth[7]), 27);

    h.End();
    TearDownSelectionMemory();
    EXPECT_EQ(h.heap.LiveBlockCount(), 0u);
    EXPECT_EQ(h.heap.BadFreeCount(), 0u);

    // A longer excitation, whose resampling at the lowest pitch would take
    // 13,200 floats, gets the window of 8192.
    VoiceHarness longer;
    ASSERT_TRUE(longer.MakeParams(ParameterBlock{}));
    longer.SetFile(0, Resonant(10000, 3));
    ASSERT_EQ(longer.Start(), QO_Success);
    // Stays 0 if no request carries the tag, which then fails the comparison below. 8192 floats of
    // 4 bytes make the expected 32768.
    uint32_t window = 0;
    for (const auto& r : longer.heap.Allocations())
        if (r.sourceName == "QoBonkel" && r.line == 66)
            window = r.size;
    EXPECT_EQ(window, 32768u);
    longer.End();
    TearDownSelectionMemory();
}

// Runs the same Init again and again, refusing one later allocation each time, until a run gets
// through without meeting the refusal. This covers each failure point without listing them, so a
// new allocation in Init is tested without a change here.
TEST_F(VoiceFixture, EveryFailedInitAllocationFailsCleanly)
{
    size_t failures = 0;
    // Has no upper bound: the loop ends when k lies past the last request of Init, because then
    // nothing in the log is marked failed.
    for (size_t k = 0;; ++k)
    {
        VoiceHarness h;
        ParameterBlock block;
        block.fileCount = 2;
        ASSERT_TRUE(h.MakeParams(block));
        h.SetFile(0, Resonant(500, 2));
        h.SetFile(1, Resonant(800, 3, 12000, 44100.0f));
        // Read after MakeParams and before Start, so the parameter requests are already counted.
        // If base is 3, request 3 is the instance, and k = 0 refuses request 4, the first one
        // after it.
        const size_t base = h.heap.AllocationCount();
        h.heap.FailNth(base + 1 + k);  // request `base` is the instance itself
        const QoResult result = h.Start();
        std::string failedSource;
        for (const auto& r : h.heap.Log())
            if (r.failed)
                failedSource = r.sourceName;
        // End also runs after a failed Start, since the voice must give back whatever it had
        // obtained before the refusal.
        h.End();
        TearDownSelectionMemory();
        EXPECT_EQ(h.heap.LiveBlockCount(), 0u) << k;
        EXPECT_EQ(h.heap.BadFreeCount(), 0u) << k;
        if (failedSource.empty())
        {
            EXPECT_EQ(result, QO_Success);
            break;
        }
        ++failures;
        // A list that cannot grow only forgets; a voice buffer fails Init.
        if (failedSource != "IQoPluginMemAlloc")
        {
            EXPECT_EQ(result, QO_Fail) << k << " " << failedSource;
        }
    }
    // Guards the loop itself: if the refusals stopped taking effect, the first run would succeed
    // and the test would otherwise pass having checked nothing.
    EXPECT_GT(failures, 5u);
}

TEST_F(VoiceFixture, FrameBookkeepingFollowsLoopCount)
{
    // Worked through for endTime 1000 and 256-frame calls: a hit that is followed by another fills
    // its fourth buffer, 4 * 256 = 1024 frames, while the last hit stops at 1000, so its fourth
    // call gives 1000 - 768 = 232. State 17 arrives together with those last frames, not on a
    // later empty call.
    const struct
    {
        int16_t loops;
        uint32_t endTime;
        uint16_t maxFrames;
        std::vector<uint16_t> frames;
        std::vector<uint32_t> states;
        // Hits begun after Init, which has already loaded the first. In the endless row, 13 calls
        // begin new hits at calls 5, 9 and 13, hence 3.
        size_t hitStarts;
    } cases[] = {
        {1, 1000, 256, {256, 256, 256, 232, 0}, {45, 45, 45, 17, 17}, 0},
        {2, 1000, 256, {256, 256, 256, 256, 256, 256, 256, 232, 0}, {45, 45, 45, 45, 45, 45, 45, 17, 17}, 1},
        {0, 1000, 256, std::vector<uint16_t>(13, 256), std::vector<uint32_t>(13, 45), 3},
        {3, 0, 1024, {144, 0}, {17, 17}, 0},  // iteration 48: the voice ends inside one buffer
        {-2, 1000, 256, {256, 256, 256, 232, 0}, {45, 45, 45, 17, 17}, 0},  // negative: one hit
    };
    for (const auto& c : cases)
    {
        VoiceHarness h;
        ParameterBlock block;
        block.fileCount = 2;
        ASSERT_TRUE(h.MakeParams(block));
        h.SetFile(0, Silent(c.endTime));
        h.SetFile(1, Silent(c.endTime));
        h.context.SetLoopCount(c.loops);
        ASSERT_EQ(h.Start(), QO_Success);
        // Taken after Start so that the sizing requests and the first hit's files stay out of the
        // count.
        const size_t before = h.context.MediaRequestCount();
        const auto calls = Calls(h, int(c.frames.size()), c.maxFrames);
        for (size_t i = 0; i < c.frames.size(); ++i)
        {
            EXPECT_EQ(calls[i].frames, c.frames[i]) << "loops " << c.loops << " call " << i;
            EXPECT_EQ(calls[i].state, c.states[i]) << "loops " << c.loops << " call " << i;
        }
        EXPECT_EQ(MediaRequestsSince(h, before), 2 * c.hitStarts) << "loops " << c.loops;
        h.End();
        TearDownSelectionMemory();
    }
}

TEST_F(VoiceFixture, StopLoopingAndResetSteerTheHits)
{
    // A fatal assertion in here leaves only the lambda, not the test, so the code after a failed
    // start would still run.
    auto start = [](VoiceHarness& h, int16_t loops) {
        ParameterBlock block;
        block.fileCount = 2;
        ASSERT_TRUE(h.MakeParams(block));
        h.SetFile(0, Silent(1000));
        h.SetFile(1, Silent(1000));
        h.context.SetLoopCount(loops);
        ASSERT_EQ(h.Start(), QO_Success);
    };
    {
        // Endless voice stopped at position 512: the hit ends at 1000.
        VoiceHarness h;
        start(h, 0);
        // Two calls reach position 512. After the stop, 256 more frames and then 232 complete the
        // 1000.
        Calls(h, 2, 256);
        EXPECT_EQ(h.voice->StopLooping(), QO_Success);
        const auto calls = Calls(h, 3, 256);
        EXPECT_EQ(calls[0].frames, 256);
        EXPECT_EQ(calls[1].frames, 232);
        EXPECT_EQ(calls[1].state, uint32_t(QO_NoMoreData));
        EXPECT_EQ(calls[2].frames, 0);
        h.End();
        TearDownSelectionMemory();
    }
    {
        // Stopped with a hit pending: that hit still plays, as the last.
        VoiceHarness h;
        start(h, 0);
        // Four calls use up the first hit's 1024 frames. The next hit asks for its files in the
        // following Execute, which is why the stop lands between two hits and the two requests
        // show up afterwards.
        Calls(h, 4, 256);
        const size_t before = h.context.MediaRequestCount();
        h.voice->StopLooping();
        const auto calls = Calls(h, 5, 256);
        EXPECT_EQ(MediaRequestsSince(h, before), 2u);
        EXPECT_EQ(calls[3].frames, 232);
        EXPECT_EQ(calls[3].state, uint32_t(QO_NoMoreData));
        EXPECT_EQ(calls[4].frames, 0);
        h.End();
        TearDownSelectionMemory();
    }
    {
        // Reset in the middle of the second of three hits restarts it; two
        // more hits follow: 1024 + 1024 + 1000 frames.
        VoiceHarness h;
        start(h, 3);
        // Four calls for the first hit and two into the second, which is then at position 512. The
        // duration below covers two iterations: the current hit and the third.
        Calls(h, 6, 256);
        EXPECT_FLOAT_EQ(h.voice->GetDuration(), 2.0f * 1000.0f / 48000.0f);
        EXPECT_EQ(h.voice->Reset(), QO_Success);
        // Read after Reset, so the 4 requests counted below belong to the two hits that follow the
        // restarted one.
        const size_t before = h.context.MediaRequestCount();
        size_t frames = 0;
        // Twelve calls are enough for 3048 frames. The cap of 40 turns a voice that does not end
        // into a wrong frame count instead of a hang.
        for (int i = 0; i < 40; ++i)
        {
            const ExecuteResult r = h.Execute(256);
            frames += r.validFrames;
            if (r.state == QO_NoMoreData)
                break;
        }
        EXPECT_EQ(frames, 3048u);
        EXPECT_EQ(MediaRequestsSince(h, before), 4u);
        h.End();
        TearDownSelectionMemory();
    }
}

TEST_F(VoiceFixture, DurationFollowsIterationLength)
{
    // The sound lasts 24000 frames, 0.5 s at 48000. An interval of 0.2 is shorter than that and
    // changes nothing, 1.0 stretches the iteration, and 50 is limited to 10. With interval 0,
    // three loops give 3 * 0.5 = 1.5, and an endless voice reports 0.
    const struct
    {
        float interval;
        int16_t loops;
        float seconds;
    } cases[] = {{0.2f, 1, 0.5f}, {1.0f, 1, 1.0f}, {50.0f, 1, 10.0f}, {0.0f, 3, 1.5f}, {0.0f, 0, 0.0f}};
    for (const auto& c : cases)
    {
        VoiceHarness h;
        ParameterBlock block;
        block.loopInterval = c.interval;
        ASSERT_TRUE(h.MakeParams(block));
        h.SetFile(0, Resonant(4800, 1, 24000));
        h.context.SetLoopCount(c.loops);
        ASSERT_EQ(h.Start(), QO_Success);
        EXPECT_FLOAT_EQ(h.voice->GetDuration(), c.seconds) << c.interval << " " << c.loops;
        h.End();
        TearDownSelectionMemory();
    }
}

TEST_F(VoiceFixture, ExcitationPlaysToItsEndWhateverTheBufferSize)
{
    // No sections and a direct gain of 1: the output is the excitation.
    std::vector<std::vector<float>> outputs;
    // The sizes cover a last block that is partly filled (256), one that divides the 1000 samples
    // evenly (100), and buffers larger than the whole excitation.
    for (uint16_t frames : {uint16_t(256), uint16_t(100), uint16_t(4096), uint16_t(5000)})
    {
        VoiceHarness h;
        ASSERT_TRUE(h.MakeParams(ParameterBlock{}));
        h.SetFile(0, Exciter(1000));
        ASSERT_EQ(h.Start(), QO_Success);
        std::vector<float> out = h.RenderAll(frames);
        ASSERT_GE(out.size(), 1008u) << frames;
        // The voices may stop at different lengths, so each output is padded or cut to 1100
        // samples before the vectors are compared for exact equality.
        out.resize(1100, 0.0f);
        outputs.push_back(out);
        h.End();
        TearDownSelectionMemory();
    }
    for (size_t i = 0; i < 1000; ++i)
        ASSERT_EQ(outputs[0][i], 1.0f) << i;  // the block at 768 plays its 232 samples too
    for (size_t i = 1000; i < 1100; ++i)
        ASSERT_EQ(outputs[0][i], 0.0f) << i;
    for (size_t k = 1; k < outputs.size(); ++k)
        EXPECT_EQ(outputs[k], outputs[0]) << k;

    // An excitation shorter than one buffer is heard.
    VoiceHarness h;
    ASSERT_TRUE(h.MakeParams(ParameterBlock{}));
    h.SetFile(0, Exciter(100));
    ASSERT_EQ(h.Start(), QO_Success);
    std::vector<float> out;
    h.Execute(512, &out);
    // One sample more than the excitation holds, so that out[100], the first one after its end,
    // can be read.
    ASSERT_GE(out.size(), 101u);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[99], 1.0f);
    EXPECT_EQ(out[100], 0.0f);
}

// The delay is the difference of the two onsets: 0.05 - 0.02 = 0.03 s, or 1440 frames at 48000.
// The first buffer takes 1024 of them, so the modes enter at sample 416 of the second. Neither
// file has excitation samples, so what is heard comes from the modes.
TEST_F(VoiceFixture, ModesWaitForTheResonatorDelay)
{
    VoiceHarness h;
    ParameterBlock block;
    block.fileCount = 2;
    ASSERT_TRUE(h.MakeParams(block));
    bonkel::BonkelFile exciter = Resonant(0, 0, 48000);
    exciter.onsetTime = 0.05f;
    bonkel::BonkelFile resonator = Resonant(0, 4, 48000);
    resonator.onsetTime = 0.02f;
    h.SetFile(0, exciter);
    h.SetFile(1, resonator);
    // The pairing matters because the delay is taken from the exciter's onset minus the
    // resonator's; swapped files would not give 1440 frames.
    FixFiles(h, 0, 1);
    ASSERT_EQ(h.Start(), QO_Success);
    std::vector<float> first, second;
    h.Execute(1024, &first);
    h.Execute(1024, &second);
    for (float s : first)
        ASSERT_EQ(s, 0.0f);
    for (size_t i = 0; i < 416; ++i)
        ASSERT_EQ(second[i], 0.0f) << i;
    float energy = 0.0f;
    for (size_t i = 416; i < 1024; ++i)
        energy += second[i] * second[i];
    EXPECT_GT(energy, 0.0f);
}

// A hit lasts eight calls of 256 frames here. The second hit consists of one silent call, one that
// replays the held exciter from its start, and six more, so the silent call uses up part of the
// hit's length.
TEST_F(VoiceFixture, MissingExciterAtALaterHitSilencesOneCallAndReplaysTheOldOne)
{
    VoiceHarness h;
    ParameterBlock block;
    block.fileCount = 2;
    ASSERT_TRUE(h.MakeParams(block));
    h.SetFile(0, Resonant(2000, 2, 2000));
    h.SetFile(1, Resonant(600, 3, 2000));
    FixFiles(h, 0, 1);
    h.context.SetLoopCount(3);
    ASSERT_EQ(h.Start(), QO_Success);
    for (int i = 0; i < 8; ++i)
        h.Execute(256);  // 2048 frames: the first hit
    // Encoded again to be put back later, since the harness copy is removed next.
    const std::vector<uint8_t> file0 = bonkel::Encode(Resonant(2000, 2, 2000));
    h.context.RemoveMedia(0);
    h.context.ClearMessages();
    std::vector<float> silent, replay, thirdHit;
    const ExecuteResult r = h.Execute(256, &silent);
    EXPECT_EQ(r.validFrames, 256);
    EXPECT_EQ(r.state, uint32_t(QO_DataReady));
    for (float s : silent)
        ASSERT_EQ(s, 0.0f);
    ASSERT_EQ(h.context.Messages().size(), 1u);
    EXPECT_EQ(h.context.Messages()[0].text, "Plugin media at index 0 not available");
    h.Execute(256, &replay);
    for (int i = 0; i < 6; ++i)
        h.Execute(256);
    // The third hit loads file 0 again and plays from its start: the same
    // as the second hit's replay of the exciter it still held.
    h.context.SetMedia(0, file0);
    h.Execute(256, &thirdHit);
    // Both sizes are checked first because the loop below indexes the two buffers together.
    ASSERT_EQ(replay.size(), 256u);
    ASSERT_EQ(thirdHit.size(), 256u);
    float energy = 0.0f;
    // Equal samples alone would also be found in two silent buffers, so the energy is summed to
    // show that the exciter really sounded.
    for (size_t i = 0; i < 256; ++i)
    {
        ASSERT_EQ(replay[i], thirdHit[i]) << i;
        energy += replay[i] * replay[i];
    }
    EXPECT_GT(energy, 0.0f);
}

// Compares the number of requests, not of live blocks, so a block taken and released within one
// call would be noticed too. The three files differ in length, rate and mode count, and the random
// picks mix them across many hits.
TEST_F(VoiceFixture, NothingIsAllocatedOnceInitIsDone)
{
    VoiceHarness h;
    ParameterBlock block;
    block.fileCount = 3;
    block.weightRandom = 1.0f;
    block.coarsenessRandom = 1.0f;
    ASSERT_TRUE(h.MakeParams(block));
    h.SetFile(0, Resonant(3000, 5, 3000));
    h.SetFile(1, Resonant(500, 0, 2000, 44100.0f));
    h.SetFile(2, Exciter(200));
    h.context.SetLoopCount(0);
    ASSERT_EQ(h.Start(), QO_Success);
    const size_t before = h.heap.RequestCount();
    for (int i = 0; i < 200; ++i)
    {
        // Buffer sizes move between 37 and 636 frames: i = 0 gives 37, i = 1 gives 134, i = 7
        // gives 37 + 679 % 600 = 116. Hit ends therefore fall at changing places within a buffer.
        h.Execute(uint16_t(37 + (i * 97) % 600));
        // Resets at i = 7, 57, 107 and 157.
        if (i % 50 == 7)
            h.voice->Reset();
        EXPECT_GE(h.voice->GetDuration(), 0.0f);
    }
    h.voice->StopLooping();
    h.RenderAll(512);
    EXPECT_EQ(h.heap.RequestCount(), before);
}

// Twelve voices with different seeds share selection key 77 and must not pick the exciter of the
// voice just before them. With three files an exciter has to come back eventually, so only
// neighbours are compared.
TEST_F(VoiceFixture, VoicesSharingAKeyNeverRepeatTheExciter)
{
    std::vector<int32_t> exciters;
    // The first voice's allocator holds the selection memory: keep them all.
    std::vector<std::unique_ptr<VoiceHarness>> voices;
    for (int v = 0; v < 12; ++v)
    {
        voices.push_back(std::make_unique<VoiceHarness>(uint32_t(1000 + v)));
        VoiceHarness& h = *voices.back();
        ParameterBlock block;
        block.fileCount = 3;
        ASSERT_TRUE(h.MakeParams(block));
        for (int i = 0; i < 3; ++i)
            h.SetFile(i, Resonant(100, 1, 1000));
        h.context.SetSelectionKey(77);
        ASSERT_EQ(h.Start(), QO_Success);
        // Init asks for files 0..2 (sizing), then the exciter, then the resonator.
        const auto& requests = h.context.MediaRequests();
        // Three sizing requests plus two for the first hit. The exact count keeps index 3 pointing
        // at the exciter.
        ASSERT_EQ(requests.size(), 5u);
        exciters.push_back(requests[3]);
        h.End();  // the selection memory outlives the voice
    }
    for (size_t i = 1; i < exciters.size(); ++i)
        EXPECT_NE(exciters[i], exciters[i - 1]) << i;
}

TEST_F(VoiceFixture, AWholeTwoFileSoundIsSound)
{
    VoiceHarness h(5);
    ParameterBlock block;
    block.fileCount = 2;
    block.weightRandom = 0.5f;
    block.forceRandom = 0.3f;
    block.strikePointRandom = 0.2f;
    block.coarsenessRandom = 0.4f;
    block.loopInterval = 1.0f;
    ASSERT_TRUE(h.MakeParams(block));
    h.SetFile(0, Resonant(2400, 6, 9000));
    h.SetFile(1, Resonant(1200, 4, 7000, 44100.0f, 0.01f));
    h.context.SetLoopCount(4);
    ASSERT_EQ(h.Start(), QO_Success);
    const std::vector<float> out = h.RenderAll(512);
    // Each hit lasts the 1 s interval, rounded up to whole buffers.
    const size_t hit = 94 * 512;
    ASSERT_EQ(out.size(), 3 * hit + 48000);
    for (float s : out)
        ASSERT_TRUE(std::isfinite(s));
    // Every hit starts loud after a quiet end of the previous one.
    for (size_t k = 0; k < 4; ++k)
    {
        // Peaks of the first 1000 samples of a hit and of the 1000 before it. Both files end well
        // inside the interval, at 9000 and 7000, so the stretch before a hit should be quiet.
        float head = 0.0f, before = 0.0f;
        for (size_t i = k * hit; i < k * hit + 1000; ++i)
            head = std::max(head, std::fabs(out[i]));
        // For k = 0 the range is empty and `before` stays 0; subtracting 1000 there would wrap the
        // unsigned index.
        for (size_t i = k * hit - (k ? 1000 : 0); i < k * hit; ++i)
            before = std::max(before, std::fabs(out[i]));
        // The absolute floor is needed as well: when `before` is 0, the ratio test below would
        // accept a hit that is barely there.
        EXPECT_GT(head, 0.01f) << k;
        EXPECT_GT(head, 3.0f * before) << k;
    }
    h.End();
    TearDownSelectionMemory();
    EXPECT_EQ(h.heap.LiveBlockCount(), 0u);
    EXPECT_EQ(h.heap.BadFreeCount(), 0u);
}

TEST_F(VoiceFixture, LargeSectionBanksAreDesignedInChunksLikeSmallOnes)
{
    // Section 150 of a 200-section bank carries the only real residues; the
    // sound must match a one-section file with the same pair.
    const std::complex<float> pole = std::polar(0.99f, 0.3f);
    // Builds a file of conjugate pairs, two poles and two residues per section, with one section
    // at a useful level.
    auto bank = [&](uint32_t sections, uint32_t loud) {
        bonkel::BonkelFile f = Exciter(256, 0.0f, 0.0f);
        f.excitation[0] = 1.0f;
        for (uint32_t k = 0; k < sections; ++k)
        {
            f.poles.push_back(pole);
            f.poles.push_back(std::conj(pole));
            // The quiet sections get 1e-30 and not 0, because a pair whose real parts sum to 0
            // fails the load, as the end of this test shows. Their share of the output is far
            // below the tolerance of 1e-6.
            const float re = k == loud ? 0.25f : 1e-30f;
            const float im = k == loud ? 0.1f : 0.0f;
            f.residues.push_back({re, -im});
            f.residues.push_back({re, im});
        }
        f.endTime = 256;
        return f;
    };
    std::vector<std::vector<float>> outputs;
    for (uint32_t sections : {200u, 1u})
    {
        VoiceHarness h;
        ASSERT_TRUE(h.MakeParams(ParameterBlock{}));
        h.SetFile(0, bank(sections, sections == 1 ? 0 : 150));
        ASSERT_EQ(h.Start(), QO_Success);
        std::vector<float> out;
        h.Execute(256, &out);
        outputs.push_back(out);
        h.End();
        TearDownSelectionMemory();
    }
    ASSERT_EQ(outputs[0].size(), 256u);
    float peak = 0.0f;
    for (size_t i = 0; i < 256; ++i)
    {
        EXPECT_NEAR(outputs[0][i], outputs[1][i], 1e-6f) << i;
        peak = std::max(peak, std::fabs(outputs[1][i]));
    }
    // Rules out a match between two outputs that are both silent.
    EXPECT_GT(peak, 0.1f);

    // A degenerate pair in the last chunk fails the load.
    VoiceHarness h;
    ASSERT_TRUE(h.MakeParams(ParameterBlock{}));
    bonkel::BonkelFile broken = bank(200, 150);
    // A section owns two neighbouring residues, so section 190 is entries 380 and 381 of 400. The
    // loud section 150 is left as it was; this pair alone must cause the refusal.
    broken.residues[2 * 190] = {0.5f, 0.0f};
    broken.residues[2 * 190 + 1] = {-0.5f, 0.0f};  // real parts sum to 0
    h.SetFile(0, broken);
    EXPECT_EQ(h.Start(), QO_Fail);
}

TEST_F(VoiceFixture, TheFirstHitStartsLikeEveryLaterHit)
{
    // Modes only, no variation: hit 2 replays hit 1 exactly, its first buffer
    // included (no fade-in from silence over the first buffer).
    VoiceHarness h;
    ASSERT_TRUE(h.MakeParams(ParameterBlock{}));
    h.SetFile(0, Resonant(0, 3, 2000));
    h.context.SetLoopCount(2);
    ASSERT_EQ(h.Start(), QO_Success);
    std::vector<float> first, second;
    // Execute appends to the vector, so eight calls gather one whole hit.
    for (int i = 0; i < 8; ++i)
        h.Execute(256, &first);
    for (int i = 0; i < 8; ++i)
        h.Execute(256, &second);
    ASSERT_EQ(first.size(), 2048u);
    // The first hit is followed by another and fills its eighth buffer to 2048, while the last
    // stops at endTime 2000. The comparison covers the 2000 samples they share.
    ASSERT_EQ(second.size(), 2000u);
    for (size_t i = 0; i < 2000; ++i)
        ASSERT_EQ(first[i], second[i]) << i;
    // The mode at full level from its first samples: the envelope rises to
    // its first corner at sample 10.
    EXPECT_GT(std::fabs(first[10]) + std::fabs(first[11]) + std::fabs(first[12]), 0.05f);
}

TEST_F(VoiceFixture, HugeButFiniteFileValuesNeverOverflowTheOutput)
{
    // Each file either plays, finite and audible, or is refused at Init.
    struct Case
    {
        const char* what;
        void (*edit)(bonkel::BonkelFile&);
        bool plays;
    };
    const Case cases[] = {
        {"an excitation sample near the float limit counts as silence",
         [](bonkel::BonkelFile& f) { f.excitation[3] = 2.5e38f; }, true},
        {"residues no recording has make the sections unplayable",
         [](bonkel::BonkelFile& f) { f.residues[0] = f.residues[1] = {1e37f, 0.0f}; }, false},
        {"a direct gain near the float limit counts as silence", [](bonkel::BonkelFile& f) { f.directGain = 3e38f; },
         true},
        {"the loudest excitation and residues that still play",
         [](bonkel::BonkelFile& f) {
             // Keeps the length of 512 and replaces each sample, so the whole excitation drives
             // the sections at this level.
             f.excitation.assign(512, 1e9f);
             f.residues[0] = f.residues[1] = {4e11f, 0.0f};
         },
         true},
        {"envelope gains of 1e30 play finite",
         [](bonkel::BonkelFile& f) {
             for (auto& mode : f.modes)
                 for (auto& corner : mode.breakpoints)
                     corner.gain = 1e30f;
         },
         true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        VoiceHarness h;
        ParameterBlock block;
        // Raised level and weight put extra gain on top of the large file values, which makes an
        // overflow on the way to the output more likely to show.
        block.outputLevel = 24.0f;
        block.weight = 2.0f;
        ASSERT_TRUE(h.MakeParams(block));
        bonkel::BonkelFile f = Resonant(512, 2, 2000);
        c.edit(f);
        h.SetFile(0, f);
        const QoResult init = h.Start();
        EXPECT_EQ(init, c.plays ? QO_Success : QO_Fail);
        // The check above does not stop the test on a mismatch, so rendering depends on the actual
        // result of Init and not on `plays`.
        if (init == QO_Success)
        {
            // Finite output could also be plain silence. The peak shows that a value counted as
            // silence does not mute the rest of the file.
            float peak = 0.0f;
            const std::vector<float> out = h.RenderAll(256);
            EXPECT_GT(out.size(), 1000u);
            for (float s : out)
            {
                ASSERT_TRUE(std::isfinite(s));
                peak = std::max(peak, std::fabs(s));
            }
            EXPECT_GT(peak, 1e-3f);  // the rest of the file still sounds
        }
        h.End();
        TearDownSelectionMemory();
    }
}
