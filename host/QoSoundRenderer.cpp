// Renders a whole sound through a loaded plug-in, as a host would.
#include "QoSoundRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "QO/SoundEngine/Common/IQoGlobalContext.h"
#include "QO/SoundEngine/Common/IQoParameterSet.h"
#include "QO/SoundEngine/Common/IQoSourcePlugin.h"
#include "QO/SoundEngine/Common/QoAudioBuffer.h"
#include "QO/SoundEngine/Common/QoAudioFormat.h"
#include "QO/SoundEngine/Common/QoPluginRegistration.h"
#include "QO/SoundEngine/Plugins/QoBonkelWireFormat.h"
#include "QoHostAllocator.h"
#include "QoHostGlobalContext.h"

namespace
{
// Floats after the offered frames that must stay as the host wrote them.
constexpr uint32_t kGuardFloats = 64;
constexpr uint32_t kGuardBits = 0x7FC0B0E1u;  // a quiet NaN no render produces by chance
// Empty buffers in a row, reported as more to come, before the host gives up.
constexpr int kMaxEmptyBuffers = 64;

// The variation generator of a voice: x -> x * 214013 + 2531011 mod 2^32.
constexpr uint32_t kRandomMultiplier = 214013u;
constexpr uint32_t kRandomIncrement = 2531011u;

void PutU32(std::vector<uint8_t>& out, size_t offset, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[offset + size_t(i)] = uint8_t(v >> (8 * i));
}

void PutF32(std::vector<uint8_t>& out, size_t offset, float f)
{
    uint32_t v;
    std::memcpy(&v, &f, 4);
    PutU32(out, offset, v);
}

// Advances an LCG state by `steps` draws in O(log steps).
uint32_t AdvanceRandomState(uint32_t state, uint64_t steps)
{
    uint32_t multiplier = 1;  // accumulated map: x -> multiplier * x + increment
    uint32_t increment = 0;
    uint32_t stepMultiplier = kRandomMultiplier;
    uint32_t stepIncrement = kRandomIncrement;
    while (steps != 0)
    {
        if (steps & 1u)
        {
            multiplier = multiplier * stepMultiplier;
            increment = increment * stepMultiplier + stepIncrement;
        }
        stepIncrement = stepIncrement * stepMultiplier + stepIncrement;
        stepMultiplier = stepMultiplier * stepMultiplier;
        steps >>= 1;
    }
    return multiplier * state + increment;
}

// One draw of the voice's generator: the offset for a range.
float DrawOffset(uint32_t& state, float range)
{
    state = state * kRandomMultiplier + kRandomIncrement;
    const float scale = range * 2.32830644e-10f;
    return float(state) * scale;
}

// Forwards to the process context and remembers the random integers this
// voice was given; the first is the seed of its variation generator.
class VoiceProcessContext final : public IQoGlobalContext
{
public:
    explicit VoiceProcessContext(IQoGlobalContext& process) : process_(process) {}

    QoResult RegisterProcessCallback(uint32_t typeCode, uint32_t companyId, uint32_t pluginId,
                                     QoProcessCallback callback, uint32_t location, void* cookie) override
    {
        return process_.RegisterProcessCallback(typeCode, companyId, pluginId, callback, location, cookie);
    }

    uint32_t GetRandomInteger() override
    {
        const uint32_t value = process_.GetRandomInteger();
        given.push_back(value);
        return value;
    }

    std::vector<uint32_t> given;

private:
    IQoGlobalContext& process_;
};

// Ends a plug-in object (parameter object or instance) through its own Term
// when the host is done with it, also when a render is abandoned.
template <typename T>
class TermOnExit
{
public:
    TermOnExit(T* object, IQoPluginMemAlloc* allocator) : object_(object), allocator_(allocator) {}
    TermOnExit(const TermOnExit&) = delete;
    TermOnExit& operator=(const TermOnExit&) = delete;
    ~TermOnExit()
    {
        if (object_ != nullptr)
            object_->Term(allocator_);
    }
    T* operator->() const { return object_; }
    T* get() const { return object_; }

private:
    T* object_;
    IQoPluginMemAlloc* allocator_;
};

struct FreeDeleter
{
    void operator()(float* p) const { std::free(p); }
};

std::string JoinMessages(const std::vector<QoHostSourceContext::Message>& messages, size_t from)
{
    std::string out;
    for (size_t i = from; i < messages.size(); ++i)
    {
        out += out.empty() ? "; the plug-in said: " : "; ";
        out += "\"" + messages[i].text + "\"";
    }
    return out;
}

// The C heap for the life of the program: what the plug-in keeps across
// renders must not outlive its allocator.
IQoPluginMemAlloc& ProcessHeap()
{
    static QoHostAllocator heap;
    return heap;
}

bool Finite(float v)
{
    return std::isfinite(v);
}
}  // namespace

