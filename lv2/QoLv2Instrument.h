// The LV2 instrument: MIDI in, the plug-in's voices mixed and resampled out.
#pragma once

#include <atomic>
#include <cmath>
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
// sets, voice making and ending) runs in work(), instantiate() and
// restore(). Voices and deliveries the audio thread is done with go back
// through lock-free lists that work() empties, so nothing is lost when the
// host's queue is full. Without a host worker, files load at instantiate
// and restore only; run() then plays what is loaded and never loads.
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
        kPortOutRight,
        kPortPan,
        kPortCount
    };

    static constexpr const char* kUri = "urn:qobonkel:instrument";
    static constexpr const char* kFilesUri = "urn:qobonkel:instrument#files";
    static constexpr uint32_t kStealFadeFrames = 256;  // at 48 kHz, about 5 ms
    // The output never goes beyond +-16 (+24 dBFS, the top of Output level
    // on a full-scale sound); a sample past it, or not finite, is limited
    // and the log says so.
    static constexpr float kOutputCeiling = 16.0f;
    // MIDI controllers (general purpose 1 to 4) that set the controls of the
    // same name over their whole range, and the pitch wheel's reach.
    static constexpr uint8_t kCcWeight = 16;
    static constexpr uint8_t kCcForceScale = 17;
    static constexpr uint8_t kCcStrikePoint = 18;
    static constexpr uint8_t kCcCoarseness = 19;
    static constexpr float kBendSemitones = 2.0f;

    // Null (with a logged reason) when the rate is unusable, urid:map is
    // missing or the plug-in library cannot be loaded from the bundle.
    static QoLv2Instrument* Create(double rate, const char* bundlePath, const LV2_Feature* const* features);
    ~QoLv2Instrument();

    void Connect(uint32_t port, void* data);
    // Not real-time. Without a worker, remakes the voices when the controls
    // they are made with differ from those at instantiate or restore.
    void Activate();
    void Run(uint32_t frames);
    LV2_Worker_Status Work(LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle handle, uint32_t size,
                           const void* data);
    LV2_Worker_Status WorkResponse(uint32_t size, const void* data);
    LV2_State_Status Save(LV2_State_Store_Function store, LV2_State_Handle handle, uint32_t flags,
                          const LV2_Feature* const* features);
    LV2_State_Status Restore(LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle, uint32_t flags,
                             const LV2_Feature* const* features);

