// No allocator call at any hit start, whatever failed before it; huge file counts rebuild bounded lists at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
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

// The candidate list a mask gives for `count` files, walked the plain way:
// index i is a candidate when bit i mod 64 of the mask is set, for i below
// the count and below 32768 (the first index a voice can never load).
std::vector<int32_t> MaskWalk(uint64_t mask, int32_t count)
{
    std::vector<int32_t> out;
    for (int32_t i = 0; i < count && i < 32768; ++i)
        if ((mask >> (i % 64)) & 1u)
            out.push_back(i);
    return out;
}

std::vector<int32_t> Items(const PluginArray<int32_t>& list)
{
    return std::vector<int32_t>(list.items, list.items + list.count);
}

TEST(CandidateBound, IndicesFromSixtyFourOnReuseTheMaskBits)
{
    QoRecordingAllocator heap;
    auto* params = static_cast<QoBonkelParams*>(CreateBonkelParams(&heap));
    ASSERT_NE(params, nullptr);
    ASSERT_EQ(params->Init(&heap, nullptr, 0), QO_Success);
    const uint64_t mask = 0x21;
    const int32_t count = 70;
    ASSERT_EQ(params->SetParameter(kParamExciterFileMask, &mask, 8), QO_Success);
    ASSERT_EQ(params->SetParameter(kParamResonatorFileMask, &mask, 8), QO_Success);
    ASSERT_EQ(params->SetParameter(kParamFileCount, &count, 4), QO_Success);
    EXPECT_EQ(Items(params->ExciterList), (std::vector<int32_t>{0, 5, 64, 69}));
    EXPECT_EQ(Items(params->ResonatorList), (std::vector<int32_t>{0, 5, 64, 69}));
    ASSERT_EQ(params->Term(&heap), QO_Success);
    EXPECT_EQ(heap.LiveBlockCount(), 0u);
}

TEST(CandidateBound, HugeFileCountsWalkTheIndicesAVoiceCanLoadWithFewRequests)
{
    // Every index below the count can be a candidate (the mask bits repeat
    // every 64 files), up to 32768, the first index a voice can never load.
    // From empty lists, the largest rebuild (every bit set) grows each list
    // 13 times (capacities 1, 2, 5, ..., 45575) and takes its working list
    // in one request: at most 28 requests for both roles. Later rebuilds of
    // the same or fewer candidates keep the storage and ask for nothing.
    struct Case
    {
        uint64_t mask;
        size_t atTheBound;  // candidates for any count of 32768 or more
    };
    const Case masks[] = {{~0ull, 32768}, {0x7FFFFFFFFFFFFFFFull, 32768 - 512}, {0x8000000000000021ull, 3 * 512}};
    const int32_t counts[] = {65, 70, 1000, 32767, 32768, 32769, 1 << 20, 0x7FFFFFFF};
    for (const Case& m : masks)
    {
        SCOPED_TRACE("mask " + std::to_string(m.mask));
        QoRecordingAllocator heap;
        auto* params = static_cast<QoBonkelParams*>(CreateBonkelParams(&heap));
        ASSERT_NE(params, nullptr);
        ASSERT_EQ(params->Init(&heap, nullptr, 0), QO_Success);
        ASSERT_EQ(params->SetParameter(kParamExciterFileMask, &m.mask, 8), QO_Success);
        ASSERT_EQ(params->SetParameter(kParamResonatorFileMask, &m.mask, 8), QO_Success);
        const size_t first = heap.RequestCount();
        const int32_t largest = 0x7FFFFFFF;
        ASSERT_EQ(params->SetParameter(kParamFileCount, &largest, 4), QO_Success);
        EXPECT_LE(heap.RequestCount() - first, 28u);
        EXPECT_EQ(params->ExciterList.count, m.atTheBound);
        for (int32_t count : counts)
        {
            SCOPED_TRACE("count " + std::to_string(count));
            const size_t before = heap.RequestCount();
            ASSERT_EQ(params->SetParameter(kParamFileCount, &count, 4), QO_Success);
            EXPECT_EQ(heap.RequestCount() - before, 0u);
            EXPECT_EQ(params->fileCount, count);
            EXPECT_EQ(Items(params->ExciterList), MaskWalk(m.mask, count));
            EXPECT_EQ(Items(params->ResonatorList), MaskWalk(m.mask, count));
            EXPECT_GE(params->ExciterWorkingList.capacity, params->ExciterList.count);
            EXPECT_GE(params->ResonatorWorkingList.capacity, params->ResonatorList.count);
        }
        ASSERT_EQ(params->Term(&heap), QO_Success);
        EXPECT_EQ(heap.LiveBlockCount(), 0u);
    }
}

TEST(CandidateBound, AVoiceOnAHugeFileCountChoosesAmongAllTheIndicesItCanLoad)
{
    // A huge count with mask 0x3: Init's sizing scan stops at 32768 indices,
    // the candidates are 0, 1, 64, 65, ... 32704, 32705 (1024 per role), hit
    // starts copy and shorten lists of 1024 without asking the allocator, and
    // the hits choose files beyond 63.
    TearDownSelectionMemory();
    {
        VoiceHarness h;
        const auto shared = std::make_shared<const std::vector<uint8_t>>(bonkel::Encode(Resonant(200, 2, 1200)));
        for (int32_t i = 0; i < 32768; ++i)
            h.context.SetMedia(i, shared);
        ParameterBlock block;
        block.fileCount = 0x7FFFFFFF;
        block.exciterMask = block.resonatorMask = 0x3;
        ASSERT_TRUE(h.MakeParams(block));
        h.context.SetLoopCount(40);
        ASSERT_EQ(h.Start(), QO_Success);
        EXPECT_LE(h.context.MediaRequests().size(), 32768u + 2u);
        EXPECT_GE(h.context.MediaRequests().size(), 32768u);
        const size_t scanned = h.context.MediaRequests().size();
        const size_t before = h.heap.RequestCount();
        const std::vector<float> out = h.RenderAll(256);
        EXPECT_EQ(h.heap.RequestCount() - before, 0u);
        EXPECT_GT(out.size(), 1000u);
        std::set<int32_t> chosen;
        for (size_t i = scanned; i < h.context.MediaRequests().size(); ++i)
            chosen.insert(h.context.MediaRequests()[i]);
        ASSERT_FALSE(chosen.empty());
        for (int32_t index : chosen)
            EXPECT_LE(index % 64, 1) << index;
        EXPECT_GT(*chosen.rbegin(), 63);  // 40 hits, 80 draws from 1024 candidates
        h.End();
    }
    TearDownSelectionMemory();
}
