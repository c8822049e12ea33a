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
#include "QoLv2Voice.h"
#include "QoPluginSession.h"

namespace
{
constexpr const char* kStateFilesKey = "urn:qobonkel:instrument#files";

enum RequestType : uint32_t
{
    kRequestLoad = 1,      // settings + paths: a new file set
    kRequestSettings,      // settings: a new generation of voices
    kRequestRefill,        // one more ready voice for key, generation
    kRequestRetire,        // end a voice
    kRequestFreeDelivery,  // delete an emptied delivery
};

enum ResponseType : uint32_t
{
    kResponseDelivery = 1,
    kResponseVoice,
};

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
}  // namespace

struct QoLv2Instrument::Request
{
    uint32_t type;
    uint32_t generation;
    int32_t key;
    uint32_t pathBytes;  // kRequestLoad: bytes of path text after the record (with its NUL)
    void* pointer;
    QoLv2Settings settings;
};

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

    std::string path = bundlePath != nullptr ? bundlePath : "";
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += "libQoBonkel.so";
    std::string error;
    self->session_ = QoLv2PluginHost::Acquire(path, error);
    if (self->session_ == nullptr)
    {
        lv2_log_error(&self->logger_, "QoBonkel: cannot load the synthesizer: %s\n", error.c_str());
        delete self;
        return nullptr;
    }
    self->bank_ = std::make_unique<QoLv2Bank>(*self->session_, &QoLv2Instrument::LogText, self);
    return self;
}

QoLv2Instrument::~QoLv2Instrument()
{
    DestroyAll();
    bank_.reset();
    if (session_ != nullptr)
        QoLv2PluginHost::Release();
}

void QoLv2Instrument::DestroyAll()
{
    if (!bank_)
        return;
    for (int32_t i = 0; i < activeCount_; ++i)
        bank_->Destroy(active_[i]);
    activeCount_ = 0;
    for (int32_t k = 0; k < kLv2MaxKeys; ++k)
    {
        for (int32_t i = 0; i < readyCount_[k]; ++i)
            bank_->Destroy(ready_[k][i]);
        readyCount_[k] = 0;
    }
    for (int32_t i = 0; i < pendingRetireCount_; ++i)
        bank_->Destroy(pendingRetire_[i]);
    pendingRetireCount_ = 0;
}

void QoLv2Instrument::LogText(void* cookie, const char* text)
{
    // Without the host's log the logger writes to stderr.
    auto* self = static_cast<QoLv2Instrument*>(cookie);
    lv2_log_error(&self->logger_, "%s\n", text);
}

void QoLv2Instrument::Connect(uint32_t port, void* data)
{
    if (port < kPortCount)
        ports_[port] = data;
}

float QoLv2Instrument::Control(Port port, float fallback) const
{
    const float* p = static_cast<const float*>(ports_[port]);
    if (p == nullptr || !std::isfinite(*p))
        return fallback;
    return *p;
}

QoLv2Settings QoLv2Instrument::ReadSettings() const
{
    QoLv2Settings s;
    constexpr BonkelParamInfo kWeight = BonkelParam(kParamWeight);
    s.weight = Clamp(Control(kPortWeight, kWeight.defaultValue), kWeight.low, kWeight.high);
    s.weightRandom = Clamp(Control(kPortWeightRandom, 0.0f), 0.0f, 1.0f);
    s.exciterSelect = Control(kPortExciterSelect, 1.0f) >= 0.5f ? 1 : 0;
    s.exciterIndex = static_cast<int32_t>(Clamp(std::round(Control(kPortExciterIndex, 0.0f)), 0.0f, 32766.0f));
    s.resonatorSelect = Control(kPortResonatorSelect, 1.0f) >= 0.5f ? 1 : 0;
    s.resonatorIndex = static_cast<int32_t>(Clamp(std::round(Control(kPortResonatorIndex, 0.0f)), 0.0f, 32766.0f));
    s.noteMode = static_cast<int32_t>(Clamp(std::round(Control(kPortNoteMode, 0.0f)), 0.0f, 2.0f));
    s.polyphony = static_cast<int32_t>(Clamp(std::round(Control(kPortPolyphony, 32.0f)), 1.0f, kLv2MaxVoices));
    return s;
}