private:
    // Ready voices one key holds at most (a delivery's depth is cut to it).
    static constexpr int32_t kMaxReadyPerKey = kLv2MaxVoices + 2;
    static constexpr int32_t kMaxActive = 2 * kLv2MaxVoices;
    static constexpr uint32_t kMaxPathBytes = 3800;
    static constexpr int32_t kControlledCount = 4;  // Weight, Force scale, Strike point, Coarseness

    struct Request;
    struct Response;

    QoLv2Instrument() = default;
    static void BusSource(void* cookie, float* out, uint32_t frames, int64_t first);
    static void LogText(void* cookie, const char* text);

    QoLv2Settings ReadSettings();
    float Control(Port port, float fallback) const;
    float ControlledPort(int32_t which) const;
    float Controlled(int32_t which);
    bool Schedule(uint32_t size, const void* data);
    void Discard(QoLv2Voice* voice);
    void VoiceEnded(QoLv2Voice* voice);
    void Discard(QoLv2Delivery* delivery);
    void DrainRetired();
    void DestroyDelivery(QoLv2Delivery* delivery);
    void TakeDelivery();
    void InstallReadyVoices(QoLv2Delivery* delivery);
    void SendPending();
    void SendRequests();
    void RenderUntil(float* out, uint32_t from, uint32_t to);
    uint32_t Limit(float* samples, uint32_t frames);
    void FinishOutput(uint32_t frames);
    void NoteOn(uint8_t note, uint8_t velocity);
    void NoteOff(uint8_t note);
    void HandleEvent(const LV2_Atom_Event* event);
    void HandleMidi(const uint8_t* msg, uint32_t size);
    void KeepPathsForNotify(const std::string& paths);
    void WriteNotify();
    float NextUniform();
    void DestroyAll();
    void Trace(bool& once, const char* text);
    std::string DefaultPaths();
    void LoadHere(const std::string& paths, const QoLv2Settings& settings);
    void InstallHere();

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
    std::string bundlePath_;
    std::mutex pathsMutex_;  // worker and state save: the paths of the loaded set
    std::string savedPaths_;
    bool noFilesLogged_ = false;  // worker, instantiate and restore: "no analysis files set" said once

    void* ports_[kPortCount] = {};
    QoLv2Resampler resampler_;
    int64_t outputFrame_ = 0;  // host frames produced so far
    uint32_t random_ = 0x9E3779B9u;

    // Audio thread: the current generation and its ready voices by key.
    uint32_t generation_ = 0;
    int32_t noteMode_ = kNoteModeSame;
    int32_t keyCount_ = 0;
    int32_t depth_ = 0;
    QoLv2Voice* ready_[kLv2MaxKeys][kMaxReadyPerKey] = {};
    int32_t readyCount_[kLv2MaxKeys] = {};
    QoLv2Voice* active_[kMaxActive] = {};
    int32_t activeCount_ = 0;
    uint64_t noteCounter_ = 0;
    int32_t pendingRefill_[kLv2MaxKeys] = {};
    uint8_t requestBuffer_[4096] = {};

    // Audio thread: the load and settings requests. One is in flight at a
    // time; a file change meanwhile waits in pendingPaths_, and a later one
    // replaces it. The worker answers every request by its number.
    QoLv2Settings sentSettings_;
    uint32_t requestSent_ = 0;
    std::atomic<uint32_t> requestDone_{0};
    std::atomic<uint32_t> epoch_{0};  // advanced by restore: file requests sent before it are stale
    bool started_ = false;
    bool filesKnown_ = false;  // a restore or the files property set the files: no default kit
    bool loadPending_ = false;
    char pendingPaths_[kMaxPathBytes + 1] = {};
    uint32_t pendingPathBytes_ = 0;
    bool tracedNoWorkerFiles_ = false;
    bool tracedNoWorkerSettings_ = false;
    bool tracedLimited_ = false;

    // MIDI controller values that stand in for their control until the
    // control itself moves; NaN when none came.
    float controlled_[kControlledCount] = {NAN, NAN, NAN, NAN};
    float controlSeen_[kControlledCount] = {};
    float bendSemitones_ = 0.0f;

    // Stereo placement, ramped over each block from the last block's gains.
    float panLeft_ = 1.0f;
    float panRight_ = 0.0f;
    bool panStarted_ = false;

    // Worker to audio thread: the newest delivery; audio thread to worker:
    // what it is done with.
    std::atomic<QoLv2Delivery*> mailbox_{nullptr};
    std::atomic<QoLv2Voice*> retiredVoices_{nullptr};
    std::atomic<QoLv2Delivery*> retiredDeliveries_{nullptr};
    std::atomic<bool> drainRequested_{false};

    // Audio thread counts, the worker (or cleanup) reports.
    std::atomic<uint32_t> droppedNotes_{0};
    std::atomic<uint64_t> limitedSamples_{0};
    std::atomic<float> limitedPeak_{0.0f};
    std::atomic<bool> reportRequested_{false};
    uint64_t limitedReported_ = 0;  // worker: limited samples already reported
    int64_t lastReportFrame_ = -1;  // audio thread

    // The paths of the playing file set, for patch:Set on the notify port.
    LV2_Atom_Forge forge_{};
    char notifyPaths_[kMaxPathBytes + 1] = {};
    uint32_t notifyPathBytes_ = 0;
    bool notifyPending_ = false;
};
