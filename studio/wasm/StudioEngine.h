// The studio module's host: the plug-in's registration, the files the page
// sent, the pads with their voices, the mix of one render quantum.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QoHostGlobalContext.h"
#include "QoSoundRenderer.h"
#include "StudioAllocator.h"
#include "StudioVoice.h"

struct QoPluginRegistration;

// Used on one thread: the audio thread of the page's worklet, or the page's
// own thread for offline renders (a second instance of the module). Start,
// AddMedia and SetPad allocate; Press and Process allocate nothing.
class StudioEngine
{
public:
    static constexpr uint32_t kQuantum = StudioVoice::kQuantum;
    static constexpr uint32_t kMaxPads = 64;
    static constexpr uint32_t kMaxVoicesPerPad = 64;

    // What one press played, for the page.
    struct PressInfo
    {
        int32_t voice = -1;  // slot of the pad, -1 when the pad has no sound
        uint32_t hitNumber = 0;
        uint32_t voiceSeed = 0;
        uint32_t stolen = 0;
        QoHitValues values;
    };

    // Finds the plug-in in the module's registration list and runs its
    // registration callback. False when the list holds no node of it.
    bool Start();

    // A file the page sent, under an id of its own; replaces an earlier one.
    uint8_t* MediaBuffer(uint32_t size);
    void CommitMedia(int32_t id);

    // Sets the sound of a pad (its files by media id) and arms `voices`
    // voices for it: voice v's random integers are seeded with seed + v, so
    // voice 0 plays what `bonkel render --seed SEED` plays. False with
    // Error() set when a file is missing or the plug-in refuses the sound.
    bool SetPad(uint32_t pad, const QoSoundDescription& sound, const std::vector<int32_t>& mediaIds,
                uint32_t voices);
    void ClearPad(uint32_t pad);

    // Starts a hit of the pad at the next Process: the waiting voice that
    // has played the most hits, else the voice pressed longest ago (stolen).
    PressInfo Press(uint32_t pad);

    // Mixes kQuantum frames of every sounding voice; the samples stay valid
    // until the next call.
    const float* Process();
    uint32_t SoundingVoices() const;

    // The whole render of `bonkel render` for a sound, through the host
    // kit's renderer: same parameter block, seeding and buffers, and a
    // process of its own, as the program has: every pad is cleared and the
    // plug-in's process-wide memory of the last files chosen starts empty.
    QoRenderResult RenderSound(const QoSoundDescription& sound, const std::vector<int32_t>& mediaIds,
                               uint32_t voices, uint32_t gapFrames);

    StudioAllocator& Allocator() { return allocator_; }
    const std::string& Error() const { return error_; }

private:
    struct Pad
    {
        QoSoundDescription sound;
        std::vector<std::unique_ptr<StudioVoice>> voices;
    };
    void FreshProcess();
    bool FilesOf(const std::vector<int32_t>& mediaIds, std::vector<QoHostSourceContext::Media>& media,
                 std::vector<StudioSourceContext::File>& files);

    const QoPluginRegistration* plugin_ = nullptr;
    StudioAllocator allocator_;
    QoHostGlobalContext process_;
    std::map<int32_t, QoHostSourceContext::Media> media_;
    std::vector<uint8_t> incoming_;
    Pad pads_[kMaxPads];
    alignas(16) float mix_[kQuantum] = {};
    uint64_t presses_ = 0;
    std::string error_;
};
