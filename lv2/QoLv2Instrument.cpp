// The LV2 instrument: MIDI in, the plug-in's voices mixed and resampled out.
#include "QoLv2Instrument.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>

#include "QO/SoundEngine/Plugins/QoBonkelWireFormat.h"
#include "QoLv2PluginHost.h"
#include "QoLv2Presets.h"
#include "QoLv2Voice.h"
#include "QoPluginSession.h"
#include "QoStereoPan.h"

namespace
{
// Save and Restore must use the same key; with a changed string, sessions saved earlier would no
// longer find their files.
constexpr const char* kStateFilesKey = "urn:qobonkel:instrument#files";

enum RequestType : uint32_t
{
    kRequestLoad = 1,  // settings + paths: a new file set (empty paths: the first preset's)
    kRequestSettings,  // settings: a new generation of voices
    kRequestRefill,    // one more ready voice for key, generation
    kRequestDrain,     // end what the audio thread is done with
    kRequestReport,    // log what the audio thread counted
};

enum ResponseType : uint32_t
{
    kResponseVoice = 1,
};

// Walks the host's null-terminated feature list. A null result means either that the feature is
// missing or that it carries no data; a null list is accepted as well.
const void* FindFeature(const LV2_Feature* const* features, const char* uri)
{
    for (int i = 0; features != nullptr && features[i] != nullptr; ++i)
    {
        if (std::strcmp(features[i]->URI, uri) == 0)
            return features[i]->data;
    }
    return nullptr;
}

float Clamp(float v, float lo, float hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// The lines of `lines` (one path each, empty lines dropped) passed through
// `mapOne`, which returns a malloc'd path or null to keep the line as it is.
template <typename MapOne>
std::string MapPathLines(const std::string& lines, MapOne mapOne)
{
    std::string mapped;
    size_t start = 0;
    while (start <= lines.size())
    {
        size_t end = lines.find('\n', start);
        if (end == std::string::npos)
            end = lines.size();
        const std::string one = lines.substr(start, end - start);
        if (!one.empty())
        {
            if (!mapped.empty())
                mapped += '\n';
            char* result = mapOne(one.c_str());
            mapped += result != nullptr ? result : one;
            free(result);
        }
        start = end + 1;
    }
    return mapped;
}

bool Blank(const std::string& text)
{
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The control that MIDI controller `cc` sets, or -1.
int32_t ControlledBy(uint8_t cc)
{
    switch (cc)
    {
    case QoLv2Instrument::kCcWeight: return 0;
    case QoLv2Instrument::kCcForceScale: return 1;
    case QoLv2Instrument::kCcStrikePoint: return 2;
    case QoLv2Instrument::kCcCoarseness: return 3;
    default: return -1;
    }
}

// Controller value 0 to 127 over the control's range; for Weight, 64 is
// 1.0 (as set by default), 0 the lightest and 127 the heaviest.
float ControllerValue(int32_t which, uint8_t value)
{
    const float v = static_cast<float>(value);
    constexpr float kLightest = BonkelParam(kParamWeight).low;
    constexpr float kHeaviest = BonkelParam(kParamWeight).high;
    if (which == 0)
        return value <= 64 ? kLightest + (1.0f - kLightest) * v / 64.0f
                           : 1.0f + (kHeaviest - 1.0f) * (v - 64.0f) / 63.0f;
    return v / 127.0f;
}
}  // namespace

struct QoLv2Instrument::Request
{
    uint32_t type;
    uint32_t number;     // kRequestLoad, kRequestSettings: answered through requestDone_
    uint32_t epoch;      // kRequestLoad: stale once a restore advanced the epoch
    uint32_t generation;
    int32_t key;
    uint32_t pathBytes;  // kRequestLoad: bytes of path text after the record (with its NUL)
    QoLv2Settings settings;
};

// Travels from Work to WorkResponse as raw bytes. Once respond has accepted it, the object behind
// the pointer belongs to the receiving side.
struct QoLv2Instrument::Response
{
    uint32_t type;
    void* pointer;
};

QoLv2Instrument* QoLv2Instrument::Create(double rate, const char* bundlePath, const LV2_Feature* const* features)
{
    auto* self = new (std::nothrow) QoLv2Instrument;
    if (self == nullptr)
        return nullptr;
    self->map_ = static_cast<LV2_URID_Map*>(const_cast<void*>(FindFeature(features, LV2_URID__map)));
    auto* log = static_cast<LV2_Log_Log*>(const_cast<void*>(FindFeature(features, LV2_LOG__log)));
    self->schedule_ = static_cast<LV2_Worker_Schedule*>(const_cast<void*>(FindFeature(features, LV2_WORKER__schedule)));
    lv2_log_logger_init(&self->logger_, self->map_, log);
    self->hasLog_ = log != nullptr;
    if (self->map_ == nullptr)
    {
        lv2_log_error(&self->logger_, "QoBonkel: the host offers no urid:map\n");
        delete self;
        return nullptr;
    }
    if (!self->resampler_.Init(rate))
    {
        lv2_log_error(&self->logger_, "QoBonkel: cannot play at %.3f Hz (whole rates 8000 to 768000 Hz)\n", rate);
        delete self;
        return nullptr;
    }
    LV2_URID_Map* m = self->map_;
    Uris& u = self->uris_;
    u.atomPath = m->map(m->handle, LV2_ATOM__Path);
    u.atomString = m->map(m->handle, LV2_ATOM__String);
    u.atomObject = m->map(m->handle, LV2_ATOM__Object);
    u.atomBlank = m->map(m->handle, LV2_ATOM__Blank);
    u.atomUrid = m->map(m->handle, LV2_ATOM__URID);
    u.atomSequence = m->map(m->handle, LV2_ATOM__Sequence);
    u.midiEvent = m->map(m->handle, LV2_MIDI__MidiEvent);
    u.patchSet = m->map(m->handle, LV2_PATCH__Set);
    u.patchGet = m->map(m->handle, LV2_PATCH__Get);
    u.patchProperty = m->map(m->handle, LV2_PATCH__property);
    u.patchValue = m->map(m->handle, LV2_PATCH__value);
    u.files = m->map(m->handle, kFilesUri);
    lv2_atom_forge_init(&self->forge_, m);

    self->bundlePath_ = bundlePath != nullptr ? bundlePath : "";
    if (!self->bundlePath_.empty() && self->bundlePath_.back() != '/')
        self->bundlePath_ += '/';
    std::string error;
    self->session_ = QoLv2PluginHost::Acquire(self->bundlePath_ + "libQoBonkel.so", error);
    if (self->session_ == nullptr)
    {
        lv2_log_error(&self->logger_, "QoBonkel: cannot load the synthesizer: %s\n", error.c_str());
        delete self;
        return nullptr;
    }
    self->bank_ = std::make_unique<QoLv2Bank>(*self->session_, &QoLv2Instrument::LogText, self);
    if (self->schedule_ == nullptr)
    {
        // Nothing may load in run() without a worker: the first preset's
        // files load now, and a restore may replace them.
        LogText(self, "QoBonkel: the host offers no worker: files load only when the instrument starts and when "
                      "a state or preset is restored; changes of Weight, the file choice, the note mode and the "
                      "voices take effect at the next restore");
        self->LoadHere(std::string(), self->ReadSettings());
        self->InstallHere();
    }
    return self;
}

QoLv2Instrument::~QoLv2Instrument()
{
    if (bank_ && schedule_ == nullptr && limitedSamples_.load() > 0)
    {
        char text[200];
        std::snprintf(text, sizeof text,
                      "QoBonkel: %llu output samples passed +-%.0f or were not finite and were limited (largest "
                      "magnitude %g)",
                      static_cast<unsigned long long>(limitedSamples_.load()), double(kOutputCeiling),
                      double(limitedPeak_.load()));
        LogText(this, text);
    }
    DestroyAll();
    bank_.reset();
    if (session_ != nullptr)
        QoLv2PluginHost::Release();
}

void QoLv2Instrument::DestroyAll()
{
    if (!bank_)
        return;
    DestroyDelivery(mailbox_.exchange(nullptr));
    for (int32_t i = 0; i < activeCount_; ++i)
        bank_->Destroy(active_[i]);
    activeCount_ = 0;
    for (int32_t k = 0; k < kLv2MaxKeys; ++k)
    {
        for (int32_t i = 0; i < readyCount_[k]; ++i)
            bank_->Destroy(ready_[k][i]);
        readyCount_[k] = 0;
    }
    DrainRetired();
}

void QoLv2Instrument::LogText(void* cookie, const char* text)
{
    // Without the host's log the logger writes to stderr.
    auto* self = static_cast<QoLv2Instrument*>(cookie);
    // The text goes in as an argument, not as the format, so a percent sign in a file name is
    // printed as it is.
    lv2_log_error(&self->logger_, "%s\n", text);
}

void QoLv2Instrument::Trace(bool& once, const char* text)
{
    // The host's trace log is the one that run() may use; without a host log
    // nothing is written from the audio thread.
    if (once || !hasLog_)
        return;
    once = true;
    lv2_log_trace(&logger_, "%s\n", text);
}

// Only stores the pointer; ports are read when they are needed. An index outside the table is
// ignored.
void QoLv2Instrument::Connect(uint32_t port, void* data)
{
    if (port < kPortCount)
        ports_[port] = data;
}

void QoLv2Instrument::Activate()
{
    if (schedule_ != nullptr || !bank_)
        return;
    const QoLv2Settings settings = ReadSettings();
    if (settings == sentSettings_)
        return;
    bank_->SetSettings(settings);
    InstallHere();
}

// An unconnected port, a NaN or an infinity gives the fallback, so callers can clamp, round and
// convert the result to an integer.
float QoLv2Instrument::Control(Port port, float fallback) const
{
    const float* p = static_cast<const float*>(ports_[port]);
    if (p == nullptr || !std::isfinite(*p))
        return fallback;
    return *p;
}

// Weight, Force scale, Strike point or Coarseness: the last controller value
// while the control stays where it was when that value came, else the control.
float QoLv2Instrument::ControlledPort(int32_t which) const
{
    static constexpr Port kPorts[kControlledCount] = {kPortWeight, kPortForceScale, kPortStrikePoint,
                                                      kPortCoarseness};
    static constexpr float kDefaults[kControlledCount] = {BonkelParam(kParamWeight).defaultValue, 1.0f,
                                                          BonkelParam(kParamStrikePoint).defaultValue,
                                                          BonkelParam(kParamCoarseness).defaultValue};
    return Control(kPorts[which], kDefaults[which]);
}

float QoLv2Instrument::Controlled(int32_t which)
{
    const float port = ControlledPort(which);
    if (!std::isnan(controlled_[which]))
    {
        if (port == controlSeen_[which])
            return controlled_[which];
        controlled_[which] = NAN;  // the control moved: it takes over again
    }
    return port;
}

QoLv2Settings QoLv2Instrument::ReadSettings()
{
    QoLv2Settings s;
    constexpr BonkelParamInfo kWeight = BonkelParam(kParamWeight);
    s.weight = Clamp(Controlled(0), kWeight.low, kWeight.high);
    s.weightRandom = Clamp(Control(kPortWeightRandom, 0.0f), 0.0f, 1.0f);
    s.exciterSelect = Control(kPortExciterSelect, 1.0f) >= 0.5f ? 1 : 0;
    s.exciterIndex = static_cast<int32_t>(Clamp(std::round(Control(kPortExciterIndex, 0.0f)), 0.0f, 32766.0f));
    s.resonatorSelect = Control(kPortResonatorSelect, 1.0f) >= 0.5f ? 1 : 0;
    s.resonatorIndex = static_cast<int32_t>(Clamp(std::round(Control(kPortResonatorIndex, 0.0f)), 0.0f, 32766.0f));
    s.noteMode = static_cast<int32_t>(Clamp(std::round(Control(kPortNoteMode, 0.0f)), 0.0f, 2.0f));
    s.polyphony = static_cast<int32_t>(Clamp(std::round(Control(kPortPolyphony, 32.0f)), 1.0f, kLv2MaxVoices));
    s.bendSemitones = bendSemitones_;
    return s;
}

// Steps a linear congruential generator that wraps at 32 bits, then takes the upper 24 bits, which
// a float holds exactly. A state of 0x80000000 gives 8388608 / 16777216 = 0.5; the largest result
// stays just below 1.
float QoLv2Instrument::NextUniform()
{
    random_ = random_ * 1664525u + 1013904223u;
    return static_cast<float>(random_ >> 8) * (1.0f / 16777216.0f);
}

bool QoLv2Instrument::Schedule(uint32_t size, const void* data)
{
    return schedule_ != nullptr && schedule_->schedule_work(schedule_->handle, size, data) == LV2_WORKER_SUCCESS;
}

// Audio thread (and restore): hands a voice to the worker to end. A push
// onto a lock-free list; run() asks the worker to empty it.
void QoLv2Instrument::Discard(QoLv2Voice* voice)
{
    QoLv2Voice* head = retiredVoices_.load(std::memory_order_relaxed);
    do
        voice->nextRetired = head;
    while (!retiredVoices_.compare_exchange_weak(head, voice, std::memory_order_release, std::memory_order_relaxed));
}

void QoLv2Instrument::Discard(QoLv2Delivery* delivery)
{
    QoLv2Delivery* head = retiredDeliveries_.load(std::memory_order_relaxed);
    do
        delivery->nextRetired = head;
    while (!retiredDeliveries_.compare_exchange_weak(head, delivery, std::memory_order_release,
                                                     std::memory_order_relaxed));
}

// A voice that has played out. Without a worker no voice can be made in
// its place, so a voice of the playing generation is made ready again.
void QoLv2Instrument::VoiceEnded(QoLv2Voice* voice)
{
    if (schedule_ == nullptr && voice->generation == generation_ && voice->key >= 0 && voice->key < keyCount_ &&
        readyCount_[voice->key] < depth_)
    {
        ready_[voice->key][readyCount_[voice->key]++] = voice;
        return;
    }
    Discard(voice);
}

// Worker, restore and cleanup: ends every voice and delivery handed back.
void QoLv2Instrument::DrainRetired()
{
    drainRequested_.store(false, std::memory_order_relaxed);
    QoLv2Voice* voice = retiredVoices_.exchange(nullptr, std::memory_order_acquire);
    while (voice != nullptr)
    {
        QoLv2Voice* next = voice->nextRetired;
        bank_->Destroy(voice);
        voice = next;
    }
    QoLv2Delivery* delivery = retiredDeliveries_.exchange(nullptr, std::memory_order_acquire);
    while (delivery != nullptr)
    {
        QoLv2Delivery* next = delivery->nextRetired;
        delete delivery;  // its voices went to the ready lists or were discarded one by one
        delivery = next;
    }
}

// Worker, restore and cleanup: a delivery that the audio thread never took.
void QoLv2Instrument::DestroyDelivery(QoLv2Delivery* delivery)
{
    if (delivery == nullptr)
        return;
    for (QoLv2Voice* voice : delivery->voices)
        bank_->Destroy(voice);
    delete delivery;
}

void QoLv2Instrument::SendPending()
{
    for (int32_t k = 0; k < kLv2MaxKeys; ++k)
    {
        while (pendingRefill_[k] > 0)
        {
            Request r{};
            r.type = kRequestRefill;
            r.generation = generation_;
            r.key = k;
            if (!Schedule(sizeof r, &r))
                return;  // the queue is full: the rest next run
            --pendingRefill_[k];
        }
    }
}

// Audio thread: the worker's answers that need no reply travel in flags, a
// file change waits while another load or settings request is in flight.
void QoLv2Instrument::SendRequests()
{
    if (schedule_ == nullptr)
        return;
    if ((retiredVoices_.load(std::memory_order_relaxed) != nullptr ||
         retiredDeliveries_.load(std::memory_order_relaxed) != nullptr) &&
        !drainRequested_.load(std::memory_order_relaxed))
    {
        Request r{};
        r.type = kRequestDrain;
        if (Schedule(sizeof r, &r))
            drainRequested_.store(true, std::memory_order_relaxed);
    }
    const uint64_t limited = limitedSamples_.load(std::memory_order_relaxed);
    if (limited > 0 && !reportRequested_.load(std::memory_order_relaxed) &&
        (lastReportFrame_ < 0 || outputFrame_ - lastReportFrame_ >= int64_t(resampler_.Rate())))
    {
        // At most one report a second of output.
        Request r{};
        r.type = kRequestReport;
        if (Schedule(sizeof r, &r))
        {
            reportRequested_.store(true, std::memory_order_relaxed);
            lastReportFrame_ = outputFrame_;
        }
    }
    SendPending();

    if (requestDone_.load(std::memory_order_acquire) != requestSent_)
        return;  // one load or settings request at a time
    if (!started_ && !filesKnown_ && !loadPending_)
    {
        // No files were set before the first run: the first preset's.
        loadPending_ = true;
        pendingPathBytes_ = 0;
        pendingPaths_[0] = '\0';
    }
    started_ = true;
    const QoLv2Settings settings = ReadSettings();
    if (!loadPending_ && settings == sentSettings_ && (requestSent_ != 0 || filesKnown_))
        return;  // the voices in place are made with these settings
    auto* r = reinterpret_cast<Request*>(requestBuffer_);
    *r = Request{};
    r->type = loadPending_ ? kRequestLoad : kRequestSettings;
    r->number = requestSent_ + 1;
    r->epoch = epoch_.load(std::memory_order_relaxed);
    r->settings = settings;
    uint32_t size = sizeof(Request);
    if (loadPending_)
    {
        r->pathBytes = pendingPathBytes_ + 1;
        std::memcpy(requestBuffer_ + sizeof(Request), pendingPaths_, pendingPathBytes_ + 1);
        size += r->pathBytes;
    }
    if (!Schedule(size, requestBuffer_))
        return;  // asked again next run
    requestSent_ = r->number;
    sentSettings_ = settings;
    loadPending_ = false;
}

void QoLv2Instrument::BusSource(void* cookie, float* out, uint32_t frames, int64_t first)
{
    auto* self = static_cast<QoLv2Instrument*>(cookie);
    std::memset(out, 0, frames * sizeof(float));
    for (int32_t i = 0; i < self->activeCount_;)
    {
        QoLv2Voice* voice = self->active_[i];
        if (voice->Mix(out, frames, first))
        {
            ++i;
            continue;
        }
        self->active_[i] = self->active_[--self->activeCount_];
        self->VoiceEnded(voice);
    }
    // Limited before the resampler too: a value it cannot hold would stay in
    // its filter.
    self->Limit(out, frames);
}

// Audio thread: limits `samples` to the ceiling (not finite: 0) and counts
// what it changed. Returns that count.
uint32_t QoLv2Instrument::Limit(float* samples, uint32_t frames)
{
    uint32_t changed = 0;
    float peak = 0.0f;
    for (uint32_t i = 0; i < frames; ++i)
    {
        const float x = samples[i];
        if (std::fabs(x) <= kOutputCeiling)
            continue;
        ++changed;
        const float magnitude = std::isnan(x) ? INFINITY : std::fabs(x);
        peak = std::max(peak, magnitude);
        samples[i] = std::isnan(x) ? 0.0f : std::copysign(kOutputCeiling, x);
    }
    if (changed > 0)
    {
        limitedSamples_.store(limitedSamples_.load(std::memory_order_relaxed) + changed, std::memory_order_relaxed);
        if (peak > limitedPeak_.load(std::memory_order_relaxed))
            limitedPeak_.store(peak, std::memory_order_relaxed);
        if (schedule_ == nullptr)
            Trace(tracedLimited_, "QoBonkel: the output passed +-16 or was not finite and is being limited");
    }
    return changed;
}

// Renders the frames from `from` up to but not including `to`. outputFrame_ advances only by what
// was rendered, so it stays the position at which the next note starts.
void QoLv2Instrument::RenderUntil(float* out, uint32_t from, uint32_t to)
{
    if (to <= from || out == nullptr)
        return;
    resampler_.Render(out + from, to - from, &QoLv2Instrument::BusSource, this);
    outputFrame_ += to - from;
}

// Audio thread: the mono mix in the first output, limited; with the second
// output connected, placed between the two with the pan control.
void QoLv2Instrument::FinishOutput(uint32_t frames)
{
    auto* left = static_cast<float*>(ports_[kPortOut]);
    auto* right = static_cast<float*>(ports_[kPortOutRight]);
    if (left == nullptr)
        return;
    Limit(left, frames);
    if (right == nullptr)
        return;
    const QoStereoPan target(Control(kPortPan, 0.0f), 1.0f);
    if (!panStarted_)
    {
        panLeft_ = target.Left();
        panRight_ = target.Right();
        panStarted_ = true;
    }
    // Gains move linearly over the block to the pan's new value: no steps.
    const float stepLeft = frames > 0 ? (target.Left() - panLeft_) / static_cast<float>(frames) : 0.0f;
    const float stepRight = frames > 0 ? (target.Right() - panRight_) / static_cast<float>(frames) : 0.0f;
    for (uint32_t i = 0; i < frames; ++i)
    {
        const float t = static_cast<float>(i + 1);
        const float m = left[i];
        left[i] = m * (panLeft_ + stepLeft * t);
        right[i] = m * (panRight_ + stepRight * t);
    }
    panLeft_ = target.Left();
    panRight_ = target.Right();
}

void QoLv2Instrument::NoteOn(uint8_t note, uint8_t velocity)
{
    const int32_t key = QoLv2NoteKey(noteMode_, keyCount_, note);
    if (key < 0)
        return;  // no files: silence
    if (readyCount_[key] == 0)
    {
        droppedNotes_.fetch_add(1, std::memory_order_relaxed);  // the worker has not caught up with the notes
        return;
    }
    QoLv2Voice* voice = ready_[key][--readyCount_[key]];
    // Steal the oldest sounding voice once the limit is reached.
    const int32_t limit = static_cast<int32_t>(Clamp(std::round(Control(kPortPolyphony, 32.0f)), 1.0f, kLv2MaxVoices));
    for (;;)
    {
        int32_t sounding = 0;
        QoLv2Voice* oldest = nullptr;
        for (int32_t i = 0; i < activeCount_; ++i)
        {
            if (active_[i]->Fading())
                continue;
            ++sounding;
            if (oldest == nullptr || active_[i]->age < oldest->age)
                oldest = active_[i];
        }
        if (sounding < limit || oldest == nullptr)
            break;
        oldest->Fade(kStealFadeFrames);
    }
    if (activeCount_ == kMaxActive)
    {
        // Every slot is taken by fading voices: end the oldest at once.
        int32_t oldestIndex = 0;
        for (int32_t i = 1; i < activeCount_; ++i)
        {
            if (active_[i]->age < active_[oldestIndex]->age)
                oldestIndex = i;
        }
        QoLv2Voice* gone = active_[oldestIndex];
        active_[oldestIndex] = active_[--activeCount_];
        VoiceEnded(gone);
    }
    // Force is proportional to the velocity. The random ranges only add, as
    // the synthesizer's own do.
    const float v = static_cast<float>(velocity) / 127.0f;
    const float force = Controlled(1) * v + NextUniform() * Control(kPortForceRandom, 0.0f);
    const float strike = Controlled(2) + NextUniform() * Control(kPortStrikePointRandom, 0.0f);
    const float coarse = Controlled(3) + NextUniform() * Control(kPortCoarsenessRandom, 0.0f);
    const float level = Control(kPortOutputLevel, 0.0f);
    const int64_t start = resampler_.InputFrameFor(outputFrame_);  // rendered up to the note;
    voice->Start(force, strike, coarse, level, start, note);
    voice->age = ++noteCounter_;
    active_[activeCount_++] = voice;
    if (schedule_ != nullptr)
        ++pendingRefill_[key];  // sent with the next run's requests, or later when the queue is full
}

// With choke on, fades each active voice that was started by this note, so repeated hits end
// together. The match is on the played note, not on the key.
void QoLv2Instrument::NoteOff(uint8_t note)
{
    if (Control(kPortChoke, 0.0f) < 0.5f)
        return;  // hits ring out
    for (int32_t i = 0; i < activeCount_; ++i)
    {
        if (active_[i]->note == note)
            active_[i]->Fade(kStealFadeFrames);
    }
}

void QoLv2Instrument::HandleMidi(const uint8_t* msg, uint32_t size)
{
    if (size < 3)
        return;
    const uint8_t status = msg[0] & 0xF0;
    if (status == LV2_MIDI_MSG_NOTE_ON && msg[2] > 0)
        NoteOn(msg[1] & 0x7F, msg[2] & 0x7F);
    else if (status == LV2_MIDI_MSG_NOTE_OFF || (status == LV2_MIDI_MSG_NOTE_ON && msg[2] == 0))
        NoteOff(msg[1] & 0x7F);
    else if (status == LV2_MIDI_MSG_CONTROLLER)
    {
        const int32_t which = ControlledBy(msg[1] & 0x7F);
        if (which < 0)
            return;
        controlled_[which] = ControllerValue(which, msg[2] & 0x7F);
        controlSeen_[which] = ControlledPort(which);
    }
    else if (status == LV2_MIDI_MSG_BENDER)
    {
        const int32_t bend = ((msg[2] & 0x7F) << 7 | (msg[1] & 0x7F)) - 8192;
        bendSemitones_ = Clamp(static_cast<float>(bend) / 8192.0f, -1.0f, 1.0f) * kBendSemitones;
    }
}

void QoLv2Instrument::HandleEvent(const LV2_Atom_Event* event)
{
    if (event->body.type == uris_.midiEvent)
    {
        HandleMidi(reinterpret_cast<const uint8_t*>(event + 1), event->body.size);
        return;
    }
    if (event->body.type != uris_.atomObject && event->body.type != uris_.atomBlank)
        return;
    const auto* object = reinterpret_cast<const LV2_Atom_Object*>(&event->body);
    if (object->body.otype == uris_.patchGet)
    {
        notifyPending_ = true;  // answered with the current paths next run
        return;
    }
    if (object->body.otype != uris_.patchSet)
        return;
    const LV2_Atom* property = nullptr;
    const LV2_Atom* value = nullptr;
    lv2_atom_object_get(object, uris_.patchProperty, &property, uris_.patchValue, &value, 0);
    if (property == nullptr || property->type != uris_.atomUrid ||
        reinterpret_cast<const LV2_Atom_URID*>(property)->body != uris_.files || value == nullptr ||
        (value->type != uris_.atomPath && value->type != uris_.atomString))
        return;
    if (schedule_ == nullptr)
    {
        Trace(tracedNoWorkerFiles_, "QoBonkel: the host offers no worker: the files change only when a state or "
                                    "preset is restored");
        return;
    }
    // Kept until the worker is free; a later change replaces it. Longer
    // lists are cut, and the worker reports what it cannot find.
    const char* text = static_cast<const char*>(LV2_ATOM_BODY_CONST(value));
    const uint32_t length = std::min<uint32_t>(static_cast<uint32_t>(strnlen(text, value->size)), kMaxPathBytes);
    std::memcpy(pendingPaths_, text, length);
    pendingPaths_[length] = '\0';
    pendingPathBytes_ = length;
    loadPending_ = true;
    filesKnown_ = true;
}

void QoLv2Instrument::Run(uint32_t frames)
{
    if (ports_[kPortLatency] != nullptr)
        *static_cast<float*>(ports_[kPortLatency]) = static_cast<float>(resampler_.Latency());
    TakeDelivery();
    WriteNotify();
    for (int32_t which = 0; which < kControlledCount; ++which)
        Controlled(which);  // a control that moved since the last run takes over from its controller
    if (schedule_ == nullptr && ReadSettings() != sentSettings_)
        Trace(tracedNoWorkerSettings_, "QoBonkel: the host offers no worker: Weight, the file choice, the note "
                                       "mode and the voices take effect at the next restore");

    float* out = static_cast<float*>(ports_[kPortOut]);
    uint32_t done = 0;
    const auto* control = static_cast<const LV2_Atom_Sequence*>(ports_[kPortControl]);
    if (control != nullptr)
    {
        LV2_ATOM_SEQUENCE_FOREACH(control, event)
        {
            uint32_t at = event->time.frames < 0 ? 0 : static_cast<uint32_t>(event->time.frames);
            if (at > frames)
                at = frames;
            if (at < done)
                at = done;
            RenderUntil(out, done, at);
            done = at;
            HandleEvent(event);
        }
    }
    RenderUntil(out, done, frames);
    FinishOutput(frames);
    SendRequests();
}

void QoLv2Instrument::WriteNotify()
{
    auto* notify = static_cast<LV2_Atom_Sequence*>(ports_[kPortNotify]);
    if (notify == nullptr)
        return;
    // On entry the host has put the room of the output buffer into atom.size. It must be read
    // before the forge writes the sequence header over it.
    const uint32_t capacity = notify->atom.size;
    lv2_atom_forge_set_buffer(&forge_, reinterpret_cast<uint8_t*>(notify), capacity);
    LV2_Atom_Forge_Frame sequence;
    if (lv2_atom_forge_sequence_head(&forge_, &sequence, 0) == 0)
    {
        // A host that gave no room: an empty sequence header at least.
        if (capacity >= sizeof(LV2_Atom))
        {
            notify->atom.type = uris_.atomSequence;
            notify->atom.size = 0;
        }
        return;
    }
    if (notifyPending_)
    {
        LV2_Atom_Forge_Frame object;
        // The forge returns 0 when the room runs out. If the time stamp or the object header does
        // not fit, notifyPending_ stays set and the next run tries again.
        if (lv2_atom_forge_frame_time(&forge_, 0) != 0 && lv2_atom_forge_object(&forge_, &object, 0, uris_.patchSet) != 0)
        {
            lv2_atom_forge_key(&forge_, uris_.patchProperty);
            lv2_atom_forge_urid(&forge_, uris_.files);
            lv2_atom_forge_key(&forge_, uris_.patchValue);
            lv2_atom_forge_path(&forge_, notifyPaths_, notifyPathBytes_);
            lv2_atom_forge_pop(&forge_, &object);
            notifyPending_ = false;
        }
    }
    lv2_atom_forge_pop(&forge_, &sequence);
}

// notifyPaths_ needs room for kMaxPathBytes and the NUL. Longer text is cut, which shortens only
// what the UI is told, not what was loaded or saved.
void QoLv2Instrument::KeepPathsForNotify(const std::string& paths)
{
    const size_t n = std::min<size_t>(paths.size(), kMaxPathBytes);
    std::memcpy(notifyPaths_, paths.data(), n);  // copies into fixed room: no allocation
    notifyPaths_[n] = '\0';
    notifyPathBytes_ = static_cast<uint32_t>(n);
}

// Audio thread: installs the worker's newest delivery, if one came, and
// hands the emptied delivery back.
void QoLv2Instrument::TakeDelivery()
{
    if (mailbox_.load(std::memory_order_relaxed) == nullptr)
        return;
    QoLv2Delivery* delivery = mailbox_.exchange(nullptr, std::memory_order_acquire);
    if (delivery == nullptr)
        return;
    if (delivery->generation < generation_)
    {
        // Overtaken by a newer set (a state restore): its voices are not needed.
        for (QoLv2Voice* voice : delivery->voices)
            Discard(voice);
    }
    else
    {
        InstallReadyVoices(delivery);
        if (delivery->filesChanged)
        {
            KeepPathsForNotify(delivery->paths);
            notifyPending_ = true;
        }
    }
    Discard(delivery);
}

LV2_Worker_Status QoLv2Instrument::WorkResponse(uint32_t size, const void* data)
{
    if (size < sizeof(Response))
        return LV2_WORKER_ERR_UNKNOWN;
    Response response;
    std::memcpy(&response, data, sizeof response);
    if (response.type == kResponseVoice)
    {
        auto* voice = static_cast<QoLv2Voice*>(response.pointer);
        if (voice->generation == generation_ && voice->key >= 0 && voice->key < keyCount_ &&
            readyCount_[voice->key] < depth_)
            ready_[voice->key][readyCount_[voice->key]++] = voice;
        else
            Discard(voice);
    }
    return LV2_WORKER_SUCCESS;
}

// The paths of the first preset of the bundle, logged once as the answer to
// a missing file set.
std::string QoLv2Instrument::DefaultPaths()
{
    QoLv2Presets::Preset preset;
    std::string error;
    const bool found = QoLv2Presets::First(bundlePath_, kUri, kFilesUri, preset, error);
    if (!noFilesLogged_)
    {
        noFilesLogged_ = true;
        const std::string text = found ? "QoBonkel: no analysis files set; playing the files of the preset '" +
                                             preset.label + "' until a file set or a preset is chosen"
                                       : "QoBonkel: no analysis files set, and no preset to start from (" + error +
                                             "); notes stay silent";
        LogText(this, text.c_str());
    }
    return found ? preset.paths : std::string();
}

// Worker, instantiate or restore: loads a file set (blank: the first
// preset's) into the bank and keeps its paths for saving.
void QoLv2Instrument::LoadHere(const std::string& paths, const QoLv2Settings& settings)
{
    bank_->SetSettings(settings);
    const std::string chosen = Blank(paths) ? DefaultPaths() : paths;
    bank_->Load(chosen);
    std::lock_guard<std::mutex> lock(pathsMutex_);
    savedPaths_ = chosen;
}

// Instantiate or restore, where nothing plays: the bank's voices replace
// every voice at once.
void QoLv2Instrument::InstallHere()
{
    DestroyDelivery(mailbox_.exchange(nullptr));
    for (int32_t i = 0; i < activeCount_; ++i)
        Discard(active_[i]);
    activeCount_ = 0;
    QoLv2Delivery* delivery = bank_->MakeDelivery();
    InstallReadyVoices(delivery);
    KeepPathsForNotify(delivery->paths);
    notifyPending_ = true;
    delete delivery;
    DrainRetired();
    sentSettings_ = bank_->Settings();
    loadPending_ = false;
    filesKnown_ = true;
}

LV2_Worker_Status QoLv2Instrument::Work(LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle handle,
                                        uint32_t size, const void* data)
{
    if (size < sizeof(Request))
        return LV2_WORKER_ERR_UNKNOWN;
    Request request;
    std::memcpy(&request, data, sizeof request);
    DrainRetired();  // at every call, asked for or not
    switch (request.type)
    {
    case kRequestLoad:
    case kRequestSettings:
    {
        // A file set asked for before the last restore is not loaded; its
        // settings still count.
        const bool load = request.type == kRequestLoad && request.epoch == epoch_.load(std::memory_order_relaxed);
        if (load)
        {
            std::string paths;
            if (request.pathBytes > 0 && size >= sizeof(Request) + request.pathBytes)
                paths.assign(static_cast<const char*>(data) + sizeof(Request), request.pathBytes - 1);
            LoadHere(paths, request.settings);
        }
        else
        {
            bank_->SetSettings(request.settings);
        }
        QoLv2Delivery* delivery = bank_->MakeDelivery();
        delivery->filesChanged = load;
        delivery->request = request.number;
        // Replaces a delivery the audio thread has not taken yet.
        DestroyDelivery(mailbox_.exchange(delivery, std::memory_order_acq_rel));
        requestDone_.store(request.number, std::memory_order_release);
        break;
    }
    case kRequestRefill:
    {
        QoLv2Voice* voice = bank_->MakeVoice(request.key, request.generation);
        if (voice == nullptr)
            break;
        Response response{kResponseVoice, voice};
        if (respond(handle, sizeof response, &response) != LV2_WORKER_SUCCESS)
            bank_->Destroy(voice);
        break;
    }
    case kRequestDrain:
        break;  // done above
    case kRequestReport:
    {
        reportRequested_.store(false, std::memory_order_relaxed);
        const uint64_t limited = limitedSamples_.load(std::memory_order_relaxed);
        if (limited > limitedReported_)
        {
            char text[200];
            std::snprintf(text, sizeof text,
                          "QoBonkel: %llu output samples passed +-%.0f or were not finite and were limited "
                          "(largest magnitude so far %g)",
                          static_cast<unsigned long long>(limited - limitedReported_), double(kOutputCeiling),
                          double(limitedPeak_.load(std::memory_order_relaxed)));
            LogText(this, text);
            limitedReported_ = limited;
        }
        break;
    }
    default:
        return LV2_WORKER_ERR_UNKNOWN;
    }
    if (droppedNotes_.exchange(0, std::memory_order_relaxed) != 0)
        LogText(this, "QoBonkel: notes came faster than voices could be prepared; some were not played");
    return LV2_WORKER_SUCCESS;
}

LV2_State_Status QoLv2Instrument::Save(LV2_State_Store_Function store, LV2_State_Handle handle, uint32_t,
                                       const LV2_Feature* const* features)
{
    // Copied under the lock and mapped afterwards, so the worker is not held up by calls into the
    // host.
    std::string paths;
    {
        std::lock_guard<std::mutex> lock(pathsMutex_);
        paths = savedPaths_;
    }
    // Nothing is stored for an empty set; Restore then finds no value and leaves the instrument as
    // it is.
    if (paths.empty())
        return LV2_STATE_SUCCESS;
    auto* mapPath = static_cast<LV2_State_Map_Path*>(const_cast<void*>(FindFeature(features, LV2_STATE__mapPath)));
    // The host maps one path at a time, so the list goes through line by line. Without the mapPath
    // feature the null result keeps each path unchanged.
    const std::string stored = MapPathLines(paths, [mapPath](const char* one) -> char* {
        return mapPath != nullptr ? mapPath->abstract_path(mapPath->handle, one) : nullptr;
    });
    // The size includes the NUL. The whole list is stored as one value with path type, and Restore
    // splits it again.
    return store(handle, map_->map(map_->handle, kStateFilesKey), stored.c_str(), stored.size() + 1, uris_.atomPath,
                 LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
}

// Audio thread or where nothing plays: replaces the ready voices with a
// delivery's, per key up to the depth; the voices that go are discarded.
void QoLv2Instrument::InstallReadyVoices(QoLv2Delivery* delivery)
{
    for (int32_t k = 0; k < kLv2MaxKeys; ++k)
    {
        for (int32_t i = 0; i < readyCount_[k]; ++i)
            Discard(ready_[k][i]);
        readyCount_[k] = 0;
        pendingRefill_[k] = 0;
    }
    generation_ = delivery->generation;
    noteMode_ = delivery->noteMode;
    keyCount_ = std::min(delivery->keyCount, kLv2MaxKeys);
    depth_ = std::min(delivery->depth, kMaxReadyPerKey);
    for (QoLv2Voice* voice : delivery->voices)
    {
        if (voice->key >= 0 && voice->key < keyCount_ && readyCount_[voice->key] < depth_)
            ready_[voice->key][readyCount_[voice->key]++] = voice;
        else
            Discard(voice);
    }
    delivery->voices.clear();  // emptied: deleting the delivery touches no voice
}

LV2_State_Status QoLv2Instrument::Restore(LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle, uint32_t,
                                          const LV2_Feature* const* features)
{
    size_t size = 0;
    uint32_t type = 0;
    uint32_t flags = 0;
    const void* value = retrieve(handle, map_->map(map_->handle, kStateFilesKey), &size, &type, &flags);
    if (value == nullptr || (type != uris_.atomPath && type != uris_.atomString))
        return LV2_STATE_SUCCESS;
    auto* mapPath = static_cast<LV2_State_Map_Path*>(const_cast<void*>(FindFeature(features, LV2_STATE__mapPath)));
    const std::string stored(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), size));
    const std::string bundle = bundlePath_;
    const std::string paths = MapPathLines(stored, [mapPath, &bundle](const char* one) -> char* {
        if (mapPath != nullptr)
            return mapPath->absolute_path(mapPath->handle, one);
        // A host without map-path: relative paths are the bundle's (a preset's).
        return one[0] != '/' && !bundle.empty() ? strdup((bundle + one).c_str()) : nullptr;
    });
    // Restore never runs at the same time as run() or work(): load here and
    // install the voices directly. File requests still queued are stale; a
    // settings request still in flight makes voices of the files loaded here.
    epoch_.fetch_add(1, std::memory_order_relaxed);
    LoadHere(paths, ReadSettings());
    InstallHere();
    return LV2_STATE_SUCCESS;
}
