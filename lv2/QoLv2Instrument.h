// The LV2 instrument: MIDI in, the plug-in's voices mixed and resampled out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/core/lv2.h>
#include <lv2/log/logger.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include "QoLv2Bank.h"
#include "QoLv2Resampler.h"
#include "QoLv2Settings.h"

class QoLv2Voice;
class QoPluginSession;

// One instance in the host. run() and work_response() are real-time: they
// only start, mix and fade voices that the worker made, and pass pointers
// back and forth; everything that allocates, locks or touches files (file
// sets, voice making and ending) runs in work(), or inline where the host
// offers no worker.
class QoLv2Instrument
{
public:
    enum Port : uint32_t
    {
        kPortControl = 0,
        kPortNotify,
        kPortOut,
        kPortWeight,
        kPortForceScale,
        kPortStrikePoint,
        kPortCoarseness,
        kPortOutputLevel,
        kPortWeightRandom,
        kPortForceRandom,
        kPortStrikePointRandom,
        kPortCoarsenessRandom,
        kPortExciterSelect,
        kPortExciterIndex,
        kPortResonatorSelect,
        kPortResonatorIndex,
        kPortNoteMode,
        kPortPolyphony,
        kPortChoke,
        kPortLatency,
        kPortCount
    };

    static constexpr const char* kUri = "urn:qobonkel:instrument";
    static constexpr const char* kFilesUri = "urn:qobonkel:instrument#files";
    static constexpr uint32_t kStealFadeFrames = 256;  // at 48 kHz, about 5 ms

    // Null (with a logged reason) when the rate is unusable, urid:map is
    // missing or the plug-in library cannot be loaded from the bundle.
    static QoLv2Instrument* Create(double rate, const char* bundlePath, const LV2_Feature* const* features);
    ~QoLv2Instrument();

    void Connect(uint32_t port, void* data);
    void Run(uint32_t frames);
    LV2_Worker_Status Work(LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle handle, uint32_t size,
                           const void* data);
    LV2_Worker_Status WorkResponse(uint32_t size, const void* data);
    LV2_State_Status Save(LV2_State_Store_Function store, LV2_State_Handle handle, uint32_t flags,
                          const LV2_Feature* const* features);
    LV2_State_Status Restore(LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle, uint32_t flags,
                             const LV2_Feature* const* features);

private:
    static constexpr int32_t kMaxDepth = kLv2MaxVoices + 2;
    static constexpr int32_t kMaxActive = 2 * kLv2MaxVoices;
    static constexpr int32_t kMaxPending = 512;
    static constexpr uint32_t kMaxPathBytes = 3800;

    struct Request;
    struct Response;

    QoLv2Instrument() = default;
    static void BusSource(void* cookie, float* out, uint32_t frames, int64_t first);
    static void LogText(void* cookie, const char* text);
    static LV2_Worker_Status InlineRespond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data);

    QoLv2Settings ReadSettings() const;
    float Control(Port port, float fallback) const;
    void Schedule(uint32_t size, const void* data);
    void SendRetire(QoLv2Voice* voice);
    void InstallReadyVoices(QoLv2Delivery* delivery, bool retireThroughWorker);
    void SendPending();
    void RenderUntil(float* out, uint32_t from, uint32_t to);
    void NoteOn(uint8_t note, uint8_t velocity);
    void NoteOff(uint8_t note);
    void HandleEvent(const LV2_Atom_Event* event);
    void RequestLoad(const char* path, uint32_t length);
    void Install(QoLv2Delivery* delivery);
    void KeepPathsForNotify(const std::string& paths);
    void WriteNotify();
    float NextUniform();
    void DestroyAll();

    struct Uris
    {
        LV2_URID atomPath, atomString, atomObject, atomBlank, atomUrid, atomSequence, midiEvent;
        LV2_URID patchSet, patchGet, patchProperty, patchValue, files;
    } uris_{};

    LV2_URID_Map* map_ = nullptr;
    LV2_Worker_Schedule* schedule_ = nullptr;
    LV2_Log_Logger logger_{};
    bool hasLog_ = false;
    QoPluginSession* session_ = nullptr;
    std::unique_ptr<QoLv2Bank> bank_;
    std::mutex pathsMutex_;  // worker and state save: the paths of the loaded set
    std::string savedPaths_;

    void* ports_[kPortCount] = {};
    QoLv2Resampler resampler_;
    int64_t outputFrame_ = 0;  // host frames produced so far
    uint32_t random_ = 0x9E3779B9u;

    // Audio thread: the current generation and its ready voices by key.
    uint32_t generation_ = 0;
    int32_t noteMode_ = kNoteModeSame;
    int32_t keyCount_ = 0;
    int32_t depth_ = 0;
    QoLv2Voice* ready_[kLv2MaxKeys][kMaxDepth] = {};
    int32_t readyCount_[kLv2MaxKeys] = {};
    QoLv2Voice* active_[kMaxActive] = {};
    int32_t activeCount_ = 0;
    uint64_t noteCounter_ = 0;
    QoLv2Settings sentSettings_;
    bool settingsInFlight_ = false;
    bool started_ = false;
    // Messages that did not fit into the worker's ring, sent again next run.
    QoLv2Voice* pendingRetire_[kMaxPending] = {};
    int32_t pendingRetireCount_ = 0;
    int32_t pendingRefill_[kLv2MaxKeys] = {};
    std::atomic<uint32_t> droppedNotes_{0};  // written by run(), read and cleared by work()
    uint8_t requestBuffer_[4096] = {};
    // The paths of the playing file set, for patch:Set on the notify port.
    LV2_Atom_Forge forge_{};
    char notifyPaths_[kMaxPathBytes + 1] = {};
    uint32_t notifyPathBytes_ = 0;
    bool notifyPending_ = false;
};