float QoLv2Instrument::NextUniform()
{
    random_ = random_ * 1664525u + 1013904223u;
    return static_cast<float>(random_ >> 8) * (1.0f / 16777216.0f);
}

LV2_Worker_Status QoLv2Instrument::InlineRespond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data)
{
    return static_cast<QoLv2Instrument*>(handle)->WorkResponse(size, data);
}

void QoLv2Instrument::Schedule(uint32_t size, const void* data)
{
    if (schedule_ != nullptr)
    {
        if (schedule_->schedule_work(schedule_->handle, size, data) != LV2_WORKER_SUCCESS)
        {
            const auto* request = static_cast<const Request*>(data);
            if (request->type == kRequestRetire && pendingRetireCount_ < kMaxPending)
                pendingRetire_[pendingRetireCount_++] = static_cast<QoLv2Voice*>(request->pointer);
            else if (request->type == kRequestRefill && request->key >= 0 && request->key < kLv2MaxKeys)
                ++pendingRefill_[request->key];
            else if (request->type == kRequestSettings || request->type == kRequestLoad)
                settingsInFlight_ = false;  // asked again next run
        }
        return;
    }
    // A host without a worker: the work runs here, in the calling thread.
    Work(&QoLv2Instrument::InlineRespond, this, size, data);
}

void QoLv2Instrument::SendRetire(QoLv2Voice* voice)
{
    Request r{};
    r.type = kRequestRetire;
    r.pointer = voice;
    Schedule(sizeof r, &r);
}

void QoLv2Instrument::SendPending()
{
    const int32_t count = pendingRetireCount_;
    QoLv2Voice* retry[kMaxPending];
    std::memcpy(retry, pendingRetire_, sizeof(QoLv2Voice*) * count);
    pendingRetireCount_ = 0;
    for (int32_t i = 0; i < count; ++i)
        SendRetire(retry[i]);
    for (int32_t k = 0; k < kLv2MaxKeys; ++k)
    {
        const int32_t n = pendingRefill_[k];
        pendingRefill_[k] = 0;
        for (int32_t i = 0; i < n; ++i)
        {
            Request r{};
            r.type = kRequestRefill;
            r.generation = generation_;
            r.key = k;
            Schedule(sizeof r, &r);
        }
    }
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
        self->SendRetire(voice);
    }
}

void QoLv2Instrument::RenderUntil(float* out, uint32_t from, uint32_t to)
{
    if (to <= from || out == nullptr)
        return;
    resampler_.Render(out + from, to - from, &QoLv2Instrument::BusSource, this);
    outputFrame_ += to - from;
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
        SendRetire(gone);
    }
    // Force is proportional to the velocity: the synthesizer's own response
    // to Force (fewer sections and modes, softer modes below 0.1) already
    // makes soft hits much softer. The random ranges only add, as the
    // synthesizer's own do.
    const float v = static_cast<float>(velocity) / 127.0f;
    const float force = Control(kPortForceScale, 1.0f) * v + NextUniform() * Control(kPortForceRandom, 0.0f);
    const float strike = Control(kPortStrikePoint, 0.0f) + NextUniform() * Control(kPortStrikePointRandom, 0.0f);
    const float coarse = Control(kPortCoarseness, 0.0f) + NextUniform() * Control(kPortCoarsenessRandom, 0.0f);
    const float level = Control(kPortOutputLevel, 0.0f);
    const int64_t start = resampler_.InputFrameFor(outputFrame_);  // rendered up to the note;
    voice->Start(force, strike, coarse, level, start, note);
    voice->age = ++noteCounter_;
    active_[activeCount_++] = voice;

    Request r{};
    r.type = kRequestRefill;
    r.generation = generation_;
    r.key = key;
    Schedule(sizeof r, &r);
}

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

void QoLv2Instrument::RequestLoad(const char* path, uint32_t length)
{
    if (length > kMaxPathBytes)
        length = kMaxPathBytes;  // longer lists are cut; the worker reports what it cannot find
    auto* r = reinterpret_cast<Request*>(requestBuffer_);
    *r = Request{};
    r->type = kRequestLoad;
    r->settings = ReadSettings();
    r->pathBytes = length + 1;
    char* text = reinterpret_cast<char*>(requestBuffer_ + sizeof(Request));
    std::memcpy(text, path, length);
    text[length] = '\0';
    sentSettings_ = r->settings;
    settingsInFlight_ = true;
    Schedule(static_cast<uint32_t>(sizeof(Request) + length + 1), requestBuffer_);
}

