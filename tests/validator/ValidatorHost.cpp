// The validator's host: plug-in loading, contexts, the voice driver and its checks.
#include "ValidatorHost.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "QO/SoundEngine/Common/QoAudioFormat.h"
#include "QoPluginLibrary.h"

#if defined(__has_feature)
#if __has_feature(realtime_sanitizer)
// Without this macro the #if tests below read it as 0, so HostCallScope compiles to an empty
// constructor and destructor.
#define QOV_REALTIME_SANITIZER 1
#include <sanitizer/rtsan_interface.h>
#endif
#endif

// The render call runs in a real-time context: under the real-time sanitizer
// every allocation, lock, sleep or system call reached from it, inside the
// plug-in included, is reported.
#if defined(__clang__) && __clang_major__ >= 20
#define QOV_NONBLOCKING [[clang::nonblocking]]
#else
#define QOV_NONBLOCKING
#endif

namespace validator
{
namespace
{
// These globals are plain and unlocked, so loading, key handout and the selection memory calls
// belong on one thread. g_plugin stays null until LoadPlugin has found a complete node.
QoPluginLibrary* g_library = nullptr;
const QoPluginRegistration* g_plugin = nullptr;
bool g_selectionMemory = false;
uint32_t g_nextKey = 0x51000000u;

// A bit pattern no render writes by chance: a quiet NaN with a payload.
constexpr uint32_t kMarkerBits = 0x7FC0A5A5u;
// Extra samples behind the offered buffer, so that a write past maxFrames lands in memory the
// voice owns and can be reported.
constexpr size_t kGuardFrames = 64;
// Sizes the counter array in Voice::Execute. Voice::Watch stops at the same number of heaps, so
// raising one without the other would overrun the array.
constexpr size_t kMostWatched = 4;

float Marker()
{
    // The bits are copied rather than converted, which keeps the NaN's payload intact for
    // IsMarker.
    float f;
    std::memcpy(&f, &kMarkerBits, 4);
    return f;
}

bool IsMarker(float f)
{
    // A NaN compares unequal to itself, so the test has to be on the bits. It also tells the
    // marker from any other NaN a render might write.
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof(bits));
    return bits == kMarkerBits;
}

#if defined(__clang__) && __clang_major__ >= 20
#pragma clang diagnostic push
// The plug-in's Execute is foreign code the compiler cannot see; the sanitizer
// checks at run time what it reaches.
#pragma clang diagnostic ignored "-Wfunction-effects"
#endif
// The nonblocking attribute makes this call the entry to the real-time context. The checks around
// it in Voice::Execute stay outside, where they may allocate and log.
void ExecuteNonblocking(IQoSourcePlugin* instance, QoAudioBuffer* buffer) QOV_NONBLOCKING
{
    instance->Execute(buffer);
}
#if defined(__clang__) && __clang_major__ >= 20
#pragma clang diagnostic pop
#endif
}  // namespace

bool LoadPlugin(const std::string& path, std::string& error)
{
    // The library object is made once and reused, so a second LoadPlugin opens through the same
    // object.
    if (g_library == nullptr)
        g_library = new QoPluginLibrary;  // stays loaded for the process
    if (!g_library->Open(path))
    {
        error = g_library->Error();
        return false;
    }
    g_plugin = g_library->Find(2, 0, 184);
    if (g_plugin == nullptr)
    {
        error = g_library->Error();
        return false;
    }
    // The rest of the host calls these three pointers without testing them, so an incomplete node
    // is refused here and g_plugin goes back to null.
    if (g_plugin->createInstance == nullptr || g_plugin->createParams == nullptr ||
        g_plugin->registrationCallback == nullptr)
    {
        error = "the registration node lacks a factory or its registration callback";
        g_plugin = nullptr;
        return false;
    }
    return true;
}

const QoPluginRegistration* Plugin()
{
    return g_plugin;
}

