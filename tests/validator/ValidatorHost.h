// The validator's host: the loaded plug-in, contexts, sounds and a checked voice driver.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BonkelFile.h"
#include "ParameterBlock.h"
#include "QO/SoundEngine/Common/IQoGlobalContext.h"
#include "QO/SoundEngine/Common/IQoParameterSet.h"
#include "QO/SoundEngine/Common/IQoSourceContext.h"
#include "QO/SoundEngine/Common/IQoSourcePlugin.h"
#include "QO/SoundEngine/Common/QoAudioBuffer.h"
#include "QO/SoundEngine/Common/QoPluginRegistration.h"
#include "QoHostGlobalContext.h"
#include "QoHostSourceContext.h"
#include "QoRecordingAllocator.h"
#include "Validator.h"

namespace validator
{
constexpr uint32_t kOutputRate = 48000;
// The largest buffer a host offers through the 16-bit frame count that the
// validator uses; the plug-in's own limit per render is 4096.
constexpr uint32_t kLargestBuffer = 16384;

// Loads the library once for the process (RTLD_NOW | RTLD_LOCAL) and finds
// the node with type 2, company 0 and plug-in 184.
bool LoadPlugin(const std::string& path, std::string& error);
const QoPluginRegistration* Plugin();

// The host allocator that owns the process-wide selection memory. The memory
// keeps a pointer to the allocator it was created from, so it must come from
// one that outlives every voice: EnsureSelectionMemory creates it from this
// one (through an Init that stops at the file count) when there is none.
QoRecordingAllocator& ProcessHeap();
void EnsureSelectionMemory();
// Runs the plug-in's teardown through the host's process callback (reason 1
// registers it, location 128 runs it). No voice may be alive.
void TearDownSelectionMemory();
// A selection key no other voice of the run has used.
uint32_t FreshSelectionKey();

// Pauses the real-time checker while host code runs inside a render call:
// the host's own locks and logs are not the plug-in's doing.
class HostCallScope
{
public:
    HostCallScope();
    ~HostCallScope();
    HostCallScope(const HostCallScope&) = delete;
    HostCallScope& operator=(const HostCallScope&) = delete;
};

// The host's process context, reached by the plug-in through HostCallScope.
class ProcessContext : public IQoGlobalContext
{
public:
    explicit ProcessContext(uint32_t seed) : host(seed) {}
    QoResult RegisterProcessCallback(uint32_t typeCode, uint32_t companyId, uint32_t pluginId,
                                     QoProcessCallback callback, uint32_t location, void* cookie) override;
    uint32_t GetRandomInteger() override;
    virtual ~ProcessContext() = default;

    QoHostGlobalContext host;
};

// The host's per-voice context, reached by the plug-in through HostCallScope.
class SourceContext : public IQoSourceContext
{
public:
    explicit SourceContext(ProcessContext* process) : host(process), process_(process) {}
    IQoGlobalContext* GetProcessContext() override;
    void GetMediaBlock(int32_t index, const uint8_t*& data, uint32_t& size) override;
    void PostHostMessage(const char* text, int32_t level) override;
    uint32_t GetSelectionKey() override;
    int16_t GetLoopCount() override;
    virtual ~SourceContext() = default;

    QoHostSourceContext host;

private:
    ProcessContext* process_;
};

// One sound: its analysis files by index and the values its parameter
// object gets. Select modes and fixed indices are sent after Init when set.
struct Sound
{
    std::string name;
    std::vector<QoHostSourceContext::Media> media;
    ParameterBlock block;
    int16_t exciterSelectMode = 1;
    int16_t resonatorSelectMode = 1;
    int16_t exciterFixedIndex = 0;
    int16_t resonatorFixedIndex = 0;
    bool sendSelection = false;
    // Facts the checks rely on.
    bool modes = true;       // some file has modes
    bool wideband = true;    // some file has excitation samples
};

QoHostSourceContext::Media EncodeMedia(const bonkel::BonkelFile& file);

// A parameter object made by the plug-in's factory on `heap`.
class Params
{
public:
    explicit Params(IQoPluginMemAlloc& heap) : heap_(heap) {}
    ~Params() { Term(); }
    Params(const Params&) = delete;
    Params& operator=(const Params&) = delete;

    // Factory, Init with the block, then the selection ids if the sound sets them.
    bool Create(const Sound& sound);
    void Term();
    IQoParameterSet* get() const { return object_; }

private:
    IQoPluginMemAlloc& heap_;
    IQoParameterSet* object_ = nullptr;
};

// The frames and states a voice must report, derived from the loop count and
// the iteration length, which the voice tells through GetDuration (hits left
// times iteration length). Endless voices need no length: every buffer is
// full. What the plug-in decided where the design leaves it open: a negative
// loop count plays one hit; StopLooping with a hit pending lets that hit play
// as the last; a buffer of more than 4096 frames is rendered as consecutive
// pieces of 4096, each counted as if the host had offered it alone.
class FrameModel
{
public:
    static constexpr uint32_t kPieceFrames = 4096;