QoSoundRenderer::QoSoundRenderer(const QoPluginRegistration& plugin, QoHostGlobalContext& process,
                                 IQoPluginMemAlloc* allocator)
    : plugin_(plugin), process_(process), allocator_(allocator ? allocator : &ProcessHeap())
{
}

std::vector<uint8_t> QoSoundRenderer::ParameterBlock(const QoSoundDescription& sound)
{
    std::vector<uint8_t> block(kParamBlockSize, 0);
    PutF32(block, kBlockWeight, sound.weight);
    PutF32(block, kBlockForce, sound.force);
    PutF32(block, kBlockLoopInterval, sound.loopInterval);
    PutF32(block, kBlockStrikePoint, sound.strikePoint);
    PutF32(block, kBlockCoarseness, sound.coarseness);
    PutU32(block, kBlockFileCount, uint32_t(int32_t(sound.files.size())));
    PutU32(block, kBlockExciterMask, uint32_t(sound.exciterMask));
    PutU32(block, kBlockExciterMask + 4, uint32_t(sound.exciterMask >> 32));
    PutU32(block, kBlockResonatorMask, uint32_t(sound.resonatorMask));
    PutU32(block, kBlockResonatorMask + 4, uint32_t(sound.resonatorMask >> 32));
    PutF32(block, kBlockOutputLevel, sound.outputLevel);
    PutF32(block, kBlockWeightRandom, sound.weightRandom);
    PutF32(block, kBlockForceRandom, sound.forceRandom);
    PutF32(block, kBlockStrikePointRandom, sound.strikePointRandom);
    PutF32(block, kBlockCoarsenessRandom, sound.coarsenessRandom);
    return block;
}

std::string QoSoundRenderer::Check(const QoSoundDescription& sound)
{
    if (sound.bufferFrames < 4 || sound.bufferFrames > kMaxBufferFrames || sound.bufferFrames % 4 != 0)
        return "buffer size " + std::to_string(sound.bufferFrames) +
               " is not a multiple of 4 between 4 and 4096 frames";
    if (sound.files.size() > 32767)
        return "a sound holds at most 32767 files, not " + std::to_string(sound.files.size());
    if (sound.loopCount < 0)
        return "loop count " + std::to_string(sound.loopCount) + " is negative (0 means endless)";
    if (!(sound.maxSeconds > 0.0) || !std::isfinite(sound.maxSeconds))
        return "the longest render must be a positive number of seconds";
    const struct
    {
        const char* name;
        float value;
    } values[] = {
        {"Weight", sound.weight},
        {"Force", sound.force},
        {"StrikePoint", sound.strikePoint},
        {"Coarseness", sound.coarseness},
        {"OutputLevel", sound.outputLevel},
        {"LoopInterval", sound.loopInterval},
        {"WeightRandom", sound.weightRandom},
        {"ForceRandom", sound.forceRandom},
        {"StrikePointRandom", sound.strikePointRandom},
        {"CoarsenessRandom", sound.coarsenessRandom},
    };
    for (const auto& v : values)
        if (!Finite(v.value))
            return std::string(v.name) + " is not a finite number";
    return {};
}

QoHitValues QoSoundRenderer::HitValues(const QoSoundDescription& sound, uint32_t voiceSeed, uint32_t hitNumber)
{
    QoHitValues values{sound.weight, sound.force, sound.strikePoint, sound.coarseness};
    if (hitNumber < 2)
        return values;
    uint32_t state = AdvanceRandomState(voiceSeed, 4 * uint64_t(hitNumber - 2));
    values.weight = sound.weight + DrawOffset(state, sound.weightRandom);
    values.force = sound.force + DrawOffset(state, sound.forceRandom);
    values.strikePoint = sound.strikePoint + DrawOffset(state, sound.strikePointRandom);
    values.coarseness = sound.coarseness + DrawOffset(state, sound.coarsenessRandom);
    return values;
}

QoRenderResult QoSoundRenderer::Render(const QoSoundDescription& sound, uint32_t voices, uint32_t gapFrames)
{
    return Guarded(sound, voices, gapFrames, true);
}