QoRecordingAllocator& ProcessHeap()
{
    // Held through a pointer that is not deleted, so no destructor runs at process exit while the
    // plug-in may still refer to the heap.
    static QoRecordingAllocator* heap = new QoRecordingAllocator;  // outlives every voice
    return *heap;
}

void EnsureSelectionMemory()
{
    if (g_selectionMemory)
        return;
    // An Init acquires the memory before it looks at the file count, so a
    // sound without files creates it on the process heap and stops there.
    QoRecordingAllocator& heap = ProcessHeap();
    // A null result leaves g_selectionMemory false, so the next call tries again. g_plugin must
    // already be set by LoadPlugin.
    IQoParameterSet* params = g_plugin->createParams(&heap);
    if (params == nullptr)
        return;
    ParameterBlock block;
    // The count of zero is what makes the Init below stop early; the context therefore needs no
    // media.
    block.fileCount = 0;
    const std::vector<uint8_t> bytes = block.Bytes();
    params->Init(&heap, bytes.data(), uint32_t(bytes.size()));
    IQoSourcePlugin* instance = g_plugin->createInstance(&heap);
    if (instance != nullptr)
    {
        ProcessContext process(1);
        SourceContext context(&process);
        QoAudioFormat format{0, 1};
        // The result is not looked at: this Init is run for its side effect on the heap, and Term
        // follows whatever it answered.
        instance->Init(&heap, &context, params, format);
        instance->Term(&heap);
    }
    params->Term(&heap);
    g_selectionMemory = true;
}

void TearDownSelectionMemory()
{
    // A fresh host holds just the callback registered on the next line, so running location 128
    // reaches nothing that a voice's own context collected.
    QoHostGlobalContext host;
    g_plugin->registrationCallback(&host, 1);
    host.RunProcessCallbacks(128);
    // Clearing the flag lets the next EnsureSelectionMemory build the memory anew.
    g_selectionMemory = false;
}

uint32_t FreshSelectionKey()
{
    // Keys count up from the start value, so they stay distinct until the 32-bit counter wraps.
    return g_nextKey++;
}

HostCallScope::HostCallScope()
{
#if QOV_REALTIME_SANITIZER
    // The disable must be matched by the enable in the destructor. Tying the pair to a scope keeps
    // them balanced on each way out of a host function.
    __rtsan_disable();
#endif
}

HostCallScope::~HostCallScope()
{
#if QOV_REALTIME_SANITIZER
    __rtsan_enable();
#endif
}

QoResult ProcessContext::RegisterProcessCallback(uint32_t typeCode, uint32_t companyId, uint32_t pluginId,
                                                 QoProcessCallback callback, uint32_t location, void* cookie)
{
    // The scope lives until the return value has been computed, so the whole host call runs with
    // the checker paused.
    HostCallScope scope;
    return host.RegisterProcessCallback(typeCode, companyId, pluginId, callback, location, cookie);
}

uint32_t ProcessContext::GetRandomInteger()
{
    HostCallScope scope;
    return host.GetRandomInteger();
}

IQoGlobalContext* SourceContext::GetProcessContext()
{
    // Hands out the wrapper and not its inner host, so that calls the plug-in makes on it pass
    // through HostCallScope too.
    return process_;
}

void SourceContext::GetMediaBlock(int32_t index, const uint8_t*& data, uint32_t& size)
{
    HostCallScope scope;
    host.GetMediaBlock(index, data, size);
}

void SourceContext::PostHostMessage(const char* text, int32_t level)
{
    HostCallScope scope;
    host.PostHostMessage(text, level);
}

uint32_t SourceContext::GetSelectionKey()
{
    HostCallScope scope;
    return host.GetSelectionKey();
}

int16_t SourceContext::GetLoopCount()
{
    HostCallScope scope;
    return host.GetLoopCount();
}

QoHostSourceContext::Media EncodeMedia(const bonkel::BonkelFile& file)
{
    // The encoded bytes are shared and constant, so several voices can hold the same file without
    // copying it.
    return std::make_shared<const std::vector<uint8_t>>(bonkel::Encode(file));
}