    void Start(int16_t loopCount, float duration);
    // The answer expected from a call offered `maxFrames`, given the duration
    // the voice reports after it. False when the model cannot tell (then
    // `frames` and `state` are not set, and `why` says why when that is a
    // fault of the voice).
    bool Predict(uint32_t maxFrames, float durationAfter, uint32_t& frames, uint32_t& state, std::string& why);
    void Reset();
    void StopLooping(float durationAfter);
    bool Ended() const { return ended_; }
    bool Exact() const { return exact_; }
    uint64_t IterationLength() const { return length_; }
    uint32_t HitsStarted() const { return hitsStarted_; }
    int64_t HitsLeft() const { return left_; }

private:
    bool LearnLength(float duration, std::string& why);
    // One piece of at most 4096 frames (a hit it starts takes nextLength_),
    // and one call of pieces; false when the length is unknown.
    bool Piece(uint32_t maxFrames, uint32_t& frames, uint32_t& state);
    bool Call(uint32_t maxFrames, uint32_t& frames, uint32_t& state);

    int32_t loopCount_ = 0;
    int64_t left_ = 0;        // hits left, the current one included; 0 endless
    uint64_t length_ = 0;     // iteration length, 0 while unknown
    uint64_t nextLength_ = 0; // the length a hit started in the call being predicted takes
    uint64_t position_ = 0;   // frames played in the current hit
    bool pending_ = false;    // the next piece starts a hit
    bool stopAfterPending_ = false;
    uint16_t hitCount_ = 0;   // hits started by Execute since Init or Reset
    uint32_t hitsStarted_ = 0;
    uint32_t hitsThisCall_ = 0;
    bool ended_ = false;
    bool exact_ = true;
};

struct ExecuteAnswer
{
    uint32_t validFrames = 0;
    uint32_t state = 0;
};

// A voice of one sound, driven through the host interface only. Every
// Execute fills the buffer and a guard zone after it with a marker and checks:
// state and frame count, the model's prediction, untouched samples past
// validFrames, finite and normal samples, and that no watched allocator sees
// a request during the call.
class Voice
{
public:
    Voice(CaseLog& log, const Sound& sound, QoRecordingAllocator& heap, uint32_t seed, uint32_t key,
          int16_t loopCount);
    ~Voice();
    Voice(const Voice&) = delete;
    Voice& operator=(const Voice&) = delete;

    // Creates the instance and calls Init with `params` (on this voice's heap
    // unless the caller made it elsewhere). Makes sure first that the
    // selection memory exists on the process heap, unless told not to.
    QoResult Init(IQoParameterSet* params, bool ensureSelectionMemory = true);
    ExecuteAnswer Execute(uint32_t maxFrames, std::vector<float>* out = nullptr);
    // Executes with buffers of `frames` (0: random sizes) until the voice ends
    // or `frameLimit` frames were offered.
    std::vector<float> Render(uint32_t frames, size_t frameLimit);
    void Reset();
    void StopLooping();
    float Duration();
    void Term();

    // Allocators that must stay silent during Execute besides the voice's
    // (up to four).
    void Watch(QoRecordingAllocator* heap)
    {
        if (watched_.size() < 4)
            watched_.push_back(heap);
    }
    // Off: the frame model's predictions are not checked (fuzzed media).
    void CheckFrames(bool on) { checkFrames_ = on; }
    // Media indices asked for during the last Execute. A hit start asks for
    // its exciter and then its resonator; a long call renders in passes and
    // may start several hits, and a call may first read the playing exciter
    // again (one lone request, before any hit start). So the hits are the
    // pairs counted from the call's end, and an odd first request is a
    // re-read.
    const std::vector<int32_t>& LastRequests() const { return lastRequests_; }
    // The exciter and resonator of each hit the last Execute started, in order.
    std::vector<std::pair<int32_t, int32_t>> LastHitFiles() const
    {
        std::vector<std::pair<int32_t, int32_t>> hits;
        for (size_t i = lastRequests_.size() % 2; i + 1 < lastRequests_.size(); i += 2)
            hits.emplace_back(lastRequests_[i], lastRequests_[i + 1]);
        return hits;
    }

    bool Ended() const { return ended_; }
    IQoSourcePlugin* Instance() const { return instance_; }
    const FrameModel& Model() const { return model_; }
    uint64_t FramesPlayed() const { return framesPlayed_; }
    // The longest duration the voice reported after Init or a call.
    float LongestDuration() const { return longestDuration_; }

    ProcessContext process;
    SourceContext context;

private:
    CaseLog& log_;
    QoRecordingAllocator& heap_;
    IQoSourcePlugin* instance_ = nullptr;
    int16_t loopCount_;
    std::vector<QoRecordingAllocator*> watched_;
    std::vector<float> buffer_;
    FrameModel model_;
    bool initialised_ = false;
    bool checkFrames_ = true;
    bool ended_ = false;
    float lastDuration_ = 0.0f;
    float longestDuration_ = 0.0f;
    uint64_t framesPlayed_ = 0;
    uint64_t calls_ = 0;
    std::vector<int32_t> lastRequests_;
};

// Compares two renders sample by sample; the largest difference relative to
// the larger peak, or 0 when both are silent. `firstDifference` is the index
// of the first sample whose bits differ (or -1).
double RelativeDifference(const std::vector<float>& a, const std::vector<float>& b, size_t count,
                          long& firstDifference);

// Small random helpers.
uint32_t RandomBelow(std::mt19937& random, uint32_t bound);
float RandomFloat(std::mt19937& random, float lo, float hi);
// A buffer size for "random per call": mostly up to 4096, sometimes 0, 1 or
// more than 4096.
uint32_t RandomBufferSize(std::mt19937& random);
}  // namespace validator
