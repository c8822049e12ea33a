// Host boundary: result codes, record layouts, and the host-side pieces.
#include <gtest/gtest.h>

#include <cstring>

#include "QO/SoundEngine/Common/QoAudioBuffer.h"
#include "QO/SoundEngine/Common/QoAudioFormat.h"
#include "QO/SoundEngine/Common/QoPluginInfo.h"
#include "QO/SoundEngine/Common/QoPluginRegistration.h"
#include "QO/SoundEngine/Common/QoTypes.h"
#include "QoHostAllocator.h"
#include "QoHostGlobalContext.h"
#include "QoHostSourceContext.h"
#include "QoRecordingAllocator.h"

TEST(HostBoundary, ResultCodes)
{
    EXPECT_EQ(int(QO_Success), 1);
    EXPECT_EQ(int(QO_Fail), 2);
    EXPECT_EQ(int(QO_NoMoreData), 17);
    EXPECT_EQ(int(QO_UnknownParamId), 31);
    EXPECT_EQ(int(QO_DataReady), 45);
}

TEST(HostBoundary, RecordOffsetsFollowPointerWidth)
{
    // Offsets are written in pointer widths so one test serves 32-bit and 64-bit builds: with
    // 8-byte pointers state sits at 16, maxFrames at 20 and validFrames at 22; with 4-byte
    // pointers they sit at 8, 12 and 14.
    const size_t p = sizeof(void*);
    EXPECT_EQ(offsetof(QoAudioBuffer, state), 2 * p);
    EXPECT_EQ(offsetof(QoAudioBuffer, maxFrames), 2 * p + 4);
    EXPECT_EQ(offsetof(QoAudioBuffer, validFrames), 2 * p + 6);
    EXPECT_EQ(offsetof(QoAudioFormat, sampleRate), 0u);
    EXPECT_EQ(offsetof(QoPluginInfo, buildVersion), 4u);
    EXPECT_EQ(offsetof(QoPluginInfo, infoFlag), 8u);
    if (p == 4)
    {
        EXPECT_EQ(sizeof(QoPluginRegistration), 60u);
        EXPECT_EQ(offsetof(QoPluginRegistration, registrationCallback), 32u);
        EXPECT_EQ(offsetof(QoPluginRegistration, reserved2), 36u);
        EXPECT_EQ(sizeof(QoAudioBuffer), 16u);
    }
    else
    {
        EXPECT_EQ(sizeof(QoPluginRegistration), 88u);
        EXPECT_EQ(offsetof(QoPluginRegistration, registrationCallback), 56u);
        EXPECT_EQ(sizeof(QoAudioBuffer), 24u);
    }
}

TEST(HostAllocator, AlignedBlocksAndReallocationKeepsContents)
{
    QoHostAllocator heap;
    // Size 0 must still give a non-null, aligned block that can be freed; 15 and 16 sit either
    // side of the alignment step.
    for (uint32_t size : {0u, 1u, 15u, 16u, 1000u})
    {
        void* block = heap.AllocateMemory(size, "t", 1);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u) << size;
        heap.FreeMemory(block);
    }
    auto* bytes = static_cast<uint8_t*>(heap.AllocateMemory(8, "t", 1));
    for (int i = 0; i < 8; ++i)
        bytes[i] = uint8_t(i + 1);
    bytes = static_cast<uint8_t*>(heap.ReallocateMemory(bytes, 64, "t", 2));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % 16, 0u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(bytes[i], i + 1);
    // Shrinking may move the block, so the pointer is taken again, and only the four bytes that
    // still belong to it are compared.
    bytes = static_cast<uint8_t*>(heap.ReallocateMemory(bytes, 4, "t", 3));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(bytes[i], i + 1);
    heap.FreeMemory(bytes);
    heap.FreeMemory(nullptr);
}