bool Params::Create(const Sound& sound)
{
    // Releases an object from an earlier Create, which would otherwise be lost when object_ is
    // overwritten.
    Term();
    object_ = g_plugin->createParams(&heap_);
    if (object_ == nullptr)
        return false;
    const std::vector<uint8_t> bytes = sound.block.Bytes();
    // On this failure and the one below, object_ is kept, and the next Term, Create or the
    // destructor releases it.
    if (object_->Init(&heap_, bytes.data(), uint32_t(bytes.size())) != QO_Success)
        return false;
    if (sound.sendSelection)
    {
        // The order must follow the parameter ids, since id 10 reads values[0]. For example, id 12
        // takes values[2], the resonator's select mode.
        const int16_t values[4] = {sound.exciterSelectMode, sound.exciterFixedIndex, sound.resonatorSelectMode,
                                   sound.resonatorFixedIndex};
        for (int16_t id = 10; id <= 13; ++id)
            if (object_->SetParameter(id, &values[id - 10], sizeof(int16_t)) != QO_Success)
                return false;
    }
    return true;
}

void Params::Term()
{
    if (object_ != nullptr)
        object_->Term(&heap_);
    object_ = nullptr;
}

// ---------------------------------------------------------------------------
// Frame model

void FrameModel::Start(int16_t loopCount, float duration)
{
    // Zero is kept as the mark of an endless voice, while a negative count becomes one hit.
    loopCount_ = loopCount < 0 ? 1 : loopCount;
    left_ = loopCount_;
    length_ = 0;
    position_ = 0;
    pending_ = false;
    stopAfterPending_ = false;
    hitCount_ = 0;
    hitsStarted_ = 0;
    ended_ = false;
    exact_ = true;
    std::string why;
    // The reason is dropped here. Voice::Init notices the failure by an iteration length that is
    // still 0.
    if (left_ > 0 && !LearnLength(duration, why))
        exact_ = false;
}

bool FrameModel::LearnLength(float duration, std::string& why)
{
    // An endless voice has no count to divide by, so its length stays as it was and this is no
    // error.
    if (left_ <= 0)
        return true;
    // The duration covers all the hits left, so it is shared out among them. For example, 0.2 s
    // with 2 hits left gives 0.2 * 48000 / 2 = 4800 frames.
    const double estimate = double(duration) * kOutputRate / double(left_);
    if (estimate >= 16777216.0)
    {
        // Hours per hit, as a file may ask: the float duration no longer
        // tells the length to the frame, so from here on nothing is predicted.
        exact_ = false;
        length_ = uint64_t(estimate);
        return true;
    }
    // The float duration is rarely exact, so the nearest multiple of 4 is taken if it lies within
    // half a frame. 1000.3 is accepted as 1000, while 1002 rounds to 1004, is 2 frames off and is
    // refused.
    const double rounded = 4.0 * std::round(estimate / 4.0);
    if (!std::isfinite(estimate) || rounded < 48.0 || std::fabs(estimate - rounded) > 0.5)
    {
        char text[160];
        std::snprintf(text, sizeof(text),
                      "duration %.9g with %" PRId64 " hits left gives an iteration of %.3f frames, "
                      "not a multiple of 4 of at least 48",
                      double(duration), left_, estimate);
        // The text is filled in for this failure alone. Callers use an empty one to tell "cannot
        // be predicted" from "the voice reported a wrong duration".
        why = text;
        return false;
    }
    length_ = uint64_t(rounded);
    return true;
}

