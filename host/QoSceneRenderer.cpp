// Mixes a timeline of voices, each started at its exact frame, into a stream.
#include "QoSceneRenderer.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <numeric>

#include "QoHostAllocator.h"
#include "QoHostGlobalContext.h"
#include "QoSoundParameters.h"
#include "QoSoundVoice.h"
#include "QoStereoPan.h"

namespace
{
// The C heap for the life of the program: what the plug-in keeps across
// renders must not outlive its allocator.
IQoPluginMemAlloc& ProcessHeap()
{
    // Built on the first call, so a program that gives each renderer its own allocator creates
    // none here.
    static QoHostAllocator heap;
    return heap;
}

std::string EventName(size_t index)
{
    return "event " + std::to_string(index);
}
}  // namespace

// A voice while it sounds, with everything it needs alive beside it.
struct QoSceneRenderer::Playing
{
    uint32_t event = 0;
    uint64_t startFrame = 0;
    float left = 1.0f;   // mono: the gain
    float right = 0.0f;
    // Members are destroyed in reverse order of declaration, so the voice goes first, then its
    // parameters, then the random context it was built with. Keep this order when adding members.
    std::unique_ptr<QoHostGlobalContext> random;
    std::unique_ptr<QoSoundParameters> params;
    std::unique_ptr<QoSoundVoice> voice;  // ended before its parameters (declared after them)
};

QoSceneRenderer::QoSceneRenderer(const QoPluginRegistration& plugin, QoHostGlobalContext& process,
                                 IQoPluginMemAlloc* allocator)
    : plugin_(plugin), process_(process), allocator_(allocator ? allocator : &ProcessHeap())
{
}

// Stops at the first problem in event order and puts the event's index in front of it. Run calls
// this before it starts a voice.
std::string QoSceneRenderer::Check(const std::vector<QoSceneEvent>& events, uint32_t channels)
{
    if (channels < 1 || channels > kMaxChannels)
        return "a scene renders 1 or 2 channels, not " + std::to_string(channels);
    for (size_t i = 0; i < events.size(); ++i)
    {
        const std::string problem = QoSoundRenderer::Check(events[i].sound);
        if (!problem.empty())
            return EventName(i) + ": " + problem;
        // Negative gains pass and turn the voice's polarity over; NaN and the infinities are
        // refused.
        if (!std::isfinite(events[i].gain))
            return EventName(i) + ": the gain is not a finite number";
        // Written as a negated range test so that NaN, for which both comparisons are false, is
        // refused too. It applies to mono scenes as well, although they ignore the pan.
        if (!(events[i].pan >= -1.0f && events[i].pan <= 1.0f))
            return EventName(i) + ": the pan lies outside -1 to 1";
    }
    return {};
}

QoSceneResult QoSceneRenderer::Render(const std::vector<QoSceneEvent>& events, uint32_t channels,
                                      const SampleSink& samples, const HitSink& hits)
{
    QoSceneResult result;
    // Only std::bad_alloc becomes a result here; another exception, such as one thrown by a sink,
    // goes on to the caller. Blocks the sink has already taken stay taken, so a failed render can
    // leave a partial stream behind.
    try
    {
        Run(result, events, channels, samples, hits);
    }
    catch (const std::bad_alloc&)
    {
        result.ok = false;
        result.error = "out of memory while mixing the scene";
    }
    return result;
}

// Builds what the voice needs before the voice itself: the random context, then the parameter
// object, whose Object() is handed to Start. On false the caller drops playing, which also ends
// whatever was made so far.
bool QoSceneRenderer::StartVoice(QoSceneResult& result, Playing& playing, const QoSceneEvent& event,
                                 uint32_t channels)
{
    const std::string name = EventName(playing.event);
    playing.startFrame = event.startFrame;
    if (channels == 1)
        playing.left = event.gain;
    else
    {
        // The factors are worked out once and hold for the whole voice, so MixVoice only
        // multiplies. At pan 0 and gain 1 both sides get cos(pi/4), about 0.707.
        const QoStereoPan placement(event.pan, event.gain);
        playing.left = placement.Left();
        playing.right = placement.Right();
    }
    // A context per voice keeps its random integers independent of how many other voices sound at
    // the same time; process_ stays shared by all of them.
    playing.random = std::make_unique<QoHostGlobalContext>(event.sound.seed);
    playing.params = std::make_unique<QoSoundParameters>(plugin_, *allocator_);
    if (!playing.params->Create(event.sound))
    {
        result.error = name + ": " + playing.params->Error();
        return false;
    }
    playing.voice = std::make_unique<QoSoundVoice>(plugin_, *allocator_, process_, *playing.random);
    const uint32_t index = playing.event;
    // The index is captured by value and result by reference: result outlives the voice, because
    // Run destroys its voices before it returns.
    playing.voice->SetMessageSink([&result, index](const std::string& text, int32_t level) {
        result.messages.push_back(QoSceneMessage{index, text, level});
    });
    if (!playing.voice->Start(event.sound, playing.params->Object()))
    {
        result.error = name + ": " + playing.voice->Error();
        return false;
    }
    return true;
}

