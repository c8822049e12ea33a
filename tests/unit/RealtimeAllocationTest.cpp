// No allocator call at any hit start, whatever failed before it; huge file counts rebuild bounded lists at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "PluginHarness.h"
#include "QoBonkelParams.h"

namespace
{
using testfiles::Resonant;

struct RealtimeFixture : ::testing::Test
{
    void SetUp() override { TearDownSelectionMemory(); }
    void TearDown() override { TearDownSelectionMemory(); }
};

constexpr int16_t kHits = 8;

// A sound of `files` short files (one hit is about 1200 frames) that plays
// kHits hits with random choice.
void MakeSound(VoiceHarness& h, int32_t files)
{
    for (int32_t i = 0; i < files; ++i)
        h.SetFile(i, Resonant(200 + 20 * uint32_t(i % 5), 2, 1200 + 40 * uint32_t(i % 5)));
    h.context.SetLoopCount(kHits);
}

// What a whole render showed: allocator requests made while Execute ran,
// hits started (media requests after Init come two per hit), the files
// asked for, and the frames played.
struct PlayLog
{
    size_t requestsInExecute = 0;
    size_t mediaRequests = 0;
    std::set<int32_t> files;
    size_t frames = 0;
};

PlayLog PlayToTheEnd(VoiceHarness& h, const std::function<void(int call)>& beforeCall = nullptr)
{
    PlayLog log;
    const size_t media = h.context.MediaRequests().size();
    for (int call = 0; call < 400; ++call)
    {
        if (beforeCall)
            beforeCall(call);
        const size_t before = h.heap.RequestCount();
        const ExecuteResult r = h.Execute(256);
        log.requestsInExecute += h.heap.RequestCount() - before;
        log.frames += r.validFrames;
        if (r.state == QO_NoMoreData)
            break;
    }
    const std::vector<int32_t>& asked = h.context.MediaRequests();
    log.mediaRequests = asked.size() - media;
    log.files.insert(asked.begin() + std::ptrdiff_t(media), asked.end());
    return log;
}

bool IsListStorage(const QoRecordingAllocator::Request& r)
{
    return r.sourceName == "IQoPluginMemAlloc";
}
}  // namespace

TEST_F(RealtimeFixture, NoHitStartAllocatesWhateverInitCouldNotReserve)
{
    // Allocation k of the parameter object's Init and the voice's Init
    // fails, for every k they make; then the same with all list storage
    // refused. A voice that initialised must play all its hits from what it
    // has: every later hit chooses and loads its pair without a request.
    const auto play = [](VoiceHarness& h, const std::string& what) {
        SCOPED_TRACE(what);
        const PlayLog log = PlayToTheEnd(h);
        EXPECT_EQ(log.requestsInExecute, 0u);
        EXPECT_EQ(log.mediaRequests, 2u * (kHits - 1));
        EXPECT_GT(log.frames, size_t(kHits - 1) * 1200);
        return log;
    };
    size_t points = 0;
    for (size_t k = 0;; ++k)
    {
        VoiceHarness h;
        MakeSound(h, 4);
        ParameterBlock block;
        block.fileCount = 4;
        h.heap.FailNth(k + 1);  // request 0 is the parameter object itself
        const bool made = h.MakeParams(block);
        const QoResult init = made ? h.Start() : QO_Fail;
        h.heap.ClearFailures();
        const bool injected = h.heap.AllocationCount() > k + 1;
        if (init == QO_Success)
        {
            const PlayLog log = play(h, "failing allocation " + std::to_string(k));
            if (!injected)
            {
                EXPECT_GT(log.files.size(), 1u);  // the clean run varies its choice
            }
        }
        h.End();
        TearDownSelectionMemory();
        if (!injected)
            break;
        ++points;
    }
    EXPECT_GT(points, 6u);

    VoiceHarness h;
    MakeSound(h, 4);
    ParameterBlock block;
    block.fileCount = 4;
    h.heap.FailWhen(IsListStorage);
    ASSERT_TRUE(h.MakeParams(block));
    ASSERT_EQ(h.Start(), QO_Success);
    h.heap.ClearFailures();
    play(h, "all list storage refused");
}

TEST_F(RealtimeFixture, NoHitStartAllocatesAfterARebuildThatRanOutOfMemory)
{
    // A playing voice of a two-file sound with all mask bits set; the host
    // raises the file count to 40 while allocation k of that rebuild fails,
    // for every k it makes.
    size_t points = 0;
    for (size_t k = 0;; ++k)
    {
        SCOPED_TRACE("failing allocation " + std::to_string(k));
        VoiceHarness h;
        MakeSound(h, 40);
        ParameterBlock block;
        block.fileCount = 2;
        ASSERT_TRUE(h.MakeParams(block));
        ASSERT_EQ(h.Start(), QO_Success);
        bool injected = false;
        const PlayLog log = PlayToTheEnd(h, [&](int call) {
            if (call == 1)
            {
                const uint64_t mask = ~0ull;
                EXPECT_EQ(h.params->SetParameter(kParamExciterFileMask, &mask, 8), QO_Success);
                EXPECT_EQ(h.params->SetParameter(kParamResonatorFileMask, &mask, 8), QO_Success);
            }
            if (call != 3)
                return;
            const size_t base = h.heap.AllocationCount();
            h.heap.FailNth(base + k);
            const int32_t count = 40;
            EXPECT_EQ(h.params->SetParameter(kParamFileCount, &count, 4), QO_Success);
            h.heap.ClearFailures();
            injected = h.heap.AllocationCount() > base + k;
        });
        EXPECT_EQ(log.requestsInExecute, 0u);
        EXPECT_GT(log.frames, size_t(kHits - 1) * 1200);
        h.End();
        TearDownSelectionMemory();
        if (!injected || k > 40)
            break;
        ++points;
    }
    EXPECT_GT(points, 3u);  // the rebuilds did allocate, and each was failed once
}