bool FrameModel::Piece(uint32_t maxFrames, uint32_t& frames, uint32_t& state)
{
    // Frames are counted from the start of the current hit, not from the start of the voice.
    uint64_t m = position_;
    if (pending_)
    {
        hitCount_ = uint16_t(hitCount_ + 1);
        ++hitsStarted_;
        ++hitsThisCall_;
        m = 0;
        // The first hit is not counted by hitCount_, so with a loop count of 3 the first start
        // counted here leaves 3 - 1 = 2 hits, the new one included.
        left_ = loopCount_ == 0 ? 0 : int64_t(loopCount_) - hitCount_;
        if (stopAfterPending_)
            left_ = 1;
        stopAfterPending_ = false;
        pending_ = false;
        length_ = nextLength_;
    }
    const uint64_t n = maxFrames;
    if (left_ == 0)
    {
        position_ = m + n;
        frames = uint32_t(n);
        state = 45;
        // A hit becomes pending when the piece reaches or crosses a multiple of the iteration
        // length. While the length is 0 no starts are tracked, and the answer is still a full
        // buffer.
        pending_ = length_ != 0 && (m + n) / length_ != m / length_;
        return true;
    }
    if (length_ == 0)
        return false;
    // Frames from the start of the current hit to the end of the voice. With 2 hits left of 4800
    // frames and position 4000, total is 9600 and 5600 remain.
    const int64_t total = left_ * int64_t(length_);
    // The position can lie past the total, for instance after StopLooping cut the hits left to
    // one. The difference is then held at 0 instead of wrapping.
    const uint64_t remaining = total > int64_t(m) ? uint64_t(total - int64_t(m)) : 0;
    if (remaining > n)
    {
        position_ = m + n;
        frames = uint32_t(n);
        state = 45;
        const uint64_t after = (m + n) / length_;
        // Continuing that example, a piece of 1024 ends at 5024, which is past 4800, so a hit is
        // pending. It starts with the next piece and not inside this one.
        pending_ = int64_t(after) < left_ && after != m / length_;
    }
    else
    {
        // Reached also when exactly n frames remain, so a full buffer can carry the end state 17.
        // Leaving the position at the total makes later calls give 0 frames and 17 again.
        position_ = m + remaining;
        frames = uint32_t(remaining);
        state = 17;
        pending_ = false;
        ended_ = true;
    }
    return true;
}

bool FrameModel::Call(uint32_t maxFrames, uint32_t& frames, uint32_t& state)
{
    hitsThisCall_ = 0;
    frames = 0;
    state = 17;
    uint32_t done = 0;
    // The body runs at least once, so a call of zero frames still starts a pending hit. A call of
    // 10000 is split into 4096, 4096 and 1808.
    do
    {
        const uint32_t piece = std::min(maxFrames - done, kPieceFrames);
        uint32_t pieceFrames = 0;
        if (!Piece(piece, pieceFrames, state))
            return false;
        done += pieceFrames;
        if (state == 17)
            break;
    } while (done < maxFrames);
    frames = done;
    return true;
}

bool FrameModel::Predict(uint32_t maxFrames, float durationAfter, uint32_t& frames, uint32_t& state,
                         std::string& why)
{
    // Once exactness is lost it returns only with Start; Reset does not restore it.
    if (!exact_)
        return false;
    if (maxFrames > kPieceFrames)
    {
        // A longer call is played as pieces of 4096, and a hit may start at
        // any piece. The voice tells only the iteration length of the last
        // hit a call started, so once a hit starts inside such a call the
        // positions that follow are unknown from outside. (The matrix checks
        // long buffers against their pieces played one by one instead.)
        FrameModel trial = *this;
        uint32_t f = 0, st = 0;
        if (pending_ || !trial.Call(maxFrames, f, st) || trial.hitsThisCall_ != 0)
        {
            exact_ = false;
            return false;
        }
        *this = trial;
        frames = f;
        state = st;
        return true;
    }
    // One piece: a hit starts exactly when one is pending, and the duration
    // after the call tells its iteration length.
    if (pending_)
    {
        // The same count Piece will arrive at when it starts the hit. It is needed earlier because
        // durationAfter was read after the start and so already covers the new number of hits.
        int64_t left = loopCount_ == 0 ? 0 : int64_t(loopCount_) - uint16_t(hitCount_ + 1);
        if (stopAfterPending_)
            left = 1;
        if (left > 0)
        {
            // LearnLength divides by left_, so the coming count is lent to it for one call. With a
            // loop count of 3 at its second hit, 0.3 s over 2 hits gives 7200 frames.
            const int64_t kept = left_;
            left_ = left;
            const bool learned = LearnLength(durationAfter, why);
            left_ = kept;
            if (!learned)
            {
                exact_ = false;
                return false;
            }
        }
        // Piece copies nextLength_ into length_ when the hit starts, so it must be set before
        // Call.
        nextLength_ = length_;
    }
    if (!Call(maxFrames, frames, state))
    {
        exact_ = false;
        return false;
    }
    return true;
}

