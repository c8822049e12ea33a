// Fuzz target for a whole voice: fuzzed parameters and analysis files, Init and a few render calls.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "QO/SoundEngine/Common/IQoParameterSet.h"
#include "QO/SoundEngine/Common/IQoSourcePlugin.h"
#include "QO/SoundEngine/Common/QoAudioBuffer.h"
#include "QO/SoundEngine/Common/QoAudioFormat.h"
#include "QO/SoundEngine/Common/QoPluginRegistration.h"
#include "QoHostAllocator.h"
#include "QoHostGlobalContext.h"
#include "QoHostSourceContext.h"
#include "QoRecordingAllocator.h"
#include "VoiceFuzz.h"

namespace
{
[[noreturn]] void Fail(const char* what, int line)
{
    std::fprintf(stderr, "VoiceFuzz.cpp:%d: check failed: %s\n", line, what);
    std::abort();
}
#define FUZZ_CHECK(condition) ((condition) ? (void)0 : Fail(#condition, __LINE__))

const QoPluginRegistration* Node()
{
    for (const QoPluginRegistration* node = g_pQOPluginList; node != nullptr; node = node->next)
        if (node->typeCode == 2 && node->companyId == 0 && node->pluginId == 184)
            return node;
    return nullptr;
}

// The selection memory is process-wide and keeps the allocator it was made
// from, so it comes from one that lives as long as the process.
QoHostAllocator& ProcessHeap()
{
    static QoHostAllocator* heap = new QoHostAllocator;
    return *heap;
}

constexpr uint32_t kMarkerBits = 0x7FC0A5A5u;
constexpr size_t kGuard = 16;

bool IsMarker(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits == kMarkerBits;
}

// The files of an input, by index, into the host's source context; the
// block's file count follows the number of files (one less, the same or one
// more, so that a missing index is tried too).
void LoadInput(const uint8_t* data, size_t size, const voicefuzz::Controls& c, uint8_t* block,
               QoHostSourceContext& context)
{
    const uint32_t files = uint32_t(c.files % 4) + 1;
    const int32_t fileCount = int32_t(files) + (int32_t(uint8_t(c.fileCountOffset)) % 3) - 1;
    std::memcpy(block + 20, &fileCount, 4);
    size_t at = voicefuzz::kControlBytes + voicefuzz::kBlockBytes;
    for (uint32_t i = 0; i < files && at < size; ++i)
    {
        uint32_t length = 0;
        if (size - at >= 4)
        {
            length = uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 |
                     uint32_t(data[at + 3]) << 24;
            at += 4;
        }
        else
            at = size;
        if (length > size - at || i + 1 == files)
            length = uint32_t(size - at);
        context.SetMedia(int32_t(i), std::vector<uint8_t>(data + at, data + at + length));
        at += length;
    }
    context.SetLoopCount(c.loopCount);
    context.SetSelectionKey(c.files & 0xF0);  // a few keys
}

// Makes the selection memory exist first on the long-lived heap: Init
// acquires it before it looks at the file count.
void PrimeSelectionMemory(const QoPluginRegistration* node, QoHostGlobalContext& process)
{
    static bool primed = false;
    if (primed)
        return;
    primed = true;
    IQoParameterSet* empty = node->createParams(&ProcessHeap());
    FUZZ_CHECK(empty != nullptr);
    const uint8_t none[voicefuzz::kBlockBytes] = {};
    empty->Init(&ProcessHeap(), none, sizeof(none));
    IQoSourcePlugin* primer = node->createInstance(&ProcessHeap());
    QoHostSourceContext primerContext(&process);
    QoAudioFormat format{0, 1};
    FUZZ_CHECK(primer->Init(&ProcessHeap(), &primerContext, empty, format) == QO_Fail);
    primer->Term(&ProcessHeap());
    empty->Term(&ProcessHeap());
}

// The parameter object from the block, with the input's selection modes and
// fixed indices.
IQoParameterSet* MakeParams(const QoPluginRegistration* node, const voicefuzz::Controls& c, const uint8_t* block,
                            QoRecordingAllocator& heap)
{
    IQoParameterSet* params = node->createParams(&heap);
    FUZZ_CHECK(params != nullptr);
    FUZZ_CHECK(params->Init(&heap, block, voicefuzz::kBlockBytes) == QO_Success);
    const int16_t selection[4] = {int16_t(c.exciterSelectMode % 3), int16_t(c.exciterFixedIndex),
                                  int16_t(c.resonatorSelectMode % 3), int16_t(c.resonatorFixedIndex)};
    for (int16_t id = 10; id <= 13; ++id)
        FUZZ_CHECK(params->SetParameter(id, &selection[id - 10], 2) == QO_Success);
    return params;
}

// The render calls of an input, each checked: no allocator request, a valid
// answer, samples finite and never subnormal whatever the files hold, and
// nothing written past validFrames.
void PlayInput(IQoSourcePlugin* voice, const voicefuzz::Controls& c, const QoRecordingAllocator& heap)
{
    std::vector<float> samples(4096 + kGuard);
    const uint32_t calls = uint32_t(c.calls % 32) + 1;
    for (uint32_t call = 0; call < calls; ++call)
    {
        if (call != 0 && call == c.resetAt)
            FUZZ_CHECK(voice->Reset() == QO_Success);
        if (call != 0 && call == c.stopAt)
            FUZZ_CHECK(voice->StopLooping() == QO_Success);
        const uint32_t frames = c.bufferFrames != 0 ? uint32_t(c.bufferFrames % 4096) + 1
                                                     : (uint32_t(c.sizes[call % 4]) * 17) % 4096 + 1;
        for (float& s : samples)
            std::memcpy(&s, &kMarkerBits, 4);
        QoAudioBuffer buffer{samples.data(), nullptr, 0, uint16_t(frames), 0};
        const size_t requests = heap.RequestCount();
        voice->Execute(&buffer);
        FUZZ_CHECK(heap.RequestCount() == requests);
        FUZZ_CHECK(buffer.state == QO_DataReady || buffer.state == QO_NoMoreData);
        FUZZ_CHECK(buffer.validFrames <= frames);
        for (uint32_t i = 0; i < buffer.validFrames; ++i)
        {
            FUZZ_CHECK(std::isfinite(samples[i]));
            FUZZ_CHECK(std::fpclassify(samples[i]) != FP_SUBNORMAL);
        }
        for (size_t i = buffer.validFrames; i < samples.size(); ++i)
            FUZZ_CHECK(IsMarker(samples[i]));
        FUZZ_CHECK(std::isfinite(voice->GetDuration()));
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < voicefuzz::kControlBytes + voicefuzz::kBlockBytes)
        return 0;
    const QoPluginRegistration* node = Node();
    FUZZ_CHECK(node != nullptr);

    voicefuzz::Controls c;
    std::memcpy(&c, data, sizeof(c));
    uint8_t block[voicefuzz::kBlockBytes];
    std::memcpy(block, data + voicefuzz::kControlBytes, sizeof(block));
    QoHostGlobalContext process(c.loopCount);
    QoHostSourceContext context(&process);
    LoadInput(data, size, c, block, context);
    PrimeSelectionMemory(node, process);

    // A host refuses absurd requests; so does this one, to keep runs fast
    // (a voice's buffers follow its files' counts, the resampled exciter
    // stays within its window whatever the rate).
    QoRecordingAllocator heap;
    heap.FailWhen([](const QoRecordingAllocator::Request& r) { return r.size > (64u << 20); });
    IQoParameterSet* params = MakeParams(node, c, block, heap);
    IQoSourcePlugin* voice = node->createInstance(&heap);
    FUZZ_CHECK(voice != nullptr);
    QoAudioFormat format{0, 1};
    const QoResult result = voice->Init(&heap, &context, params, format);
    FUZZ_CHECK(result == QO_Success || result == QO_Fail);
    if (result == QO_Success)
        PlayInput(voice, c, heap);
    FUZZ_CHECK(voice->Term(&heap) == QO_Success);
    FUZZ_CHECK(params->Term(&heap) == QO_Success);
    FUZZ_CHECK(heap.LiveBlockCount() == 0);
    FUZZ_CHECK(heap.BadFreeCount() == 0);
    return 0;
}
