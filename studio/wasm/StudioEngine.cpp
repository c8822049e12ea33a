// The studio module's host.
#include "StudioEngine.h"

#include <cstring>
#include <utility>

#include "QO/SoundEngine/Common/QoPluginRegistration.h"
#include "QO/SoundEngine/Plugins/QoBonkelWireFormat.h"

// Finds the plug-in in the global registration list, then plays sounds through it on pads or
// renders them offline. Start comes first, since SetPad refuses to work without plugin_. Media
// arrives through MediaBuffer and CommitMedia, SetPad arms a pad's voices with it, Press picks a
// voice, and Process mixes them all. Live voices and offline renders share process_ and
// allocator_, and RenderSound clears every pad before it begins. Failures in Start, FilesOf and
// SetPad leave their reason in error_.
bool StudioEngine::Start()
{
    if (plugin_ != nullptr)
        return true;
    for (const QoPluginRegistration* node = g_pQOPluginList; node != nullptr; node = node->next)
        if (node->typeCode == kBonkelTypeCode && node->companyId == kBonkelCompanyId &&
            node->pluginId == kBonkelPluginId)
        {
            plugin_ = node;
            break;
        }
    if (plugin_ == nullptr)
    {
        error_ = "the module holds no plug-in";
        return false;
    }
    if (plugin_->registrationCallback != nullptr)
        plugin_->registrationCallback(&process_, kBonkelRegistrationReason);
    return true;
}

// The pointer is good only until the next MediaBuffer or CommitMedia call; the caller fills the
// bytes in between.
uint8_t* StudioEngine::MediaBuffer(uint32_t size)
{
    incoming_.assign(size, 0);
    return incoming_.data();
}

void StudioEngine::CommitMedia(int32_t id)
{
    // Committing an id again replaces the map entry only; a pad already set keeps its shared hold
    // on the old bytes.
    media_[id] = std::make_shared<const std::vector<uint8_t>>(std::move(incoming_));
    incoming_.clear();
}

// media holds shared ownership while files holds bare pointers into the same bytes, so media must
// outlive any use of files. On an unknown id both keep the entries added before it.
bool StudioEngine::FilesOf(const std::vector<int32_t>& mediaIds, std::vector<QoHostSourceContext::Media>& media,
                           std::vector<StudioSourceContext::File>& files)
{
    for (int32_t id : mediaIds)
    {
        const auto found = media_.find(id);
        if (found == media_.end())
        {
            error_ = "no file with media id " + std::to_string(id);
            return false;
        }
        media.push_back(found->second);
        files.push_back({found->second->data(), uint32_t(found->second->size())});
    }
    return true;
}

bool StudioEngine::SetPad(uint32_t pad, const QoSoundDescription& sound, const std::vector<int32_t>& mediaIds,
                          uint32_t voices)
{
    if (plugin_ == nullptr || pad >= kMaxPads || voices == 0 || voices > kMaxVoicesPerPad)
    {
        error_ = "no such pad or voice count";
        return false;
    }
    // From here on a failure leaves the pad without voices, while a bad pad or voice count above
    // leaves it as it was.
    ClearPad(pad);
    Pad& target = pads_[pad];
    target.sound = sound;
    std::vector<StudioSourceContext::File> files;
    target.sound.files.clear();
    if (!FilesOf(mediaIds, target.sound.files, files))
        return false;
    const std::string problem = QoSoundRenderer::Check(target.sound);
    if (!problem.empty())
    {
        error_ = problem;
        return false;
    }
    // Each voice gets its own seed: a sound with seed 7 and three voices arms 7, 8 and 9.
    for (uint32_t v = 0; v < voices; ++v)
    {
        auto voice = std::make_unique<StudioVoice>();
        if (!voice->Arm(*plugin_, allocator_, process_, target.sound, files, target.sound.seed + v, error_))
        {
            // Drops the voices armed so far, so a pad has all its voices or none.
            ClearPad(pad);
            return false;
        }
        target.voices.push_back(std::move(voice));
    }
    return true;
}