void FrameModel::Reset()
{
    // The hits left, the iteration length and exact_ keep their values. The hits left are worked
    // out again from hitCount_ at the next hit start.
    hitCount_ = 0;
    pending_ = false;
    stopAfterPending_ = false;
    position_ = 0;
    ended_ = false;
}

void FrameModel::StopLooping(float durationAfter)
{
    if (loopCount_ == 0 && length_ == 0)
    {
        // An endless voice never told its iteration length, so where it is
        // within its hit is unknown from here on.
        exact_ = false;
        return;
    }
    // The current hit becomes the last and its position is kept: 1000 frames into a hit of 4800,
    // 3800 remain.
    left_ = 1;
    // Piece would otherwise recompute the hits left from the loop count when it starts the pending
    // hit, and so undo the stop.
    if (pending_)
        stopAfterPending_ = true;
    std::string why;
    if (!LearnLength(durationAfter, why))
        exact_ = false;
}

// ---------------------------------------------------------------------------
// Voice

Voice::Voice(CaseLog& log, const Sound& sound, QoRecordingAllocator& heap, uint32_t seed, uint32_t key,
             int16_t loopCount)
    : process(seed), context(&process), log_(log), heap_(heap), loopCount_(loopCount),
      buffer_(kLargestBuffer + kGuardFrames)
{
    // The position in the list is the media index the plug-in asks for, so an empty entry is
    // skipped without moving the later ones down.
    for (size_t i = 0; i < sound.media.size(); ++i)
        if (sound.media[i])
            context.host.SetMedia(int32_t(i), sound.media[i]);
    context.host.SetSelectionKey(key);
    context.host.SetLoopCount(loopCount);
}

Voice::~Voice()
{
    // Runs before the members are destroyed, so the contexts are still alive while the plug-in
    // shuts down.
    Term();
}

QoResult Voice::Init(IQoParameterSet* params, bool ensureSelectionMemory)
{
    if (ensureSelectionMemory)
        EnsureSelectionMemory();
    instance_ = g_plugin->createInstance(&heap_);
    if (instance_ == nullptr)
        return QO_Fail;  // the factory had no memory
    // The rate starts at 0 so that the check below proves Init wrote it. The channel count starts
    // at the value it must keep.
    QoAudioFormat format{0, 1};
    const QoResult result = instance_->Init(&heap_, &context, params, format);
    // The instance is kept after a failed Init so that Term is still called on it, while
    // initialised_ stays false and blocks the other calls.
    if (result != QO_Success)
        return result;
    initialised_ = true;
    log_.Expect(format.sampleRate == kOutputRate, "Init set the sample rate to %u", format.sampleRate);
    log_.Expect(format.channelCount == 1, "Init changed the channel count to %u", format.channelCount);
    lastDuration_ = instance_->GetDuration();
    longestDuration_ = lastDuration_;
    log_.Expect(std::isfinite(lastDuration_), "GetDuration after Init is %g", double(lastDuration_));
    model_.Start(loopCount_, lastDuration_);
    if (model_.IterationLength() == 0 && loopCount_ > 0)
        log_.Fail("GetDuration after Init (%.9g s, loop count %d) tells no iteration length", double(lastDuration_),
                  loopCount_);
    return result;
}