QoRenderResult QoSoundRenderer::Prepare(const QoSoundDescription& sound)
{
    return Guarded(sound, 1, 0, false);
}

QoRenderResult QoSoundRenderer::Guarded(const QoSoundDescription& sound, uint32_t voices, uint32_t gapFrames,
                                        bool execute)
{
    try
    {
        return Run(sound, voices, gapFrames, execute);
    }
    catch (const std::bad_alloc&)
    {
        // Every plug-in object has been ended on the way out.
        QoRenderResult result;
        result.error = "out of memory: the rendered sound does not fit (a shorter --max-seconds or fewer voices)";
        return result;
    }
}

QoRenderResult QoSoundRenderer::Run(const QoSoundDescription& sound, uint32_t voices, uint32_t gapFrames,
                                    bool execute)
{
    QoRenderResult result;
    result.error = Check(sound);
    if (!result.error.empty())
        return result;
    if (voices == 0)
    {
        result.error = "a render needs at least one voice";
        return result;
    }
    if (plugin_.createParams == nullptr || plugin_.createInstance == nullptr)
    {
        result.error = "the plug-in's registration node has no factories";
        return result;
    }

    process_.Seed(sound.seed);
    const uint64_t frameLimit = uint64_t(sound.maxSeconds * kOutputRate);
    const uint32_t bufferFrames = sound.bufferFrames;

    TermOnExit<IQoParameterSet> params(plugin_.createParams(allocator_), allocator_);
    if (params.get() == nullptr)
    {
        result.error = "the plug-in could not create a parameter object";
        return result;
    }
    const std::vector<uint8_t> block = ParameterBlock(sound);
    const struct
    {
        int16_t id;
        int16_t value;
    } updates[] = {
        {kParamExciterSelectMode, sound.exciterSelectMode},
        {kParamExciterFixedIndex, sound.exciterFixedIndex},
        {kParamResonatorSelectMode, sound.resonatorSelectMode},
        {kParamResonatorFixedIndex, sound.resonatorFixedIndex},
    };
    // The block, then the four values it does not carry.
    auto setParameters = [&](QoResult r) {
        for (const auto& u : updates)
        {
            if (r != QO_Success)
                break;
            r = params->SetParameter(u.id, &u.value, sizeof(u.value));
        }
        if (r != QO_Success)
            result.error =
                "the plug-in's parameter object refused the parameters (result " + std::to_string(int(r)) + ")";
        return r == QO_Success;
    };
    if (!setParameters(params->Init(allocator_, block.data(), kParamBlockSize)))
        return result;

    std::unique_ptr<float, FreeDeleter> buffer(
        static_cast<float*>(std::aligned_alloc(64, sizeof(float) * (kMaxBufferFrames + kGuardFloats))));
    if (!buffer)
    {
        result.error = "out of memory";
        return result;
    }
    float* samples = buffer.get();

    uint64_t expectedFrames = 0;
    for (uint32_t v = 0; v < voices; ++v)
    {
        if (v > 0)
        {
            result.samples.insert(result.samples.end(), gapFrames, 0.0f);
            // A voice leaves the variation it drew last in the parameter
            // object; every voice starts again from the values as set.
            if (!setParameters(params->SetFromBlock(block.data(), kParamBlockSize)))
                return result;
        }

        VoiceProcessContext voiceProcess(process_);
        QoHostSourceContext context(&voiceProcess);
        const std::vector<int32_t>& requests = context.MediaRequests();
        for (size_t i = 0; i < sound.files.size(); ++i)
            context.SetMedia(int32_t(i), sound.files[i]);
        context.SetSelectionKey(sound.selectionKey);
        context.SetLoopCount(sound.loopCount);
        const size_t messagesBefore = result.messages.size();
        context.SetMessageSink([&result](const std::string& text, int32_t level) {
            result.messages.push_back(QoHostSourceContext::Message{text, level});
        });

        TermOnExit<IQoSourcePlugin> instance(plugin_.createInstance(allocator_), allocator_);
        if (instance.get() == nullptr)
        {
            result.error = "the plug-in could not create an instance";
            return result;
        }
        QoAudioFormat format{0, 1};
        const QoResult init = instance->Init(allocator_, &context, params.get(), format);
        if (init != QO_Success)
        {
            result.error = "the plug-in refused the sound (Init answered " + std::to_string(int(init)) + ")" +
                           JoinMessages(result.messages, messagesBefore);
            return result;
        }
        if (format.sampleRate != kOutputRate)
        {
            result.error = "the plug-in asked for " + std::to_string(format.sampleRate) +
                           " Hz; this host renders at 48000 Hz";
            return result;
        }

        QoVoiceInfo voice;
        voice.startFrame = result.samples.size();
        voice.seed = voiceProcess.given.empty() ? 0 : voiceProcess.given.front();
        voice.expectedSeconds = instance->GetDuration();
        if (v == 0)
        {
            const double perVoice =
                sound.loopCount == 0 ? double(frameLimit) : double(voice.expectedSeconds) * kOutputRate;
            expectedFrames = uint64_t(perVoice) * voices + uint64_t(gapFrames) * (voices - 1);
        }

        // The first hit's files: what Init asked for after scanning every file.
        const size_t scanned = sound.files.size();
        std::vector<QoHitInfo> hits(1);
        hits[0].voice = v;
        hits[0].startFrame = voice.startFrame;
        if (requests.size() > scanned)
            hits[0].mediaRequests.assign(requests.begin() + std::ptrdiff_t(scanned), requests.end());

        bool failed = false;
        if (execute)
        {
            for (uint32_t g = 0; g < kGuardFloats; ++g)
                std::memcpy(&samples[bufferFrames + g], &kGuardBits, 4);
            float duration = voice.expectedSeconds;
            int emptyBuffers = 0;
            for (;;)
            {
                if (voice.frames >= frameLimit)
                {
                    voice.truncated = true;
                    break;
                }
                const size_t requestsBefore = requests.size();
                QoAudioBuffer out{};
                out.samples = samples;
                out.reserved = nullptr;
                out.state = 0;
                out.maxFrames = uint16_t(bufferFrames);
                out.validFrames = 0;
                instance->Execute(&out);

                bool guardIntact = true;
                for (uint32_t g = 0; g < kGuardFloats && guardIntact; ++g)
                    guardIntact = std::memcmp(&samples[bufferFrames + g], &kGuardBits, 4) == 0;
                if (!guardIntact || out.validFrames > bufferFrames)
                {
                    result.error = "the plug-in wrote past the " + std::to_string(bufferFrames) + "-frame buffer";
                    failed = true;
                    break;
                }
                if (out.state != QO_DataReady && out.state != QO_NoMoreData)
                {
                    result.error = "the plug-in left buffer state " + std::to_string(out.state) +
                                   " (neither 45, more to come, nor 17, last buffer)";
                    failed = true;
                    break;
                }

                // A hit starts with the first Execute after a boundary: a voice
                // with several files asks for media then, and a finite voice
                // counts one hit less in its remaining duration.
                const float durationNow = instance->GetDuration();
                const bool asked = requests.size() > requestsBefore;
                if (asked || (sound.loopCount != 0 && durationNow != duration))
                {
                    QoHitInfo hit;
                    hit.voice = v;
                    hit.startFrame = result.samples.size();
                    if (asked)
                        hit.mediaRequests.assign(requests.begin() + std::ptrdiff_t(requestsBefore),
                                                 requests.end());
                    else
                        hit.mediaRequests = hits.back().mediaRequests;  // the files stay
                    hits.push_back(std::move(hit));
                }
                duration = durationNow;

                const uint64_t take = std::min<uint64_t>(out.validFrames, frameLimit - voice.frames);
                result.samples.insert(result.samples.end(), samples, samples + take);
                voice.frames += take;
                if (progress_)
                    progress_(result.samples.size(), expectedFrames);
                if (out.state == QO_NoMoreData)
                    break;
                emptyBuffers = out.validFrames == 0 ? emptyBuffers + 1 : 0;
                if (emptyBuffers >= kMaxEmptyBuffers)
                {
                    result.error = "the plug-in keeps returning empty buffers without ending the voice";
                    failed = true;
                    break;
                }
            }
        }
        if (failed)
            return result;

        for (size_t h = 0; h < hits.size(); ++h)
        {
            QoHitInfo& hit = hits[h];
            if (!hit.mediaRequests.empty())
                hit.exciterFile = hit.mediaRequests[0];
            if (hit.mediaRequests.size() > 1)
                hit.resonatorFile = hit.mediaRequests[1];
            const QoHitValues values = HitValues(sound, voice.seed, uint32_t(h + 1));
            hit.weight = values.weight;
            hit.force = values.force;
            hit.strikePoint = values.strikePoint;
            hit.coarseness = values.coarseness;
            result.hits.push_back(std::move(hit));
        }
        result.voices.push_back(voice);
    }
    result.ok = true;
    return result;
}