// Only the voices go; the pad's sound and its media stay until the next SetPad.
void StudioEngine::ClearPad(uint32_t pad)
{
    if (pad < kMaxPads)
        pads_[pad].voices.clear();
}

StudioEngine::PressInfo StudioEngine::Press(uint32_t pad)
{
    PressInfo info;
    if (pad >= kMaxPads || pads_[pad].voices.empty())
        return info;
    auto& voices = pads_[pad].voices;
    StudioVoice* chosen = nullptr;
    int32_t index = -1;
    // The waiting voice that has played the most hits: presses one after
    // another are the hits of one voice (its variation runs from hit to
    // hit); only overlapping presses bring in the others.
    for (size_t v = 0; v < voices.size(); ++v)
        if (!voices[v]->Sounding() && (chosen == nullptr || voices[v]->HitNumber() > chosen->HitNumber()))
        {
            chosen = voices[v].get();
            index = int32_t(v);
        }
    // Every voice is sounding, so the one with the lowest Order() is taken over.
    if (chosen == nullptr)
    {
        for (size_t v = 0; v < voices.size(); ++v)
            if (chosen == nullptr || voices[v]->Order() < chosen->Order())
            {
                chosen = voices[v].get();
                index = int32_t(v);
            }
        // Also added to the hit number below: a stolen voice reporting hit 3 gets the values of
        // hit 4.
        info.stolen = 1;
    }
    chosen->Press(++presses_);
    info.voice = index;
    info.hitNumber = chosen->HitNumber();
    info.voiceSeed = chosen->VoiceSeed();
    // A restarted hit (the plug-in's Reset) copies the values from the
    // parameter object, which already holds the variation drawn for the
    // voice's next hit: it plays those, its exciter keeping its pitch.
    info.values = QoSoundRenderer::HitValues(chosen->Sound(), info.voiceSeed, info.hitNumber + info.stolen);
    return info;
}

const float* StudioEngine::Process()
{
    // All voices render into this one buffer, so it must start silent; the next call overwrites
    // what the returned pointer shows.
    std::memset(mix_, 0, sizeof(mix_));
    for (Pad& pad : pads_)
        for (auto& voice : pad.voices)
            voice->Render(mix_);
    return mix_;
}

uint32_t StudioEngine::SoundingVoices() const
{
    uint32_t count = 0;
    for (const Pad& pad : pads_)
        for (const auto& voice : pad.voices)
            count += voice->Sounding() ? 1u : 0u;
    return count;
}

// Voices go before the teardown callbacks run, then the plug-in is registered again as in Start.
// plugin_ must be set.
void StudioEngine::FreshProcess()
{
    for (uint32_t pad = 0; pad < kMaxPads; ++pad)
        ClearPad(pad);
    process_.RunProcessCallbacks(kBonkelTeardownLocation);
    if (plugin_->registrationCallback != nullptr)
        plugin_->registrationCallback(&process_, kBonkelRegistrationReason);
}

QoRenderResult StudioEngine::RenderSound(const QoSoundDescription& sound, const std::vector<int32_t>& mediaIds,
                                         uint32_t voices, uint32_t gapFrames)
{
    QoRenderResult result;
    if (plugin_ != nullptr)
        FreshProcess();
    QoSoundDescription described = sound;
    described.files.clear();
    std::vector<StudioSourceContext::File> files;
    // The null test comes first, so error_ is used only when FilesOf has just written it.
    if (plugin_ == nullptr || !FilesOf(mediaIds, described.files, files))
    {
        result.error = plugin_ == nullptr ? "the module is not started" : error_;
        return result;
    }
    QoSoundRenderer renderer(*plugin_, process_, &allocator_);
    return renderer.Render(described, voices, gapFrames);
}