ExecuteAnswer Voice::Execute(uint32_t maxFrames, std::vector<float>* out)
{
    ExecuteAnswer answer;
    // The state 0 in this default answer is neither 45 nor 17, so it can be told from a real call.
    if (instance_ == nullptr || !initialised_)
        return answer;
    // maxFrames must not exceed kLargestBuffer, because buffer_ holds that many samples plus the
    // guard.
    const size_t span = size_t(maxFrames) + kGuardFrames;
    const float marker = Marker();
    std::fill(buffer_.begin(), buffer_.begin() + span, marker);
    int reservedMarker = 0;
    // The output fields start with values that fail the checks below if Execute leaves them alone:
    // 0xBEEF is 48879, above the largest buffer, and the state is neither 45 nor 17.
    QoAudioBuffer buffer{buffer_.data(), &reservedMarker, 0xA5A5A5A5u, uint16_t(maxFrames), 0xBEEF};

    // All counters are read before the call and compared afterwards, so requests made between
    // calls are not charged to Execute.
    const size_t heapRequests = heap_.RequestCount();
    size_t watchedRequests[kMostWatched] = {};
    for (size_t i = 0; i < watched_.size(); ++i)
        watchedRequests[i] = watched_[i]->RequestCount();
    const size_t mediaRequests = context.host.MediaRequestCount();
    const size_t messages = context.host.Messages().size();

    ExecuteNonblocking(instance_, &buffer);
    ++calls_;

    answer.validFrames = buffer.validFrames;
    answer.state = buffer.state;
    log_.Add("executes", 1);

    const size_t heapAfter = heap_.RequestCount();
    if (heapAfter != heapRequests)
    {
        const std::vector<QoRecordingAllocator::Request> requests = heap_.Log();
        // The count before the call is the index of the first request made during it: with 12
        // earlier requests, that is requests[12]. The minimum keeps the index within the log.
        const QoRecordingAllocator::Request& r = requests[std::min(heapRequests, requests.size() - 1)];
        log_.Fail("call %" PRIu64 ": %zu allocator requests during Execute, the first %s %s:%d", calls_,
                  heapAfter - heapRequests,
                  r.kind == QoRecordingAllocator::Kind::Free       ? "a free"
                  : r.kind == QoRecordingAllocator::Kind::Allocate ? "an allocation"
                                                                   : "a reallocation",
                  r.sourceName.c_str(), r.line);
    }
    for (size_t i = 0; i < watched_.size(); ++i)
    {
        const size_t after = watched_[i]->RequestCount();
        log_.Expect(after == watchedRequests[i], "call %" PRIu64 ": %zu requests to another allocator during Execute",
                    calls_, after - watchedRequests[i]);
    }
    log_.Expect(buffer.samples == buffer_.data() && buffer.reserved == &reservedMarker && reservedMarker == 0,
                "call %" PRIu64 ": Execute changed the buffer's pointers", calls_);
    log_.Expect(buffer.maxFrames == uint16_t(maxFrames), "call %" PRIu64 ": Execute changed maxFrames", calls_);
    log_.Expect(buffer.state == 45 || buffer.state == 17, "call %" PRIu64 ": state %u is neither 45 nor 17", calls_,
                buffer.state);
    log_.Expect(buffer.validFrames <= maxFrames, "call %" PRIu64 ": validFrames %u above maxFrames %u", calls_,
                buffer.validFrames, maxFrames);
    // Limits a wrong validFrames to the offered size, so the scans and the copy below stay inside
    // buffer_.
    const uint32_t valid = std::min<uint32_t>(buffer.validFrames, maxFrames);
    // Covers the unused rest of the buffer as well as the guard. With maxFrames 256 and 100 valid,
    // samples 100 to 319 must still hold the marker.
    for (size_t i = valid; i < span; ++i)
        if (!IsMarker(buffer_[i]))
        {
            log_.Fail("call %" PRIu64 ": sample %zu written (%g) past validFrames %u of maxFrames %u", calls_, i,
                      double(buffer_[i]), valid, maxFrames);
            break;
        }
    for (uint32_t i = 0; i < valid; ++i)
    {
        const float v = buffer_[i];
        // A sample counted as valid but not written still holds the marker, which is a NaN, so it
        // is reported here as well.
        if (!std::isfinite(v) || std::fpclassify(v) == FP_SUBNORMAL)
        {
            log_.Fail("call %" PRIu64 ": sample %u of %u is %s (%g) at frame %" PRIu64, calls_, i, valid,
                      std::isfinite(v) ? "subnormal" : "not finite", double(v), framesPlayed_ + i);
            break;
        }
    }
    // ended_ still describes the earlier calls at this point. It is updated further down, so the
    // buffer that ends the voice is not held to this rule.
    if (ended_)
        log_.Expect(buffer.validFrames == 0 && buffer.state == 17,
                    "call %" PRIu64 ": after the last buffer a call gave %u frames, state %u", calls_,
                    buffer.validFrames, buffer.state);

    // Must be read after the call, because Predict takes a new hit's iteration length from it.
    const float duration = instance_->GetDuration();
    log_.Expect(std::isfinite(duration), "call %" PRIu64 ": GetDuration is %g", calls_, double(duration));
    if (checkFrames_)
    {
        uint32_t frames = 0, state = 0;
        std::string why;
        if (model_.Predict(maxFrames, duration, frames, state, why))
        {
            if (!log_.Expect(frames == buffer.validFrames && state == buffer.state,
                             "call %" PRIu64 " (maxFrames %u, hit %u, iteration %" PRIu64 "): %u frames, state %u; "
                             "expected %u frames, state %u",
                             calls_, maxFrames, model_.HitsStarted() + 1, model_.IterationLength(),
                             buffer.validFrames, buffer.state, frames, state))
                checkFrames_ = false;  // one report per voice; the model has lost step
        }
        else if (!why.empty())
        {
            log_.Fail("call %" PRIu64 ": %s", calls_, why.c_str());
            checkFrames_ = false;
        }
        else
        {
            // The voice's position can no longer be followed from outside
            // (hits started inside a long buffer, StopLooping on an endless
            // voice, hours-long hits): the generic checks go on.
            log_.Add("voices no longer predicted", 1);
            checkFrames_ = false;
        }
    }

    // The host's list grows over the life of the voice, so the part past the earlier count belongs
    // to this call.
    lastRequests_.assign(context.host.MediaRequests().begin() + long(mediaRequests),
                         context.host.MediaRequests().end());
    if (context.host.Messages().size() != messages)
        log_.Add("messages during Execute", context.host.Messages().size() - messages);
    if (buffer.state == 17)
        ended_ = true;
    lastDuration_ = duration;
    longestDuration_ = std::max(longestDuration_, duration);
    framesPlayed_ += valid;
    log_.Add("frames", valid);
    if (out != nullptr)
        out->insert(out->end(), buffer_.begin(), buffer_.begin() + valid);
    return answer;
}