void QoLv2Instrument::HandleEvent(const LV2_Atom_Event* event)
{
    if (event->body.type == uris_.midiEvent)
    {
        const auto* msg = reinterpret_cast<const uint8_t*>(event + 1);
        if (event->body.size < 3)
            return;
        const uint8_t status = msg[0] & 0xF0;
        if (status == LV2_MIDI_MSG_NOTE_ON && msg[2] > 0)
            NoteOn(msg[1] & 0x7F, msg[2] & 0x7F);
        else if (status == LV2_MIDI_MSG_NOTE_OFF || (status == LV2_MIDI_MSG_NOTE_ON && msg[2] == 0))
            NoteOff(msg[1] & 0x7F);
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
    const char* text = static_cast<const char*>(LV2_ATOM_BODY_CONST(value));
    const uint32_t length = static_cast<uint32_t>(strnlen(text, value->size));
    RequestLoad(text, length);
}

void QoLv2Instrument::Run(uint32_t frames)
{
    float* out = static_cast<float*>(ports_[kPortOut]);
    if (ports_[kPortLatency] != nullptr)
        *static_cast<float*>(ports_[kPortLatency]) = static_cast<float>(resampler_.Latency());
    WriteNotify();
    SendPending();
    const QoLv2Settings settings = ReadSettings();
    if ((!started_ || settings != sentSettings_) && !settingsInFlight_)
    {
        Request r{};
        r.type = kRequestSettings;
        r.settings = settings;
        sentSettings_ = settings;
        settingsInFlight_ = true;
        started_ = true;
        Schedule(sizeof r, &r);
    }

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
}

void QoLv2Instrument::WriteNotify()
{
    auto* notify = static_cast<LV2_Atom_Sequence*>(ports_[kPortNotify]);
    if (notify == nullptr)
        return;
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

void QoLv2Instrument::KeepPathsForNotify(const std::string& paths)
{
    const size_t n = std::min<size_t>(paths.size(), kMaxPathBytes);
    std::memcpy(notifyPaths_, paths.data(), n);  // copies into fixed room: no allocation
    notifyPaths_[n] = '\0';
    notifyPathBytes_ = static_cast<uint32_t>(n);
}

void QoLv2Instrument::Install(QoLv2Delivery* delivery)
{
    if (delivery->generation < generation_)
    {
        // Overtaken by a newer set (a state restore): its voices are not needed.
        for (QoLv2Voice* voice : delivery->voices)
            SendRetire(voice);
        return;
    }
    InstallReadyVoices(delivery, true);
    if (delivery->filesChanged)
    {
        KeepPathsForNotify(delivery->paths);
        notifyPending_ = true;
    }
    settingsInFlight_ = false;
}

LV2_Worker_Status QoLv2Instrument::WorkResponse(uint32_t size, const void* data)
{
    if (size < sizeof(Response))
        return LV2_WORKER_ERR_UNKNOWN;
    Response response;
    std::memcpy(&response, data, sizeof response);
    if (response.type == kResponseDelivery)
    {
        auto* delivery = static_cast<QoLv2Delivery*>(response.pointer);
        Install(delivery);
        // The delivery's storage goes back to the worker to be freed there.
        Request r{};
        r.type = kRequestFreeDelivery;
        r.pointer = delivery;
        Schedule(sizeof r, &r);
    }
    else if (response.type == kResponseVoice)
    {
        auto* voice = static_cast<QoLv2Voice*>(response.pointer);
        if (voice->generation == generation_ && voice->key >= 0 && voice->key < keyCount_ &&
            readyCount_[voice->key] < depth_)
            ready_[voice->key][readyCount_[voice->key]++] = voice;
        else
            SendRetire(voice);
    }
    return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status QoLv2Instrument::Work(LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle handle,
                                        uint32_t size, const void* data)
{
    if (size < sizeof(Request))
        return LV2_WORKER_ERR_UNKNOWN;
    Request request;
    std::memcpy(&request, data, sizeof request);
    switch (request.type)
    {
    case kRequestLoad:
    case kRequestSettings:
    {
        bank_->SetSettings(request.settings);
        if (request.type == kRequestLoad)
        {
            std::string paths;
            if (request.pathBytes > 0 && size >= sizeof(Request) + request.pathBytes)
                paths.assign(static_cast<const char*>(data) + sizeof(Request), request.pathBytes - 1);
            bank_->Load(paths);
            std::lock_guard<std::mutex> lock(pathsMutex_);
            savedPaths_ = paths;
        }
        QoLv2Delivery* delivery = bank_->MakeDelivery();
        delivery->filesChanged = request.type == kRequestLoad;
        Response response{kResponseDelivery, delivery};
        if (respond(handle, sizeof response, &response) != LV2_WORKER_SUCCESS)
        {
            for (QoLv2Voice* voice : delivery->voices)
                bank_->Destroy(voice);
            delete delivery;
            LogText(this, "QoBonkel: the host's worker queue is full; the new voices were dropped");
        }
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
    case kRequestRetire:
        bank_->Destroy(static_cast<QoLv2Voice*>(request.pointer));
        break;
    case kRequestFreeDelivery:
        delete static_cast<QoLv2Delivery*>(request.pointer);
        break;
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
    std::string paths;
    {
        std::lock_guard<std::mutex> lock(pathsMutex_);
        paths = savedPaths_;
    }
    if (paths.empty())
        return LV2_STATE_SUCCESS;
    auto* mapPath = static_cast<LV2_State_Map_Path*>(const_cast<void*>(FindFeature(features, LV2_STATE__mapPath)));
    const std::string stored = MapPathLines(paths, [mapPath](const char* one) -> char* {
        return mapPath != nullptr ? mapPath->abstract_path(mapPath->handle, one) : nullptr;
    });
    return store(handle, map_->map(map_->handle, kStateFilesKey), stored.c_str(), stored.size() + 1, uris_.atomPath,
                 LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
}

// Replaces the ready voices with a delivery's, per key up to the depth; the
// voices that go are retired through the worker (from run()) or destroyed
// here (where no voice can be playing).
void QoLv2Instrument::InstallReadyVoices(QoLv2Delivery* delivery, bool retireThroughWorker)
{
    auto dispose = [this, retireThroughWorker](QoLv2Voice* voice) {
        if (retireThroughWorker)
            SendRetire(voice);
        else
            bank_->Destroy(voice);
    };
    for (int32_t k = 0; k < kLv2MaxKeys; ++k)
    {
        for (int32_t i = 0; i < readyCount_[k]; ++i)
            dispose(ready_[k][i]);
        readyCount_[k] = 0;
        pendingRefill_[k] = 0;
    }
    generation_ = delivery->generation;
    noteMode_ = delivery->noteMode;
    keyCount_ = std::min(delivery->keyCount, kLv2MaxKeys);
    depth_ = std::min(delivery->depth, kMaxDepth);
    for (QoLv2Voice* voice : delivery->voices)
    {
        if (voice->key >= 0 && voice->key < keyCount_ && readyCount_[voice->key] < depth_)
            ready_[voice->key][readyCount_[voice->key]++] = voice;
        else
            dispose(voice);
    }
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
    const std::string paths = MapPathLines(stored, [mapPath](const char* one) -> char* {
        return mapPath != nullptr ? mapPath->absolute_path(mapPath->handle, one) : nullptr;
    });
    // Restore never runs at the same time as run() or work(): load here and
    // install the voices directly.
    bank_->SetSettings(ReadSettings());
    bank_->Load(paths);
    {
        std::lock_guard<std::mutex> lock(pathsMutex_);
        savedPaths_ = paths;
    }
    QoLv2Delivery* delivery = bank_->MakeDelivery();
    for (int32_t i = 0; i < activeCount_; ++i)
        bank_->Destroy(active_[i]);
    activeCount_ = 0;
    InstallReadyVoices(delivery, false);
    KeepPathsForNotify(delivery->paths);
    notifyPending_ = true;
    delete delivery;
    sentSettings_ = bank_->Settings();
    settingsInFlight_ = false;
    started_ = true;
    return LV2_STATE_SUCCESS;
}