// Adds the voice's share of the block at blockStart to the mix; blockUsed
// grows to the last frame it wrote.
bool QoSceneRenderer::MixVoice(QoSceneResult& result, Playing& playing, uint64_t blockStart, uint32_t channels,
                               const HitSink& hits, uint32_t& blockUsed)
{
    // Run starts a voice only once its first frame lies before the block's end, so the offset
    // stays below kBlockFrames. A voice at frame 1500 in the block at 1024 gets offset 476 and is
    // asked for 548 frames; in later blocks its offset is 0.
    const uint32_t offset = playing.startFrame > blockStart ? uint32_t(playing.startFrame - blockStart) : 0;
    const uint32_t n = playing.voice->Render(voiceBlock_.data(), kBlockFrames - offset);
    // The voice counts hit frames from its own start, so the event's start is added to place them
    // in the scene. This comes before the error check, so hits noted during a failing call are
    // still reported.
    for (QoHitInfo& hit : playing.voice->Hits())
    {
        hit.voice = playing.event;
        hit.startFrame += playing.startFrame;
        ++result.hitCount;
        if (hits)
            hits(hit);
    }
    // Without this the next block would report the same hits again, with the start frame added
    // twice.
    playing.voice->Hits().clear();
    if (!playing.voice->Error().empty())
    {
        result.error = EventName(playing.event) + ": " + playing.voice->Error();
        return false;
    }
    const float* in = voiceBlock_.data();
    float* out = mix_.data() + size_t(offset) * channels;
    const float left = playing.left;
    const float right = playing.right;
    if (channels == 1)
        for (uint32_t i = 0; i < n; ++i)
            out[i] += left * in[i];
    else
        for (uint32_t i = 0; i < n; ++i)
        {
            out[2 * i] += left * in[i];
            out[2 * i + 1] += right * in[i];
        }
    blockUsed = std::max(blockUsed, offset + n);
    return true;
}

void QoSceneRenderer::Run(QoSceneResult& result, const std::vector<QoSceneEvent>& events, uint32_t channels,
                          const SampleSink& samples, const HitSink& hits)
{
    result.error = Check(events, channels);
    if (!result.error.empty())
        return;
    // Events by start frame; events at the same frame keep their order (the
    // index breaks ties), so the mix adds voices in a fixed order.
    std::vector<uint32_t> order(events.size());
    // Starts of 500, 0 and 500 give the order 1, 0, 2.
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&events](uint32_t a, uint32_t b) {
        return events[a].startFrame != events[b].startFrame ? events[a].startFrame < events[b].startFrame : a < b;
    });
    // Sized up front because voices end in no fixed order and each record goes to its event's own
    // index.
    result.voices.assign(events.size(), QoVoiceInfo{});
    voiceBlock_.assign(kBlockFrames, 0.0f);
    mix_.assign(size_t(kBlockFrames) * channels, 0.0f);

    std::vector<std::unique_ptr<Playing>> playing;
    size_t next = 0;
    // A lower bound for the progress callback, raised as voices start and their lengths become
    // known; the total it reports can therefore grow during a render.
    uint64_t expectedFrames = events.empty() ? 0 : events[order.back()].startFrame;
    uint64_t blockStart = 0;
    while (next < order.size() || !playing.empty())
    {
        // Start every voice whose first frame falls into this block.
        while (next < order.size() && events[order[next]].startFrame < blockStart + kBlockFrames)
        {
            // The test is strict: an event at frame 1024 waits for the block that begins there.
            // Because the order is sorted, the first event that lies too late ends the search.
            auto p = std::make_unique<Playing>();
            p->event = order[next];
            if (!StartVoice(result, *p, events[order[next]], channels))
                return;
            expectedFrames = std::max(expectedFrames, p->startFrame + p->voice->ExpectedFrames());
            playing.push_back(std::move(p));
            ++next;
        }
        // MixVoice adds to the buffer, so it must start each block at zero. With no voice sounding
        // but events still to come, the zeros go out as silence.
        std::fill(mix_.begin(), mix_.end(), 0.0f);
        uint32_t blockUsed = 0;
        // No increment here: erasing a voice moves the next one into slot v, which must then be
        // visited.
        for (size_t v = 0; v < playing.size();)
        {
            if (!MixVoice(result, *playing[v], blockStart, channels, hits, blockUsed))
                return;
            if (playing[v]->voice->Ended())
            {
                // Taken before the erase below destroys the voice.
                QoVoiceInfo info = playing[v]->voice->Info();
                info.startFrame = playing[v]->startFrame;
                result.voices[playing[v]->event] = info;
                playing.erase(playing.begin() + std::ptrdiff_t(v));
            }
            else
                ++v;
        }
        // The last block ends with the last voice's last frame.
        const bool done = next == order.size() && playing.empty();
        // A single voice of 1500 frames at frame 1000 yields blocks of 1024, 1024 and 452 frames,
        // 2500 in all. The count is 0 when the last voice reports its end without writing anything
        // at offset 0, and then the sink is not called.
        const uint32_t frames = done ? blockUsed : kBlockFrames;
        if (frames > 0 && !samples(mix_.data(), frames))
        {
            result.error = "the output did not take the mixed samples";
            return;
        }
        result.frames += frames;
        blockStart += kBlockFrames;
        if (progress_)
            progress_(result.frames, expectedFrames);
    }
    // Reached also for an empty event list, which succeeds with 0 frames and no call to the sink.
    result.ok = true;
}