std::vector<float> Voice::Render(uint32_t frames, size_t frameLimit)
{
    std::vector<float> out;
    size_t offered = 0;
    // The limit counts frames offered, not frames received, and is tested between calls. With a
    // limit of 10000 and buffers of 4096 the loop stops at 12288.
    while (!ended_ && offered < frameLimit && instance_ != nullptr && initialised_)
    {
        const uint32_t size = frames != 0 ? frames : RandomBufferSize(log_.Random());
        Execute(size, &out);
        offered += size;
        if (size == 0)
            ++offered;  // zero-frame calls still count towards the limit
    }
    return out;
}

void Voice::Reset()
{
    if (instance_ == nullptr || !initialised_)
        return;
    const size_t requests = heap_.RequestCount();
    log_.Expect(instance_->Reset() == QO_Success, "Reset did not answer QO_Success");
    log_.Expect(heap_.RequestCount() == requests, "Reset made allocator requests");
    // The model is reset together with ended_, so both expect sound again. The call count and
    // framesPlayed_ run on, and so do the numbers in the log messages.
    model_.Reset();
    ended_ = false;
}

void Voice::StopLooping()
{
    if (instance_ == nullptr || !initialised_)
        return;
    const size_t requests = heap_.RequestCount();
    log_.Expect(instance_->StopLooping() == QO_Success, "StopLooping did not answer QO_Success");
    log_.Expect(heap_.RequestCount() == requests, "StopLooping made allocator requests");
    // The duration is read after the stop, when it is taken to cover a single hit.
    model_.StopLooping(instance_->GetDuration());
}