TEST(RecordingAllocator, LogsFailsAndFindsLeaksAndDoubleFrees)
{
    QoRecordingAllocator heap;
    // The index counts from zero: request 0 (A) succeeds and request 1 (B) fails.
    heap.FailNth(1);
    void* a = heap.AllocateMemory(16, "A", 10);
    void* b = heap.AllocateMemory(32, "B", 20);  // fails on purpose
    void* c = heap.ReallocateMemory(a, 48, "C", 30);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    ASSERT_NE(c, nullptr);
    // The reallocation replaced A's 16 bytes with 48 and the failed B adds nothing, so one block
    // of 48 bytes is live.
    EXPECT_EQ(heap.LiveBlockCount(), 1u);
    EXPECT_EQ(heap.LiveBytes(), 48u);

    const auto log = heap.Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].sourceName, "B");
    EXPECT_EQ(log[1].line, 20);
    EXPECT_TRUE(log[1].failed);
    EXPECT_EQ(log[2].kind, QoRecordingAllocator::Kind::Reallocate);

    heap.FreeMemory(c);
    heap.FreeMemory(c);  // double free is counted, not executed
    EXPECT_EQ(heap.BadFreeCount(), 1u);
    EXPECT_EQ(heap.LiveBlockCount(), 0u);

    // A failed reallocation leaves the old block live and the caller's.
    void* d = heap.AllocateMemory(8, "D", 1);
    // This rule picks its victim by source name, so it does not depend on how many requests came
    // before.
    heap.FailWhen([](const QoRecordingAllocator::Request& r) { return r.sourceName == "E"; });
    EXPECT_EQ(heap.ReallocateMemory(d, 80, "E", 2), nullptr);
    EXPECT_EQ(heap.LiveBlockCount(), 1u);
    heap.FreeMemory(d);
}

TEST(HostContexts, MediaMessagesKeysAndRandomIntegers)
{
    QoHostGlobalContext process(42);
    // Queued values come out first, in order; later draws are generated and stay within 31 bits.
    process.QueueRandomIntegers({7, 0x7FFFFFFFu});
    EXPECT_EQ(process.GetRandomInteger(), 7u);
    EXPECT_EQ(process.GetRandomInteger(), 0x7FFFFFFFu);
    for (int i = 0; i < 100; ++i)
        EXPECT_LE(process.GetRandomInteger(), 0x7FFFFFFFu);
    // Queued draws count too: 2 + 100 = 102.
    EXPECT_EQ(process.RandomIntegerCount(), 102u);

    QoHostGlobalContext again(42), other(43);
    uint32_t a = again.GetRandomInteger(), b = other.GetRandomInteger();
    // Created after the others have drawn, yet it repeats the first value for seed 42, so the
    // sequence hangs on the seed alone.
    QoHostGlobalContext same(42);
    EXPECT_EQ(same.GetRandomInteger(), a);
    EXPECT_NE(a, b);

    QoHostSourceContext voice(&process);
    EXPECT_EQ(voice.GetProcessContext(), &process);
    voice.SetMedia(2, std::vector<uint8_t>{1, 2, 3});
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    // Media is stored by id: nothing was set under 1, so the pointer stays null although id 2 has
    // data.
    voice.GetMediaBlock(1, data, size);
    EXPECT_EQ(data, nullptr);
    voice.GetMediaBlock(2, data, size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(data[2], 3);

    std::string sunk;
    voice.SetMessageSink([&](const std::string& text, int32_t level) { sunk = text + "@" + std::to_string(level); });
    voice.PostHostMessage("hello", 2);
    // A posted message is both kept in the list and passed to the sink.
    ASSERT_EQ(voice.Messages().size(), 1u);
    EXPECT_EQ(voice.Messages()[0].text, "hello");
    EXPECT_EQ(sunk, "hello@2");
    voice.SetSelectionKey(99);
    // A negative loop count must come back unchanged, not clamped.
    voice.SetLoopCount(-2);
    EXPECT_EQ(voice.GetSelectionKey(), 99u);
    EXPECT_EQ(voice.GetLoopCount(), -2);
}
