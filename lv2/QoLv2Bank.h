// The worker side of the instrument: loaded files, settings, voice making.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "QoLv2Settings.h"
#include "QoLv2SourceContext.h"

class QoLv2Voice;
class QoPluginSession;

// A new set of ready voices, handed from the worker to the audio thread,
// which takes the voices and returns the emptied delivery to the worker for
// deletion through a lock-free list (never through the host's queue).
struct QoLv2Delivery
{
    uint32_t generation = 0;
    uint32_t request = 0;       // the load or settings request it answers
    QoLv2Delivery* nextRetired = nullptr;  // link in the list of emptied deliveries
    int32_t noteMode = kNoteModeSame;
    int32_t keyCount = 0;  // 0: no playable files, notes are silent
    int32_t depth = 0;     // ready voices kept per key
    bool filesChanged = false;  // made for a new file set: tell the host's UI
    std::string paths;          // the file set's paths, one per line
    std::vector<QoLv2Voice*> voices;
};

// Lives on the worker thread (or the thread of instantiate and restore, which
// never run at the same time as the worker). Every file set and every change
// of the settings that are baked into voices starts a new generation; voices
// of older generations still play out but are not replaced.
class QoLv2Bank
{
public:
    using LogFunc = void (*)(void* cookie, const char* text);

    // What one file and one file set may take: far above any analysis of a
    // hit (the demo's files are 6 to 7 KB), far below what would exhaust a
    // host's memory. Larger files are left out with a message.
    static constexpr uint64_t kMaxFileBytes = uint64_t(256) << 20;
    static constexpr uint64_t kMaxSetBytes = uint64_t(1) << 30;

    QoLv2Bank(QoPluginSession& session, LogFunc log, void* cookie);
    // Ends every voice it made that was not destroyed yet (one still in the
    // host's queue at cleanup, say).
    ~QoLv2Bank();
    QoLv2Bank(const QoLv2Bank&) = delete;
    QoLv2Bank& operator=(const QoLv2Bank&) = delete;

    // Loads the analysis files that `paths` names: one or more paths, one per
    // line, each a .bonk file or a folder whose .bonk files are taken in name
    // order. Only regular files are read (a FIFO or device is refused, never
    // waited on), each up to kMaxFileBytes and together up to kMaxSetBytes.
    // Files that cannot be read, are malformed or that the synthesizer
    // refuses are logged and left out. Returns the number of playable files.
    int32_t Load(const std::string& paths);
    const std::string& Paths() const { return paths_; }
    int32_t FileCount() const { return static_cast<int32_t>(names_.size()); }
    const std::vector<std::string>& FileNames() const { return names_; }

    void SetSettings(const QoLv2Settings& settings) { settings_ = settings; }
    const QoLv2Settings& Settings() const { return settings_; }

    // Starts a new generation and makes its ready voices: `depth` per key.
    QoLv2Delivery* MakeDelivery();
    // One more ready voice of the current generation for `key`; null when
    // `generation` is not current or the plug-in refuses.
    QoLv2Voice* MakeVoice(int32_t key, uint32_t generation);
    void Destroy(QoLv2Voice* voice);

    uint32_t Generation() const { return generation_; }

private:
    static void OnMessage(void* cookie, const char* text);
    void Log(const std::string& text);
    float NextUniform();

    QoPluginSession& session_;
    LogFunc log_;
    void* cookie_;
    std::string paths_;
    std::vector<std::string> names_;
    QoLv2SourceContext::Table media_;
    QoLv2Settings settings_;
    uint32_t generation_ = 0;
    uint32_t random_ = 0x2545F491u;
    std::string lastMessage_;
    std::unordered_set<QoLv2Voice*> live_;  // made and not yet destroyed
};