float Voice::Duration()
{
    if (instance_ == nullptr || !initialised_)
        return 0.0f;
    const float d = instance_->GetDuration();
    log_.Expect(std::isfinite(d) && d >= 0.0f, "GetDuration is %g", double(d));
    if (model_.Exact() && !model_.Ended())
    {
        // An endless voice has 0 hits left, so it is expected to report a duration of 0.
        const double expected = double(model_.HitsLeft()) * double(model_.IterationLength()) / kOutputRate;
        // The tolerance is one millionth of the duration but at least 1e-6 s: 0.4 s allows 1e-6 s,
        // and 30 s allows 3e-5 s.
        log_.Expect(std::fabs(double(d) - expected) <= 1e-6 * std::max(1.0, expected),
                    "GetDuration is %.9g s, the hits left and iteration length give %.9g s", double(d), expected);
    }
    return d;
}

void Voice::Term()
{
    if (instance_ == nullptr)
        return;
    log_.Expect(instance_->Term(&heap_) == QO_Success, "Term did not answer QO_Success");
    // Clearing the pointer turns later calls, the destructor's Term included, into no-ops.
    instance_ = nullptr;
    initialised_ = false;
}

double RelativeDifference(const std::vector<float>& a, const std::vector<float>& b, size_t count,
                          long& firstDifference)
{
    firstDifference = -1;
    double peak = 0.0, worst = 0.0;
    // Both vectors must hold at least count samples.
    for (size_t i = 0; i < count; ++i)
    {
        peak = std::max(peak, double(std::fabs(a[i])));
        peak = std::max(peak, double(std::fabs(b[i])));
        worst = std::max(worst, double(std::fabs(double(a[i]) - double(b[i]))));
        // Bits are compared, not values, so 0.0 against -0.0 sets the index although the
        // difference is 0.
        if (firstDifference < 0 && std::memcmp(&a[i], &b[i], sizeof(float)) != 0)
            firstDifference = long(i);
    }
    // Guards the division when both renders are silent. Otherwise, a peak of 0.5 and a largest
    // difference of 0.001 give 0.002.
    return peak == 0.0 ? (worst == 0.0 ? 0.0 : HUGE_VAL) : worst / peak;
}

uint32_t RandomBelow(std::mt19937& random, uint32_t bound)
{
    // The result lies in 0 to bound - 1. A bound of 0 gives 0 without drawing a number, which
    // leaves the generator's sequence unmoved.
    return bound == 0 ? 0 : uint32_t(random() % bound);
}

float RandomFloat(std::mt19937& random, float lo, float hi)
{
    // The quotient is below 1 as a double, but the conversion to float can round it up to 1, so hi
    // itself can come out.
    return lo + (hi - lo) * float(double(random()) / 4294967296.0);
}

uint32_t RandomBufferSize(std::mt19937& random)
{
    // Out of 100 picks, 4 give no frames, 8 give 1 to 16, 80 give 1 to 4096 and the last 8 give
    // 4097 to kLargestBuffer.
    const uint32_t pick = RandomBelow(random, 100);
    if (pick < 4)
        return 0;
    if (pick < 12)
        return 1 + RandomBelow(random, 16);
    if (pick < 92)
        return 1 + RandomBelow(random, 4096);
    return 4097 + RandomBelow(random, kLargestBuffer - 4096);
}
}  // namespace validator