TEST_F(RealtimeFixture, ANewSelectionKeyAtEveryHitAllocatesNothing)
{
    VoiceHarness h;
    MakeSound(h, 3);
    ParameterBlock block;
    block.fileCount = 3;
    ASSERT_TRUE(h.MakeParams(block));
    h.context.SetLoopCount(0);  // loops until the test stops
    ASSERT_EQ(h.Start(), QO_Success);
    uint32_t key = 1000;
    size_t requests = 0;
    size_t media = h.context.MediaRequests().size();
    // 200 hits, each under a key never seen before.
    for (int call = 0; call < 200 * 6; ++call)
    {
        h.context.SetSelectionKey(key++);
        const size_t before = h.heap.RequestCount();
        h.Execute(256);
        requests += h.heap.RequestCount() - before;
    }
    media = h.context.MediaRequests().size() - media;
    EXPECT_EQ(requests, 0u);
    EXPECT_GT(media, 2u * 150);  // the hits did start
    h.End();
}

TEST(CandidateBound, HugeFileCountsRebuildTheListsOfSixtyFourFilesAtOnce)
{
    // Only files 0 to 63 have a mask bit of their own: every count from 64 on
    // gives the lists of 64, with a handful of requests. Default masks leave
    // file 63 out; a mask with bit 63 set keeps it.
    struct Case
    {
        uint64_t mask;
        size_t expectedCount;
    };
    const Case masks[] = {{0x7FFFFFFFFFFFFFFFull, 63}, {~0ull, 64}, {0x8000000000000021ull, 3}};
    const int32_t counts[] = {65, 70, 1000, 1 << 20, 0x7FFFFFFF};
    for (const Case& m : masks)
    {
        QoRecordingAllocator heap;
        auto* params = static_cast<QoBonkelParams*>(CreateBonkelParams(&heap));
        ASSERT_NE(params, nullptr);
        ASSERT_EQ(params->Init(&heap, nullptr, 0), QO_Success);
        ASSERT_EQ(params->SetParameter(kParamExciterFileMask, &m.mask, 8), QO_Success);
        ASSERT_EQ(params->SetParameter(kParamResonatorFileMask, &m.mask, 8), QO_Success);
        const int32_t reference = 64;
        ASSERT_EQ(params->SetParameter(kParamFileCount, &reference, 4), QO_Success);
        const std::vector<int32_t> exciters(params->ExciterList.items,
                                            params->ExciterList.items + params->ExciterList.count);
        const std::vector<int32_t> resonators(params->ResonatorList.items,
                                              params->ResonatorList.items + params->ResonatorList.count);
        ASSERT_EQ(exciters.size(), m.expectedCount);
        for (size_t i = 1; i < exciters.size(); ++i)
            ASSERT_LT(exciters[i - 1], exciters[i]);
        EXPECT_LE(exciters.back(), 63);
        for (int32_t count : counts)
        {
            SCOPED_TRACE("mask " + std::to_string(m.mask) + " count " + std::to_string(count));
            const size_t before = heap.RequestCount();
            ASSERT_EQ(params->SetParameter(kParamFileCount, &count, 4), QO_Success);
            EXPECT_LE(heap.RequestCount() - before, 12u);
            EXPECT_EQ(params->fileCount, count);
            EXPECT_EQ(std::vector<int32_t>(params->ExciterList.items,
                                           params->ExciterList.items + params->ExciterList.count),
                      exciters);
            EXPECT_EQ(std::vector<int32_t>(params->ResonatorList.items,
                                           params->ResonatorList.items + params->ResonatorList.count),
                      resonators);
            EXPECT_GE(params->ExciterWorkingList.capacity, params->ExciterList.count);
            EXPECT_GE(params->ResonatorWorkingList.capacity, params->ResonatorList.count);
        }
        ASSERT_EQ(params->Term(&heap), QO_Success);
        EXPECT_EQ(heap.LiveBlockCount(), 0u);
    }
}

TEST(CandidateBound, InitWithAHugeFileCountScansOnlyTheIndicesAVoiceCanLoad)
{
    // A chosen file index is a signed 16-bit number: Init's sizing scan stops
    // at 32768 indices however large the count, and the voice still plays
    // its two files.
    TearDownSelectionMemory();
    {
        VoiceHarness h;
        h.SetFile(0, Resonant(200, 2, 1200));
        h.SetFile(1, Resonant(260, 3, 1400));
        ParameterBlock block;
        block.fileCount = 0x7FFFFFFF;
        block.exciterMask = block.resonatorMask = 0x3;  // the choice stays on the files there are
        ASSERT_TRUE(h.MakeParams(block));
        ASSERT_EQ(h.Start(), QO_Success);
        EXPECT_LE(h.context.MediaRequests().size(), 32768u + 2u);
        EXPECT_GE(h.context.MediaRequests().size(), 32768u);
        const std::vector<float> out = h.RenderAll(256);
        EXPECT_GT(out.size(), 1000u);
        h.End();
    }
    TearDownSelectionMemory();
}
