// The LV2 instrument driven by a small lilv host: timing, levels, voices,
// state, file changes and bad files, measured on the rendered output.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <set>
#include <vector>

#include <sys/stat.h>

#include <lilv/lilv.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/log/log.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/presets/presets.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include "BonkelFile.h"
#include "RealtimeProbe.h"

namespace fs = std::filesystem;

namespace
{
// The TestHost constructor looks this URI up in the loaded bundle. If nothing matches, plugin_
// stays null and Ok() is false.
constexpr const char* kPluginUri = "urn:qobonkel:instrument";
// The property named in the patch:Set messages, both ways: Render sends a path under it, and
// ReadNotify ignores a Set that carries another property.
constexpr const char* kFilesUri = "urn:qobonkel:instrument#files";

// One note or file change at an absolute frame of the render.
struct Event
{
    int64_t frame;
    enum Kind { kNoteOn, kNoteOff, kFiles, kGet, kController, kBend } kind;
    uint8_t note = 60;      // kController: the controller number
    uint8_t velocity = 127; // kController: its value
    std::string path;
    int bend = 8192;        // kBend: 0 to 16383, 8192 the centre
};

// Fixed-size single-producer, single-consumer message ring: schedule_work is
// called from run(), so it may neither allocate nor lock.
class MessageRing
{
public:
    static constexpr size_t kSlots = 1024;
    static constexpr size_t kSlotBytes = 4096;
    MessageRing() : data_(kSlots * kSlotBytes), sizes_(kSlots) {}
    // A host with a smaller queue: Push refuses once `slots` messages wait.
    void Limit(size_t slots) { limit_ = std::min(slots, kSlots); }
    bool Push(uint32_t size, const void* data)
    {
        const size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) >= limit_ || size > kSlotBytes)
            return false;
        const size_t slot = tail % kSlots;
        std::memcpy(&data_[slot * kSlotBytes], data, size);
        sizes_[slot] = size;
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }
    bool Pop(std::vector<uint8_t>& out)
    {
        const size_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire))
            return false;
        const size_t slot = head % kSlots;
        out.assign(&data_[slot * kSlotBytes], &data_[slot * kSlotBytes] + sizes_[slot]);
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

private:
    std::vector<uint8_t> data_;
    std::vector<uint32_t> sizes_;
    std::atomic<size_t> head_{0};
    std::atomic<size_t> tail_{0};
    size_t limit_ = kSlots;
};

// The URID map, the log, the worker and the ports of one instance.
class TestHost
{
public:
    enum class Worker
    {
        kNone,      // the host offers no worker
        kBetween,   // work runs on the test thread between two audio cycles
        kThread,    // work runs on a thread of its own, as in a real host
    };

    TestHost(double rate, uint32_t blockFrames, Worker worker = Worker::kBetween)
        : rate_(rate), block_(blockFrames), mode_(worker)
    {
        const bool withWorker = worker != Worker::kNone;
        world_ = lilv_world_new();
        LilvNode* bundle = lilv_new_file_uri(world_, nullptr, QOBONKEL_LV2_BUNDLE "/");
        lilv_world_load_bundle(world_, bundle);
        lilv_node_free(bundle);
        LilvNode* uri = lilv_new_uri(world_, kPluginUri);
        plugin_ = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), uri);
        lilv_node_free(uri);
        if (plugin_ == nullptr)
            return;

        map_.handle = this;
        map_.map = &TestHost::Map;
        unmap_.handle = this;
        unmap_.unmap = &TestHost::Unmap;
        log_.handle = this;
        log_.printf = &TestHost::LogPrintf;
        log_.vprintf = &TestHost::LogVprintf;
        schedule_.handle = this;
        schedule_.schedule_work = &TestHost::ScheduleWork;
        features_.push_back({LV2_URID__map, &map_});
        features_.push_back({LV2_URID__unmap, &unmap_});
        features_.push_back({LV2_LOG__log, &log_});
        if (withWorker)
            features_.push_back({LV2_WORKER__schedule, &schedule_});
        for (auto& f : features_)
            featurePointers_.push_back(&f);
        featurePointers_.push_back(nullptr);

        instance_ = lilv_plugin_instantiate(plugin_, rate_, featurePointers_.data());
        if (instance_ == nullptr)
            return;
        worker_ = static_cast<const LV2_Worker_Interface*>(lilv_instance_get_extension_data(instance_, LV2_WORKER__interface));
        state_ = static_cast<const LV2_State_Interface*>(lilv_instance_get_extension_data(instance_, LV2_STATE__interface));

        const uint32_t ports = lilv_plugin_get_num_ports(plugin_);
        controls_.assign(ports, 0.0f);
        std::vector<float> defaults(ports, NAN);
        lilv_plugin_get_port_ranges_float(plugin_, nullptr, nullptr, defaults.data());
        for (uint32_t i = 0; i < ports; ++i)
            controls_[i] = std::isnan(defaults[i]) ? 0.0f : defaults[i];
        input_.assign(65536 / 8, 0);
        notify_.assign(65536 / 8, 0);
        audio_.assign(block_, 0.0f);
        for (uint32_t i = 0; i < ports; ++i)
        {
            const std::string symbol = lilv_node_as_string(lilv_port_get_symbol(plugin_, lilv_plugin_get_port_by_index(plugin_, i)));
            symbols_[symbol] = i;
            if (symbol == "control")
                lilv_instance_connect_port(instance_, i, input_.data());
            else if (symbol == "notify")
                lilv_instance_connect_port(instance_, i, notify_.data());
            else if (symbol == "out")
                lilv_instance_connect_port(instance_, i, audio_.data());
            else if (symbol == "out_right")
                continue;  // optional: connected by ConnectRight
            else
                lilv_instance_connect_port(instance_, i, &controls_[i]);
        }
        lv2_atom_forge_init(&forge_, &map_);
        lilv_instance_activate(instance_);
        if (mode_ == Worker::kThread)
        {
            thread_ = std::thread([this] {
                std::vector<uint8_t> message;
                while (!stop_.load())
                {
                    if (requests_.Pop(message))
                    {
                        worker_->work(Handle(), &TestHost::Respond, this, static_cast<uint32_t>(message.size()),
                                      message.data());
                        worked_.fetch_add(1);
                    }
                    else
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            });
        }
    }

    // The order matters: stop the thread, deactivate, finish queued work, free the instance, then
    // free the world that owns the plug-in's description.
    ~TestHost()
    {
        if (thread_.joinable())
        {
            // After the join this thread is the one consumer of requests_, so DrainWorker may pop
            // from it.
            stop_ = true;
            thread_.join();
        }
        if (instance_ != nullptr)
        {
            // No run() follows this, so responses still queued are handed over by
            // DrainWorker(true) below rather than by Render.
            lilv_instance_deactivate(instance_);
            // Let the worker finish what is queued, as a host does before cleanup.
            for (int i = 0; i < 4; ++i)
                DrainWorker(true);
            lilv_instance_free(instance_);
        }
        lilv_world_free(world_);
    }

    bool Ok() const { return instance_ != nullptr; }
    LilvInstance* Instance() const { return instance_; }
    const LV2_Feature* const* Features() const { return featurePointers_.data(); }
    // Connects the second output: from the next block on the instrument plays in stereo.
    void ConnectRight()
    {
        right_.assign(block_, 0.0f);
        lilv_instance_connect_port(instance_, symbols_.at("out_right"), right_.data());
    }
    const std::vector<float>& RightOut() const { return rightOut_; }
    // A smaller host queue, and a worker that runs only every `blocks` audio
    // blocks, its answers delivered only then, before it runs again.
    void LimitQueue(size_t slots)
    {
        requests_.Limit(slots);
        responses_.Limit(slots);
    }
    void RunWorkerEvery(int blocks) { workerEvery_ = blocks; }
    const LilvPlugin* Plugin() const { return plugin_; }
    LilvWorld* World() const { return world_; }
    LV2_Handle Handle() const { return lilv_instance_get_handle(instance_); }
    const LV2_State_Interface* State() const { return state_; }
    LV2_URID_Map* UridMap() { return &map_; }

    // Writes straight into the float connected to the port, so the next run() sees it. An unknown
    // symbol throws std::out_of_range, which makes a misspelt name fail the test loudly.
    void SetControl(const std::string& symbol, float value) { controls_.at(symbols_.at(symbol)) = value; }
    float Control(const std::string& symbol) const { return controls_.at(symbols_.at(symbol)); }

    // Renders `frames` frames with the events (frames counted from the start
    // of this call), in blocks.
    std::vector<float> Render(int64_t frames, std::vector<Event> events)
    {
        for (Event& e : events)
            e.frame += position_;
        std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.frame < b.frame; });
        std::vector<float> out;
        out.reserve(static_cast<size_t>(frames));
        size_t next = 0;
        while (static_cast<int64_t>(out.size()) < frames)
        {
            const int64_t start = position_;
            const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(block_, frames - static_cast<int64_t>(out.size())));
            lv2_atom_forge_set_buffer(&forge_, reinterpret_cast<uint8_t*>(input_.data()), input_.size() * 8);
            LV2_Atom_Forge_Frame seq;
            lv2_atom_forge_sequence_head(&forge_, &seq, 0);
            while (next < events.size() && events[next].frame < start + n)
            {
                const Event& e = events[next++];
                lv2_atom_forge_frame_time(&forge_, std::max<int64_t>(0, e.frame - start));
                if (e.kind == Event::kGet)
                {
                    LV2_Atom_Forge_Frame obj;
                    lv2_atom_forge_object(&forge_, &obj, 0, Map(LV2_PATCH__Get));
                    lv2_atom_forge_pop(&forge_, &obj);
                }
                else if (e.kind == Event::kFiles)
                {
                    LV2_Atom_Forge_Frame obj;
                    lv2_atom_forge_object(&forge_, &obj, 0, Map(LV2_PATCH__Set));
                    lv2_atom_forge_key(&forge_, Map(LV2_PATCH__property));
                    lv2_atom_forge_urid(&forge_, Map(kFilesUri));
                    lv2_atom_forge_key(&forge_, Map(LV2_PATCH__value));
                    lv2_atom_forge_path(&forge_, e.path.c_str(), static_cast<uint32_t>(e.path.size()));
                    lv2_atom_forge_pop(&forge_, &obj);
                }
                else
                {
                    uint8_t msg[3] = {static_cast<uint8_t>(e.kind == Event::kNoteOn ? 0x90 : 0x80), e.note,
                                      e.kind == Event::kNoteOn ? e.velocity : uint8_t(0)};
                    if (e.kind == Event::kController)
                        msg[0] = 0xB0, msg[2] = e.velocity;
                    else if (e.kind == Event::kBend)
                        msg[0] = 0xE0, msg[1] = uint8_t(e.bend & 0x7F), msg[2] = uint8_t(e.bend >> 7);
                    lv2_atom_forge_atom(&forge_, 3, Map(LV2_MIDI__MidiEvent));
                    lv2_atom_forge_write(&forge_, msg, 3);
                }
            }
            lv2_atom_forge_pop(&forge_, &seq);
            auto* notify = reinterpret_cast<LV2_Atom*>(notify_.data());
            notify->type = 0;
            notify->size = static_cast<uint32_t>(notify_.size() * 8 - sizeof(LV2_Atom));
            // The audio thread: run, then the worker's answers.
            RealtimeProbe::Arm();
            lilv_instance_run(instance_, n);
            RealtimeProbe::Disarm();
            ReadNotify();
            const bool workerBlock = mode_ == Worker::kBetween && ++blocksRun_ % workerEvery_ == 0;
            if (workerEvery_ == 1 || mode_ != Worker::kBetween)
                DeliverResponses();
            else if (workerBlock)
                DeliverResponses();  // a slow worker: its answers come when the queue has filled up again
            out.insert(out.end(), audio_.begin(), audio_.begin() + n);
            if (!right_.empty())
                rightOut_.insert(rightOut_.end(), right_.begin(), right_.begin() + n);
            position_ += n;
            // The worker, between two audio cycles (or on its own thread).
            if (workerBlock)
                DrainWorker(false);
        }
        return out;
    }

    // Sets the files and runs until the worker's voices have arrived.
    void Load(const std::string& path)
    {
        const size_t announced = announced_.size();
        Render(block_, {{0, Event::kFiles, 60, 0, path}});
        Render(2 * block_, {});
        // With a worker thread: wait until it has done all the work asked so
        // far, then run a cycle (which takes its answers), until the files are
        // announced or two cycles in a row asked for no more work.
        for (int quiet = 0; mode_ == Worker::kThread && announced_.size() == announced && quiet < 2;)
        {
            while (worked_.load() < scheduled_.load())
                std::this_thread::yield();
            const uint64_t asked = scheduled_.load();
            Render(block_, {});
            quiet = scheduled_.load() == asked ? quiet + 1 : 0;
        }
    }

    // Reads what the plug-in wrote to its latency port. Before the first run() this is still the
    // port's default, so render at least one block first.
    uint32_t Latency() const { return static_cast<uint32_t>(controls_.at(symbols_.at("latency"))); }
    const std::vector<std::string>& Messages() const { return messages_; }

    // The file paths the instrument announced on its notify port so far.
    const std::vector<std::string>& Announced() const { return announced_; }

private:
    // Copies announced file paths out of the notify buffer. Other events in the sequence are
    // passed over.
    void ReadNotify()
    {
        const auto* seq = reinterpret_cast<const LV2_Atom_Sequence*>(notify_.data());
        if (seq->atom.type != Map(LV2_ATOM__Sequence))
            return;
        LV2_ATOM_SEQUENCE_FOREACH(seq, ev)
        {
            if (ev->body.type != Map(LV2_ATOM__Object))
                continue;
            const auto* obj = reinterpret_cast<const LV2_Atom_Object*>(&ev->body);
            if (obj->body.otype != Map(LV2_PATCH__Set))
                continue;
            // These stay null if the object lacks the key, which the test below relies on.
            const LV2_Atom* property = nullptr;
            const LV2_Atom* value = nullptr;
            // Takes pairs of key and target pointer; the 0 ends the list.
            lv2_atom_object_get(obj, Map(LV2_PATCH__property), &property, Map(LV2_PATCH__value), &value, 0);
            // The types are checked before the bodies are read, since the cast to a URID or a
            // string is valid for those types alone. The path is copied because the buffer is
            // reused in the next block.
            if (property && value && property->type == Map(LV2_ATOM__URID) &&
                reinterpret_cast<const LV2_Atom_URID*>(property)->body == Map(kFilesUri) &&
                value->type == Map(LV2_ATOM__Path))
                announced_.emplace_back(static_cast<const char*>(LV2_ATOM_BODY_CONST(value)));
        }
    }

    // Plays the audio thread's part after run(): work_response() must obey the same realtime
    // rules, so the probe is armed round it as well.
    void DeliverResponses()
    {
        // Taking a message out of the ring is the host's part, not counted.
        std::vector<uint8_t> message;
        while (responses_.Pop(message))
        {
            RealtimeProbe::Arm();
            if (worker_ != nullptr)
                worker_->work_response(Handle(), static_cast<uint32_t>(message.size()), message.data());
            RealtimeProbe::Disarm();
        }
        // end_run is optional in the worker interface, hence the null check. It is called once per
        // cycle, even when no response came.
        if (worker_ != nullptr && worker_->end_run != nullptr)
            worker_->end_run(Handle());
    }

    // Runs queued work on the calling thread. Render passes false, because its next block delivers
    // the answers. The destructor passes true and repeats the call, so that work scheduled by a
    // response also gets its turn.
    void DrainWorker(bool deliver)
    {
        std::vector<uint8_t> message;
        while (requests_.Pop(message))
            worker_->work(Handle(), &TestHost::Respond, this, static_cast<uint32_t>(message.size()), message.data());
        if (deliver)
            DeliverResponses();
    }

    static LV2_URID Map(LV2_URID_Map_Handle handle, const char* uri) { return static_cast<TestHost*>(handle)->Map(uri); }
    LV2_URID Map(const char* uri)
    {
        auto it = ids_.find(uri);
        if (it != ids_.end())
            return it->second;
        uris_.push_back(uri);
        return ids_[uri] = static_cast<LV2_URID>(uris_.size());
    }
    static const char* Unmap(LV2_URID_Unmap_Handle handle, LV2_URID id)
    {
        auto* self = static_cast<TestHost*>(handle);
        return id >= 1 && id <= self->uris_.size() ? self->uris_[id - 1].c_str() : nullptr;
    }
    static int LogPrintf(LV2_Log_Handle handle, LV2_URID type, const char* fmt, ...)
    {
        va_list args;
        va_start(args, fmt);
        const int r = LogVprintf(handle, type, fmt, args);
        va_end(args);
        return r;
    }
    static int LogVprintf(LV2_Log_Handle handle, LV2_URID, const char* fmt, va_list args)
    {
        // The host's log is the host's part: what it allocates is not counted.
        const bool armed = RealtimeProbe::Armed();
        RealtimeProbe::Disarm();
        char text[2048];
        const int r = vsnprintf(text, sizeof text, fmt, args);
        static_cast<TestHost*>(handle)->messages_.emplace_back(text);
        if (armed)
            RealtimeProbe::Arm();
        return r;
    }
    static LV2_Worker_Status ScheduleWork(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data)
    {
        auto* self = static_cast<TestHost*>(handle);
        if (!self->requests_.Push(size, data))
            return LV2_WORKER_ERR_NO_SPACE;
        self->scheduled_.fetch_add(1);
        return LV2_WORKER_SUCCESS;
    }
    static LV2_Worker_Status Respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data)
    {
        return static_cast<TestHost*>(handle)->responses_.Push(size, data) ? LV2_WORKER_SUCCESS : LV2_WORKER_ERR_NO_SPACE;
    }

    double rate_;
    uint32_t block_;
    Worker mode_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> scheduled_{0};  // requests put in the ring
    std::atomic<uint64_t> worked_{0};     // requests the worker thread has done
    LilvWorld* world_ = nullptr;
    const LilvPlugin* plugin_ = nullptr;
    LilvInstance* instance_ = nullptr;
    const LV2_Worker_Interface* worker_ = nullptr;
    const LV2_State_Interface* state_ = nullptr;
    LV2_URID_Map map_{};
    LV2_URID_Unmap unmap_{};
    LV2_Log_Log log_{};
    LV2_Worker_Schedule schedule_{};
    std::vector<LV2_Feature> features_;
    std::vector<const LV2_Feature*> featurePointers_;
    std::map<std::string, LV2_URID> ids_;
    std::vector<std::string> uris_;
    std::vector<std::string> messages_;
    std::vector<std::string> announced_;
    std::map<std::string, uint32_t> symbols_;
    std::vector<float> controls_;
    std::vector<uint64_t> input_;
    std::vector<uint64_t> notify_;
    std::vector<float> audio_;
    std::vector<float> right_;
    std::vector<float> rightOut_;
    int workerEvery_ = 1;
    uint64_t blocksRun_ = 0;
    LV2_Atom_Forge forge_{};
    // Filled by the rendering thread through schedule_work and emptied by whoever runs the work.
    // responses_ goes the opposite way, so each ring has one producer and one consumer.
    MessageRing requests_;
    MessageRing responses_;
    // Frames rendered since the host was made, including those spent in Load.
    int64_t position_ = 0;
};

// A small analysis file: a resonant section and two decaying modes.
bonkel::BonkelFile MakeFile(float frequency)
{
    bonkel::BonkelFile f;
    f.sampleRate = 48000.0f;
    f.onsetTime = 0.0f;
    f.directGain = 0.0f;
    // In samples at 48 kHz, so 0.3 seconds. Many tests render exactly 14400 frames to cover one
    // whole hit.
    f.endTime = 14400;
    // Puts the resonance at 1.5 times the given frequency: for 440 Hz that is 660 Hz, an angle of
    // about 0.086 radians per sample.
    const float angle = 6.2831855f * frequency * 1.5f / 48000.0f;
    // A radius just below 1 keeps the resonance stable and lets it ring: 0.9995 to the power n
    // falls to 1/e after about 2000 samples.
    const std::complex<float> pole = std::polar(0.9995f, angle);
    // Poles and residues come in conjugate pairs, so that the imaginary parts cancel and the
    // output is real.
    f.poles = {pole, std::conj(pole)};
    const std::complex<float> residue(0.01f, -0.005f);
    f.residues = {residue, std::conj(residue)};
    // A fixed seed and integer arithmetic give the same excitation each time, so files made for
    // the same frequency are identical.
    uint32_t seed = 12345;
    for (int i = 0; i < 512; ++i)
    {
        seed = seed * 1664525u + 1013904223u;
        // The upper 24 bits range from 0 to 16777215; dividing by 2^23 and subtracting 1 maps them
        // to -1 up to just below 1. A float holds 24 bits exactly, so nothing is rounded.
        const float noise = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
        f.excitation.push_back(noise * std::exp(-i / 80.0f));
    }
    f.modes.push_back({frequency, 0.0f, {{0, 0.0f}, {96, 0.5f}, {14400, 0.0f}}});
    // For the 440 Hz file this mode lies at 1188 Hz, the partial that the transpose test looks
    // for.
    f.modes.push_back({frequency * 2.7f, 0.3f, {{0, 0.0f}, {96, 0.25f}, {9600, 0.0f}}});
    return f;
}

// A folder of its own per test, removed at the end.
class Lv2InstrumentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id and the test name keep tests that run at the same time in separate
        // folders.
        dir_ = fs::temp_directory_path() /
               ("qobonkel-lv2-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same name may have left, so old files can't slip
        // into a folder load.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "set");
        std::string error;
        // The names matter: tests that load the folder expect a.bonk first and b.bonk second. A
        // failed ASSERT here also skips the test body.
        ASSERT_TRUE(bonkel::WriteFile((dir_ / "set" / "a.bonk").string(), MakeFile(440.0f), error)) << error;
        ASSERT_TRUE(bonkel::WriteFile((dir_ / "set" / "b.bonk").string(), MakeFile(1300.0f), error)) << error;
        fileA_ = (dir_ / "set" / "a.bonk").string();
        fileB_ = (dir_ / "set" / "b.bonk").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The output of one note at frame 0 with nothing else going on.
    static std::vector<float> Reference(const std::string& path, double rate, int64_t frames, uint8_t velocity = 127)
    {
        // A new host for each reference, so no sounding voice or changed control can colour it.
        // The block of 4096 differs from the 64 most tests use, so comparing them also checks
        // independence from block size.
        TestHost host(rate, 4096);
        // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a
        // value.
        EXPECT_TRUE(host.Ok());
        host.Load(path);
        // Frame 0 is the first frame after the load, so element 0 of the result is the moment of
        // the note.
        return host.Render(frames, {{0, Event::kNoteOn, 60, velocity, ""}});
    }

    fs::path dir_;
    std::string fileA_;
    std::string fileB_;
};

double Rms(const std::vector<float>& x, size_t from = 0, size_t to = SIZE_MAX)
{
    // The range is half open and cut to the data. An empty range gives 0 instead of dividing by
    // zero.
    to = std::min(to, x.size());
    double sum = 0.0;
    for (size_t i = from; i < to; ++i)
        sum += double(x[i]) * x[i];
    return to > from ? std::sqrt(sum / double(to - from)) : 0.0;
}

// Returns -1 when nothing exceeds the threshold, so a lower bound on the result also fails for
// silent output.
int64_t FirstAbove(const std::vector<float>& x, float threshold, size_t from = 0)
{
    for (size_t i = from; i < x.size(); ++i)
    {
        if (std::fabs(x[i]) > threshold)
            return static_cast<int64_t>(i);
    }
    return -1;
}

// The lag in [lo, hi] at which x[lag + i] best matches ref[i], i < count.
int64_t BestLag(const std::vector<float>& x, const std::vector<float>& ref, int64_t lo, int64_t hi, size_t count)
{
    int64_t best = lo;
    // Lower than a score can realistically get, so the first lag tried replaces it even if its
    // correlation is negative.
    double bestScore = -1e300;
    // Negative lags are left out, since they would index before the start of x.
    for (int64_t lag = std::max<int64_t>(lo, 0); lag <= hi; ++lag)
    {
        double score = 0.0;
        for (size_t i = 0; i < count && i < ref.size() && size_t(lag) + i < x.size(); ++i)
            score += double(x[size_t(lag) + i]) * ref[i];
        // The strict comparison keeps the smallest lag on a tie.
        if (score > bestScore)
        {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

float Peak(const std::vector<float>& x)
{
    float p = 0.0f;
    for (float v : x)
        p = std::max(p, std::fabs(v));
    return p;
}

// The largest difference between `out` and the sum of the reference placed
// at each of `starts`, over [from, to).
float MismatchToSum(const std::vector<float>& out, const std::vector<float>& ref, const std::vector<int64_t>& starts,
                    size_t from, size_t to)
{
    float worst = 0.0f;
    for (size_t i = from; i < std::min(to, out.size()); ++i)
    {
        float expected = 0.0f;
        for (int64_t s : starts)
        {
            // The reference counts as silence outside its own length, so it must cover the whole
            // sound. With starts 0 and 3000, frame 3500 expects ref[3500] + ref[500]. The
            // subtraction is signed, as frames before a start would otherwise wrap.
            if (int64_t(i) >= s && size_t(int64_t(i) - s) < ref.size())
                expected += ref[size_t(int64_t(i) - s)];
        }
        worst = std::max(worst, std::fabs(out[i] - expected));
    }
    return worst;
}
}  // namespace

TEST_F(Lv2InstrumentTest, EveryPortIsDescribedWithNameAndControlRange)
{
    TestHost host(48000, 64);
    ASSERT_NE(host.Plugin(), nullptr);
    LilvWorld* world = host.World();
    LilvNode* control = lilv_new_uri(world, LV2_CORE__ControlPort);
    LilvNode* input = lilv_new_uri(world, LV2_CORE__InputPort);
    const uint32_t ports = lilv_plugin_get_num_ports(host.Plugin());
    EXPECT_EQ(ports, 22u);
    for (uint32_t i = 0; i < ports; ++i)
    {
        const LilvPort* port = lilv_plugin_get_port_by_index(host.Plugin(), i);
        LilvNode* name = lilv_port_get_name(host.Plugin(), port);
        ASSERT_NE(name, nullptr) << "port " << i;
        EXPECT_GT(std::strlen(lilv_node_as_string(name)), 0u);
        lilv_node_free(name);
        if (lilv_port_is_a(host.Plugin(), port, control))
        {
            LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
            lilv_port_get_range(host.Plugin(), port, &def, &min, &max);
            EXPECT_TRUE(def && min && max) << "control port " << i << " lacks a default or range";
            if (def && min && max)
            {
                EXPECT_LE(lilv_node_as_float(min), lilv_node_as_float(def));
                EXPECT_LE(lilv_node_as_float(def), lilv_node_as_float(max));
            }
            lilv_node_free(def);
            lilv_node_free(min);
            lilv_node_free(max);
        }
    }
    lilv_node_free(control);
    lilv_node_free(input);
}

// Notes at known frames sound from those frames on, at every rate and
// buffer size: at 48 kHz the output is exactly the sum of one note's sound
// placed at each note frame; at other rates the first note lines up with
// the lone note's sound within a frame of its own frame.
TEST_F(Lv2InstrumentTest, NotesStartAtTheirFramesAtEveryRateAndBufferSize)
{
    // None of these falls on a block start except with blocks of 1. With blocks of 64, frame 300
    // is offset 44 of its block, 5001 is offset 9 and 12345 is offset 57.
    const std::vector<int64_t> notes = {300, 5001, 12345};
    for (double rate : {48000.0, 44100.0, 96000.0})
    {
        const std::vector<float> ref = Reference(fileA_, rate, 20000);
        // The limits below scale with this, and the ASSERT stops a silent instrument from passing
        // by matching silence with silence.
        const float peak = Peak(ref);
        ASSERT_GT(peak, 1e-3f) << "the reference note is silent";
        const int64_t refOnset = FirstAbove(ref, 1e-3f * peak);
        for (uint32_t block : {1u, 64u, 512u, 4096u, 8192u})
        {
            SCOPED_TRACE("rate " + std::to_string(int(rate)) + ", block " + std::to_string(block));
            TestHost host(rate, block);
            ASSERT_TRUE(host.Ok());
            host.Load(fileA_);
            std::vector<Event> events;
            for (int64_t n : notes)
                events.push_back({n, Event::kNoteOn, 60, 127, ""});
            // Long enough for the last note's whole reference: 12345 + 20000 = 32345. The notes
            // overlap, so this also checks that voices add up.
            const std::vector<float> out = host.Render(36000, events);
            if (rate == 48000.0)
            {
                // At the files' own rate there is no converter, so no delay and a comparison
                // sample by sample.
                EXPECT_EQ(host.Latency(), 0u);
                EXPECT_LT(MismatchToSum(out, ref, notes, 0, out.size()), 1e-5f * std::max(1.0f, peak));
            }
            else
            {
                EXPECT_GT(host.Latency(), 0u);
                EXPECT_LT(std::fabs(Peak(std::vector<float>(out.begin(), out.begin() + notes[0])) ), 1e-6f)
                    << "sound before the first note";
                // A threshold would catch the resampler's pre-echo, whose shape moves
                // with the note's sub-frame phase; the lag that best aligns the lone
                // note with the output does not.
                EXPECT_NEAR(double(BestLag(out, ref, notes[0] - 16, notes[0] + 16, 4000)), double(notes[0]), 1.0);
                // The 16 frames leave room for the resampler's pre-echo. Silent output gives -1
                // and fails here too.
                EXPECT_GE(FirstAbove(out, 1e-3f * peak), notes[0] + refOnset - 16) << "sound well before the note";
            }
        }
    }
}

// The reported latency is the real one: a note at frame 0 at the host rate
// appears where the 48 kHz note's peak falls on the host's grid, plus the
// latency.
TEST_F(Lv2InstrumentTest, ReportedLatencyMatchesTheResampledOnset)
{
    const std::vector<float> ref48 = Reference(fileA_, 48000, 8000);
    // The peak of the first strong half-wave is a sharper landmark than a threshold.
    const auto argmax = [](const std::vector<float>& x) {
        // Compares magnitudes, so a negative peak counts as well; among equals the first is taken.
        return std::distance(x.begin(), std::max_element(x.begin(), x.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); }));
    };
    for (double rate : {44100.0, 96000.0, 32000.0})
    {
        SCOPED_TRACE("rate " + std::to_string(int(rate)));
        // Covers the same time span at the new rate plus 1000 frames for the delay: at 44.1 kHz,
        // 7350 + 1000 = 8350.
        const std::vector<float> refRate = Reference(fileA_, rate, int64_t(8000 * rate / 48000.0) + 1000);
        TestHost host(rate, 64);
        ASSERT_TRUE(host.Ok());
        // One block has to run so that the plug-in can write its latency port; no file is needed
        // for that.
        host.Render(64, {});
        // Converts the frame number to the host rate: a peak at frame 480 at 48 kHz lands at 441
        // at 44.1 kHz.
        const double peak48 = double(argmax(ref48)) * rate / 48000.0;
        const double peakRate = double(argmax(refRate));
        EXPECT_NEAR(peakRate, peak48 + host.Latency(), 2.0);
    }
}

// At resampling rates too, run() neither allocates nor locks: the converter
// pulls the voices through its callback in the audio thread.
TEST_F(Lv2InstrumentTest, ResamplingRunIsRealtime)
{
    for (double rate : {44100.0, 96000.0})
    {
        for (uint32_t block : {1u, 512u})
        {
            SCOPED_TRACE("rate " + std::to_string(int(rate)) + ", block " + std::to_string(block));
            TestHost host(rate, block);
            ASSERT_TRUE(host.Ok());
            host.Load(fileA_);
            // Cleared after the load, so the counts cover the notes alone.
            RealtimeProbe::Clear();
            const std::vector<float> out =
                host.Render(12000, {{100, Event::kNoteOn, 60, 127, ""}, {3001, Event::kNoteOn, 60, 90, ""}});
            EXPECT_GT(Peak(out), 1e-3f);
            // Checked after the sound, so the output is still tested where the counts are
            // unavailable. GTEST_SKIP leaves the whole test, not just this pass.
            if (!RealtimeProbe::Active())
                GTEST_SKIP() << "allocation counting is off under this sanitizer";
            EXPECT_EQ(RealtimeProbe::Allocations(), 0u);
            EXPECT_EQ(RealtimeProbe::Locks(), 0u);
        }
    }
}

// Windowed power of x[from, from + count) at frequency f.
double PowerAt(const std::vector<float>& x, double rate, double f, size_t from, size_t count)
{
    double re = 0.0, im = 0.0;
    for (size_t i = 0; i < count && from + i < x.size(); ++i)
    {
        // A Hann window fades both ends to zero and so limits how much a strong partial leaks into
        // other frequencies.
        const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(count));
        re += w * x[from + i] * std::cos(2.0 * M_PI * f * double(i) / rate);
        im += w * x[from + i] * std::sin(2.0 * M_PI * f * double(i) / rate);
    }
    // Not normalised, so compare powers only when they were measured over the same range.
    return re * re + im * im;
}

// The strongest frequency between lo and hi Hz: a 4 Hz scan, then 0.5 Hz
// steps around its best.
double DominantFrequency(const std::vector<float>& x, double rate, double lo, double hi, size_t from, size_t count)
{
    double best = lo, bestPower = -1.0;
    // For the 9600 frames at 48 kHz used here, the window's main lobe is about 20 Hz wide, so
    // steps of 4 Hz can't jump over a partial.
    for (double f = lo; f <= hi; f += 4.0)
    {
        const double p = PowerAt(x, rate, f, from, count);
        if (p > bestPower)
        {
            bestPower = p;
            best = f;
        }
    }
    // Kept apart because best changes while the fine scan is running.
    const double centre = best;
    for (double f = centre - 4.0; f <= centre + 4.0; f += 0.5)
    {
        const double p = PowerAt(x, rate, f, from, count);
        if (p > bestPower)
        {
            bestPower = p;
            best = f;
        }
    }
    return best;
}

// "Note picks file": C2 plays the first file of the folder, C#2 the second,
// D2 the first again; each sounds exactly as that file alone does.
TEST_F(Lv2InstrumentTest, NoteModeFilePicksTheFileByNote)
{
    const std::vector<float> refA = Reference(fileA_, 48000, 14400);
    const std::vector<float> refB = Reference(fileB_, 48000, 14400);
    // If both files sounded alike, the cases below would pass whichever file was chosen.
    ASSERT_GT(MismatchToSum(refA, refB, {0}, 0, refA.size()), 1e-2f * Peak(refA)) << "the two files must differ";
    struct Case
    {
        uint8_t note;
        const std::vector<float>* expected;
    };
    // The last case shows the wrap: the folder holds two files, so the third note returns to the
    // first.
    for (const Case& c : {Case{36, &refA}, Case{37, &refB}, Case{38, &refA}})
    {
        SCOPED_TRACE(int(c.note));
        TestHost host(48000, 64);
        ASSERT_TRUE(host.Ok());
        host.SetControl("note_mode", 1.0f);
        host.Load((dir_ / "set").string());
        const std::vector<float> out = host.Render(14400, {{0, Event::kNoteOn, c.note, 127, ""}});
        EXPECT_LT(MismatchToSum(out, *c.expected, {0}, 0, out.size()), 1e-5f);
    }
}

// "Note transposes": C4 plays the file as it is; each semitone away moves
// the strongest partial (the 1188 Hz mode) by a semitone, to within a
// quarter tone, up and down.
TEST_F(Lv2InstrumentTest, NoteModeTransposeMovesTheBodyBySemitones)
{
    std::vector<double> found;
    // The expected partials run from about 890 Hz at -5 to 1497 Hz at +4, well inside the 100 to
    // 3000 Hz that is searched.
    const std::vector<int> offsets = {0, -1, -2, -5, 2, 4};
    for (int offset : offsets)
    {
        TestHost host(48000, 64);
        ASSERT_TRUE(host.Ok());
        host.SetControl("note_mode", 2.0f);
        host.Load(fileA_);
        const std::vector<float> out = host.Render(14400, {{0, Event::kNoteOn, uint8_t(60 + offset), 127, ""}});
        // Skips the first 50 ms, where the noisy attack would blur the spectrum, and measures the
        // next 200 ms.
        found.push_back(DominantFrequency(out, 48000, 100, 3000, 2400, 9600));
        std::printf("note %d: strongest partial %.0f Hz\n", 60 + offset, found.back());
    }
    EXPECT_NEAR(found[0], 1188.0, 3.0) << "C4 plays the file untransposed";
    for (size_t i = 1; i < offsets.size(); ++i)
    {
        // Based on the measured C4 rather than the nominal 1188 Hz, so a small measuring error
        // doesn't add up. For -5 semitones it is about 890 Hz with a tolerance near 26 Hz; a wrong
        // neighbouring semitone is about twice that away.
        const double expected = found[0] * std::pow(2.0, offsets[i] / 12.0);
        EXPECT_NEAR(found[i], expected, expected * (std::pow(2.0, 1.0 / 24.0) - 1.0)) << "semitones: " << offsets[i];
    }
}

// With a Weight range, hits differ from each other; without one, every hit
// is the same. A silent instrument would pass the second half only.
TEST_F(Lv2InstrumentTest, RandomRangesVaryEveryHit)
{
    for (float range : {0.0f, 0.5f})
    {
        SCOPED_TRACE(range);
        TestHost host(48000, 64);
        ASSERT_TRUE(host.Ok());
        host.SetControl("weight_random", range);
        host.SetControl("strike_point_random", range);
        host.Load(fileA_);
        // Renders up to the file's end time, so the second hit starts after the first has finished
        // and the two can be compared directly.
        const std::vector<float> first = host.Render(14400, {{0, Event::kNoteOn, 60, 127, ""}});
        const std::vector<float> second = host.Render(14400, {{0, Event::kNoteOn, 60, 127, ""}});
        // Checked for both ranges, since two silent hits would count as equal.
        ASSERT_GT(Peak(first), 1e-3f);
        const float difference = MismatchToSum(second, first, {0}, 0, first.size());
        if (range == 0.0f)
            EXPECT_LT(difference, 1e-6f);
        else
            EXPECT_GT(difference, 1e-2f * Peak(first));
    }
}

// Harder notes are louder: level rises with velocity, and the softest note
// is still heard. A velocity-blind instrument would give a ratio of 1.
TEST_F(Lv2InstrumentTest, LevelRisesWithVelocity)
{
    std::vector<double> levels;
    // Must stay in ascending order, because the loop below compares each level with the one
    // before.
    for (int velocity : {20, 45, 80, 127})
    {
        levels.push_back(Rms(Reference(fileA_, 48000, 14400, uint8_t(velocity))));
        std::printf("velocity %3d: RMS %.3g\n", velocity, levels.back());
    }
    // Each step must add at least 5 percent, so a rise from rounding alone isn't enough.
    for (size_t i = 1; i < levels.size(); ++i)
        EXPECT_GT(levels[i], levels[i - 1] * 1.05) << "velocity step " << i;
    EXPECT_GT(levels.front(), 1e-5) << "the softest note is silent";
    const double ratio = levels.back() / levels.front();
    std::printf("RMS velocity 127 / velocity 20 = %.2f (velocity-blind baseline 1.00)\n", ratio);
    EXPECT_GT(ratio, 2.0);
}

// With two voices, a third note fades the oldest out: after the fade the
// output is exactly the two newest notes, which differs clearly from three.
TEST_F(Lv2InstrumentTest, PolyphonyLimitStealsTheOldestVoice)
{
    const std::vector<float> ref = Reference(fileA_, 48000, 20000);
    TestHost host(48000, 64);
    ASSERT_TRUE(host.Ok());
    host.SetControl("polyphony", 2.0f);
    host.Load(fileA_);
    const std::vector<int64_t> notes = {0, 3000, 6000};
    std::vector<Event> events;
    for (int64_t n : notes)
        events.push_back({n, Event::kNoteOn, 60, 127, ""});
    const std::vector<float> out = host.Render(20000, events);
    // Allows 256 frames for the stolen voice to fade. The output in between is deliberately not
    // checked.
    const size_t afterFade = 6000 + 256;
    EXPECT_LT(MismatchToSum(out, ref, {3000, 6000}, afterFade, out.size()), 1e-5f);
    EXPECT_LT(MismatchToSum(out, ref, {0, 3000}, 0, 6000), 1e-5f) << "before the third note both voices sound";
    // The stolen voice would still be loud here: the test can tell the two apart.
    EXPECT_GT(MismatchToSum(out, ref, {0, 3000, 6000}, afterFade, 9000), 1e-2f * Peak(ref));
}

// Note-off ends a voice only with the choke control on.
TEST_F(Lv2InstrumentTest, NoteOffChokesOnlyWhenAsked)
{
    for (float choke : {0.0f, 1.0f})
    {
        TestHost host(48000, 64);
        ASSERT_TRUE(host.Ok());
        host.SetControl("choke", choke);
        host.Load(fileA_);
        const std::vector<float> out = host.Render(14400, {{0, Event::kNoteOn, 60, 127, ""}, {2000, Event::kNoteOff, 60, 0, ""}});
        // Starts 400 frames after the note-off to leave time for the fade, and stops well before
        // the hit would end by itself at 14400.
        const double tail = Rms(out, 2400, 8000);
        if (choke == 0.0f)
            EXPECT_GT(tail, 1e-4) << "without choke the hit rings out";
        else
            EXPECT_EQ(tail, 0.0) << "a choked hit is silent after its fade";
    }
}

// The files survive a save and restore (through the map-path feature) and
// the restored instrument plays the same sound.
TEST_F(Lv2InstrumentTest, StateRestoreGivesTheSameSound)
{
    // Shared by all four callbacks below. They are lambdas without captures, as C function
    // pointers require, so this struct reaches them through the handle.
    struct Stored
    {
        std::string value;
        uint32_t type = 0;
        std::string base;
    } stored;
    // Ends in a slash, so that just the part below the folder remains: the set folder becomes
    // project:set.
    stored.base = dir_.string() + "/";
    LV2_State_Map_Path mapPath{};
    mapPath.handle = &stored;
    mapPath.abstract_path = [](LV2_State_Map_Path_Handle h, const char* path) -> char* {
        const std::string& base = static_cast<Stored*>(h)->base;
        std::string p(path);
        if (p.compare(0, base.size(), base) == 0)
            p = "project:" + p.substr(base.size());
        // Copied with strdup because LV2 gives the returned string to the caller, who frees it.
        return strdup(p.c_str());
    };
    // The inverse of the function above; 8 is the length of the project: prefix. Other paths pass
    // through unchanged.
    mapPath.absolute_path = [](LV2_State_Map_Path_Handle h, const char* path) -> char* {
        std::string p(path);
        if (p.compare(0, 8, "project:") == 0)
            p = static_cast<Stored*>(h)->base + p.substr(8);
        return strdup(p.c_str());
    };
    const LV2_Feature mapFeature{LV2_STATE__mapPath, &mapPath};
    const LV2_Feature* features[] = {&mapFeature, nullptr};

    std::vector<float> before;
    {
        TestHost host(48000, 64);
        ASSERT_TRUE(host.Ok());
        // With both selects at 0 and both indexes at 1 the second file plays. Choosing the first
        // could hide a restore that simply falls back to it.
        host.SetControl("exciter_select", 0.0f);
        host.SetControl("resonator_select", 0.0f);
        host.SetControl("exciter_index", 1.0f);
        host.SetControl("resonator_index", 1.0f);
        host.Load((dir_ / "set").string());
        before = host.Render(14400, {{0, Event::kNoteOn, 60, 127, ""}});
        ASSERT_NE(host.State(), nullptr);
        const auto store = [](LV2_State_Handle h, uint32_t, const void* value, size_t size, uint32_t type, uint32_t) {
            auto* s = static_cast<Stored*>(h);
            // Copies before returning, because the value belongs to the plug-in. strnlen drops the
            // terminator and does not read past size.
            s->value.assign(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), size));
            s->type = type;
            return LV2_STATE_SUCCESS;
        };
        ASSERT_EQ(host.State()->save(host.Handle(), store, &stored, LV2_STATE_IS_POD, features), LV2_STATE_SUCCESS);
        EXPECT_EQ(stored.type, host.UridMap()->map(host.UridMap()->handle, LV2_ATOM__Path));
    }
    EXPECT_EQ(stored.value, "project:set") << "the path is stored in its mapped form";
    ASSERT_GT(Peak(before), 1e-3f);

    TestHost restored(48000, 64);
    ASSERT_TRUE(restored.Ok());
    // The controls are set again by hand: the stored state holds the path, and port values are the
    // host's to restore.
    restored.SetControl("exciter_select", 0.0f);
    restored.SetControl("resonator_select", 0.0f);
    restored.SetControl("exciter_index", 1.0f);
    restored.SetControl("resonator_index", 1.0f);
    // The instance is already running when the state arrives, as when a preset is loaded during
    // playback.
    restored.Render(64, {});
    const auto retrieve = [](LV2_State_Handle h, uint32_t, size_t* size, uint32_t* type, uint32_t* flags) -> const void* {
        auto* s = static_cast<Stored*>(h);
        *size = s->value.size() + 1;
        *type = s->type;
        *flags = LV2_STATE_IS_POD;
        // Points into stored, which outlives the restore. The reported size includes the
        // terminating null.
        return s->value.c_str();
    };
    ASSERT_EQ(restored.State()->restore(restored.Handle(), retrieve, &stored, 0, features), LV2_STATE_SUCCESS);
    // 64 blocks, so that the worker can load the files and hand them over before the note.
    restored.Render(4096, {});
    const std::vector<float> after = restored.Render(14400, {{0, Event::kNoteOn, 60, 127, ""}});
    EXPECT_LT(MismatchToSum(after, before, {0}, 0, after.size()), 1e-6f);
    // File b, not file a, plays: the restore kept the choice, not just any sound.
    const std::vector<float> refA = Reference(fileA_, 48000, 14400);
    EXPECT_GT(MismatchToSum(after, refA, {0}, 0, after.size()), 1e-2f * Peak(refA));
}

// A new file set mid-run: the sounding note plays on untouched, the next
// note plays the new file, and run() neither allocates nor locks.
TEST_F(Lv2InstrumentTest, FileChangeMidRunIsGlitchFreeAndRealtime)
{
    const std::vector<float> refA = Reference(fileA_, 48000, 20000);
    const std::vector<float> refB = Reference(fileB_, 48000, 20000);
    TestHost host(48000, 64);
    ASSERT_TRUE(host.Ok());
    host.Load(fileA_);
    RealtimeProbe::Clear();
    // The file change at 3000 falls inside the first note, which can last until 1000 + 14400 =
    // 15400. The second note at 8000 therefore overlaps it.
    const std::vector<float> out = host.Render(
        24000, {{1000, Event::kNoteOn, 60, 127, ""}, {3000, Event::kFiles, 60, 0, fileB_}, {8000, Event::kNoteOn, 60, 100, ""}});
    EXPECT_LT(MismatchToSum(out, refA, {1000}, 0, 8000), 1e-5f) << "the note before the change was disturbed";
    // Rendered at velocity 100 like the second note, since level depends on velocity.
    std::vector<float> refBsoft = Reference(fileB_, 48000, 20000, 100);
    // Subtracting the known first note leaves the second alone, so a glitch in either shows up in
    // the comparison.
    std::vector<float> residual(out);
    for (size_t i = 1000; i < residual.size() && i - 1000 < refA.size(); ++i)
        residual[i] -= refA[i - 1000];
    EXPECT_LT(MismatchToSum(residual, refBsoft, {8000}, 0, residual.size()), 1e-5f) << "the new file does not play";
    if (!RealtimeProbe::Active())
        GTEST_SKIP() << "allocation counting is off under this sanitizer";
    EXPECT_EQ(RealtimeProbe::Allocations(), 0u) << "run() or work_response() allocated";
    EXPECT_EQ(RealtimeProbe::Locks(), 0u) << "run() or work_response() locked a mutex";
}

// Bad paths: a clear message naming the problem, silence, no crash.
TEST_F(Lv2InstrumentTest, BadOrMissingFilesAreReportedAndSilent)
{
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is copied below.
    std::ofstream(dir_ / "broken.bonk") << "this is not an analysis file";
    fs::create_directories(dir_ / "empty");
    fs::create_directories(dir_ / "mixed");
    fs::copy_file(fileA_, dir_ / "mixed" / "good.bonk");
    // A folder with one good and one bad file: the bad one must be reported, and the good one must
    // still play.
    fs::copy_file(dir_ / "broken.bonk", dir_ / "mixed" / "zbad.bonk");
    struct Case
    {
        std::string path;
        // Part of a message is enough, so the wording round it may change.
        std::string expectedText;
        bool sounds;
    };
    const std::vector<Case> cases = {
        {(dir_ / "missing.bonk").string(), "missing.bonk", false},
        {(dir_ / "broken.bonk").string(), "broken.bonk", false},
        {(dir_ / "empty").string(), "no .bonk", false},
        {(dir_ / "mixed").string(), "zbad.bonk", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        // A new host per case, so a message from an earlier case can't satisfy this one.
        TestHost host(48000, 64);
        ASSERT_TRUE(host.Ok());
        host.Load(c.path);
        const std::vector<float> out = host.Render(8000, {{100, Event::kNoteOn, 60, 127, ""}});
        bool found = false;
        for (const std::string& m : host.Messages())
            found = found || m.find(c.expectedText) != std::string::npos;
        EXPECT_TRUE(found) << "no message mentions " << c.expectedText;
        if (c.sounds)
            EXPECT_GT(Peak(out), 1e-3f);
        else
            EXPECT_EQ(Peak(out), 0.0f);
    }
}

// The loaded paths are announced to the host (for its UI) after a load and
// when asked with patch:Get.
TEST_F(Lv2InstrumentTest, LoadedPathsAreAnnouncedOnTheNotifyPort)
{
    TestHost host(48000, 64);
    ASSERT_TRUE(host.Ok());
    host.Render(192, {});
    ASSERT_EQ(host.Announced().size(), 1u) << "the first preset's files, played while none are set";
    EXPECT_NE(host.Announced().back().find("wood-1.bonk"), std::string::npos);
    host.Load(fileA_);
    host.Render(64, {});
    ASSERT_EQ(host.Announced().size(), 2u);
    EXPECT_EQ(host.Announced().back(), fileA_);
    host.Render(128, {{0, Event::kGet, 0, 0, ""}});
    ASSERT_EQ(host.Announced().size(), 3u);
    EXPECT_EQ(host.Announced().back(), fileA_);
}

// Instances share the loaded plug-in: ending one leaves the other playing
// the same sound (the plug-in's process-wide state lives until the last).
TEST_F(Lv2InstrumentTest, InstancesShareThePluginAndOutliveEachOther)
{
    const std::vector<float> ref = Reference(fileA_, 48000, 8000);
    // Held by pointer, so that it can be ended while second is still in use.
    auto first = std::make_unique<TestHost>(48000, 64);
    TestHost second(48000, 64);
    ASSERT_TRUE(first->Ok() && second.Ok());
    first->Load(fileA_);
    second.Load(fileA_);
    const std::vector<float> a = first->Render(8000, {{0, Event::kNoteOn, 60, 127, ""}});
    // Runs the full teardown, including the worker's remaining jobs and the freeing of the
    // instance, before second plays its note.
    first.reset();
    const std::vector<float> b = second.Render(8000, {{0, Event::kNoteOn, 60, 127, ""}});
    EXPECT_LT(MismatchToSum(a, ref, {0}, 0, a.size()), 1e-5f);
    EXPECT_LT(MismatchToSum(b, ref, {0}, 0, b.size()), 1e-5f);
    // A new instance after the others loads the plug-in again.
    second.Render(64, {});
    TestHost third(48000, 64);
    ASSERT_TRUE(third.Ok());
    third.Load(fileA_);
    EXPECT_LT(MismatchToSum(third.Render(8000, {{0, Event::kNoteOn, 60, 127, ""}}), ref, {0}, 0, 8000), 1e-5f);
}

// With the worker on a thread of its own, as real hosts run it, notes and
// file changes behave the same and run() stays free of allocation and locks.
TEST_F(Lv2InstrumentTest, ThreadedWorkerPlaysTheSameAndStaysRealtime)
{
    const std::vector<float> refA = Reference(fileA_, 48000, 14400);
    TestHost host(48000, 64, TestHost::Worker::kThread);
    ASSERT_TRUE(host.Ok());
    // Cleared before the load this time, so taking over the worker's answer during Load is counted
    // as well.
    RealtimeProbe::Clear();
    host.Load(fileA_);
    // Load gives up quietly after its wait, so this is where a worker that didn't answer shows.
    ASSERT_EQ(host.Announced().size(), 1u) << "the worker thread never answered";
    std::vector<Event> events;
    // Four overlapping copies of one sound, so a voice that is late or missing changes the sum.
    for (int64_t n : {0, 700, 1400, 2100})
        events.push_back({n, Event::kNoteOn, 60, 127, ""});
    const std::vector<float> out = host.Render(14400, events);
    EXPECT_LT(MismatchToSum(out, refA, {0, 700, 1400, 2100}, 0, out.size()), 1e-5f);
    host.Load(fileB_);
    // The second load must add one announcement of its own, which is also the sign Load waits for.
    EXPECT_EQ(host.Announced().size(), 2u);
    const std::vector<float> refB = Reference(fileB_, 48000, 14400);
    const std::vector<float> outB = host.Render(14400, {{0, Event::kNoteOn, 60, 127, ""}});
    EXPECT_LT(MismatchToSum(outB, refB, {0}, 0, outB.size()), 1e-5f);
    if (!RealtimeProbe::Active())
        GTEST_SKIP() << "allocation counting is off under this sanitizer";
    EXPECT_EQ(RealtimeProbe::Allocations(), 0u);
    EXPECT_EQ(RealtimeProbe::Locks(), 0u);
}

// Restores a state that holds `paths` as the files (no map-path feature).
void RestoreFiles(TestHost& host, const std::string& paths)
{
    std::pair<std::string, uint32_t> state{paths, host.UridMap()->map(host.UridMap()->handle, LV2_ATOM__Path)};
    const auto retrieve = [](LV2_State_Handle h, uint32_t, size_t* size, uint32_t* type, uint32_t* flags) -> const void* {
        auto* s = static_cast<std::pair<std::string, uint32_t>*>(h);
        *size = s->first.size() + 1;
        *type = s->second;
        *flags = LV2_STATE_IS_POD;
        return s->first.c_str();
    };
    ASSERT_EQ(host.State()->restore(host.Handle(), retrieve, &state, 0, nullptr), LV2_STATE_SUCCESS);
}

// The demo's analysis file of this stem, as the build made it.
std::string DemoFile(const std::string& stem)
{
    return std::string(QOBONKEL_DEMO_DIR) + "/" + stem + ".bonk";
}

// The presets, as a host finds them through the bundle's manifest, each
// with the kit it must play: "Note picks file" plays the kit's files one per
// note in order, and each note must sound as that file alone does.
TEST_F(Lv2InstrumentTest, PresetsFoundThroughTheManifestPlayTheirKits)
{
    const std::map<std::string, std::vector<std::string>> kits = {
        {"Wood kit", {"wood-1", "wood-2", "wood-3"}},
        {"Glass kit", {"glass-1", "glass-2"}},
        {"Metal kit", {"metal-1", "metal-2"}},
        {"All demo files", {"wood-1", "wood-2", "wood-3", "glass-1", "glass-2", "metal-1", "metal-2"}},
    };
    std::map<std::string, std::vector<float>> refs;
    for (const auto& kit : kits)
        for (const std::string& stem : kit.second)
            if (refs.count(stem) == 0)
                refs[stem] = Reference(DemoFile(stem), 48000, 9600);
    ASSERT_GT(MismatchToSum(refs["wood-1"], refs["glass-1"], {0}, 0, 9600), 1e-2f * Peak(refs["wood-1"]));

    // Each note in an instance of its own: no earlier note rings into it.
    const auto play = [&](const std::string& uri, uint8_t note, std::string& label) {
        TestHost host(48000, 64);
        EXPECT_TRUE(host.Ok());
        host.SetControl("note_mode", 1.0f);
        LilvNode* node = lilv_new_uri(host.World(), uri.c_str());
        lilv_world_load_resource(host.World(), node);
        LilvState* state = lilv_state_new_from_world(host.World(), host.UridMap(), node);
        lilv_node_free(node);
        EXPECT_NE(state, nullptr) << uri;
        if (state == nullptr)
            return std::vector<float>();
        label = lilv_state_get_label(state) != nullptr ? lilv_state_get_label(state) : "";
        lilv_state_restore(state, host.Instance(), nullptr, nullptr, 0, host.Features());
        lilv_state_free(state);
        return host.Render(9600, {{0, Event::kNoteOn, note, 127, ""}});
    };
    std::vector<std::string> uris;
    {
        TestHost host(48000, 64);
        ASSERT_TRUE(host.Ok());
        LilvNode* presetClass = lilv_new_uri(host.World(), LV2_PRESETS__Preset);
        LilvNodes* presets = lilv_plugin_get_related(host.Plugin(), presetClass);
        LILV_FOREACH (nodes, i, presets)
            uris.push_back(lilv_node_as_uri(lilv_nodes_get(presets, i)));
        lilv_nodes_free(presets);
        lilv_node_free(presetClass);
    }
    std::set<std::string> seen;
    for (const std::string& uri : uris)
    {
        SCOPED_TRACE(uri);
        std::string label;
        play(uri, 36, label);
        ASSERT_EQ(kits.count(label), 1u) << "a preset of no known kit: " << label;
        seen.insert(label);
        const std::vector<std::string>& stems = kits.at(label);
        for (size_t k = 0; k < stems.size(); ++k)
        {
            const std::vector<float> out = play(uri, uint8_t(36 + k), label);
            const std::vector<float>& ref = refs[stems[k]];
            ASSERT_GT(Peak(ref), 1e-3f);
            EXPECT_LT(MismatchToSum(out, ref, {0}, 0, out.size()), 1e-5f * std::max(1.0f, Peak(ref)))
                << label << ": note " << 36 + k << " does not play " << stems[k];
        }
    }
    EXPECT_EQ(seen.size(), kits.size());
}

// With no files set, the instrument plays the first preset's files (the
// wood kit) and logs "no analysis files set" once: from the first run with
// a worker, from instantiate without one; an empty file set later (set or
// restored) is answered the same way without a second message.
TEST_F(Lv2InstrumentTest, NoFilesSetPlaysTheFirstPresetAndSaysSoOnce)
{
    const std::vector<float> ref = Reference(DemoFile("wood-2"), 48000, 9600);
    for (TestHost::Worker worker : {TestHost::Worker::kBetween, TestHost::Worker::kNone})
    {
        SCOPED_TRACE(worker == TestHost::Worker::kNone ? "no worker" : "worker");
        TestHost host(48000, 64, worker);
        ASSERT_TRUE(host.Ok());
        host.SetControl("note_mode", 1.0f);
        host.Render(256, {});
        const std::vector<float> out = host.Render(9600, {{0, Event::kNoteOn, 37, 127, ""}});
        if (worker == TestHost::Worker::kBetween)
            EXPECT_LT(MismatchToSum(out, ref, {0}, 0, out.size()), 1e-5f) << "the second file of the wood kit";
        else
            EXPECT_GT(Peak(out), 1e-3f);  // the voices were made at instantiate, before the note mode was set
        host.Render(48000, {});
        if (worker == TestHost::Worker::kBetween)
            host.Load("");
        else
            RestoreFiles(host, "");
        const std::vector<float> again = host.Render(9600, {{0, Event::kNoteOn, 37, 127, ""}});
        EXPECT_LT(MismatchToSum(again, ref, {0}, 0, again.size()), 1e-5f);
        const auto said = std::count_if(host.Messages().begin(), host.Messages().end(), [](const std::string& m) {
            return m.find("no analysis files set") != std::string::npos;
        });
        EXPECT_EQ(said, 1);
    }
}

// The files property alternating every block between a folder of many
// files and one file, with a host queue that is full most of the time:
// every delivery and voice is freed (LeakSanitizer checks it at exit in the
// sanitizer build; here the heap's block count), and a change that waits
// is replaced by the next (at most one load per worker run), so the last
// one set is what plays.
TEST_F(Lv2InstrumentTest, AlternatingFilesWithAFullQueueLeakNothing)
{
    fs::create_directories(dir_ / "many");
    for (int i = 0; i < 60; ++i)
        fs::copy_file(i % 2 == 0 ? fileA_ : fileB_, dir_ / "many" / ("f" + std::to_string(100 + i) + ".bonk"));
    const std::vector<float> refB = Reference(fileB_, 48000, 9600);
    const auto run = [&](int blocks) {
        TestHost host(48000, 64);
        EXPECT_TRUE(host.Ok());
        host.SetControl("note_mode", 1.0f);  // ready voices for every file of the folder: many to end at each change
        host.LimitQueue(3);
        host.RunWorkerEvery(7);
        host.Load(fileA_);
        for (int i = 0; i < blocks; ++i)
        {
            std::vector<Event> events = {{0, Event::kFiles, 60, 0, i % 2 == 0 ? (dir_ / "many").string() : fileA_}};
            if (i % 5 == 0)
                events.push_back({10, Event::kNoteOn, 60, 127, ""});
            host.Render(64, events);
        }
        // Every load is announced: one at a time, a waiting change replaced
        // by the next, makes at most one per worker run.
        EXPECT_LE(host.Announced().size(), size_t(blocks / 7 + 2)) << "changes that waited were loaded too";
        host.Render(64, {{0, Event::kFiles, 60, 0, fileB_}});
        host.Render(48000, {});  // the earlier notes ring out
        return host.Render(9600, {{0, Event::kNoteOn, 60, 127, ""}});
    };
    run(20);  // the first instance loads the plug-in, which keeps what it keeps for good
    const int64_t before = RealtimeProbe::LiveBlocks();
    const std::vector<float> out = run(400);
    const int64_t after = RealtimeProbe::LiveBlocks();
    EXPECT_LT(MismatchToSum(out, refB, {0}, 0, out.size()), 1e-5f) << "the last file set does not play";
    if (RealtimeProbe::Active())
    {
        EXPECT_LT(after - before, 8) << "heap blocks left behind by one instance";
    }
    std::printf("heap blocks held after 400 alternations: %lld more than before\n",
                static_cast<long long>(after - before));
}

// Without a host worker, run() never loads: 500 blocks of notes, file
// changes and control changes make no allocation, lock or file call, the
// files stay those restored, and the host's log says why.
TEST_F(Lv2InstrumentTest, WithoutWorkerRunNeverLoads)
{
    const std::vector<float> refB = Reference(fileB_, 48000, 9600);
    TestHost host(48000, 64, TestHost::Worker::kNone);
    ASSERT_TRUE(host.Ok());
    RestoreFiles(host, fileB_);
    RealtimeProbe::Clear();
    std::vector<float> out;
    for (int i = 0; i < 500; ++i)
    {
        host.SetControl("weight", i % 2 == 0 ? 1.0f : 1.5f);
        host.SetControl("note_mode", float(i % 3));
        std::vector<Event> events = {{0, Event::kFiles, 60, 0, i % 2 == 0 ? fileA_ : (dir_ / "set").string()}};
        if (i % 50 == 0)
            events.push_back({5, Event::kNoteOn, uint8_t(40 + i % 30), 127, ""});
        host.Render(64, events);
    }
    host.SetControl("weight", 1.0f);
    host.SetControl("note_mode", 0.0f);
    host.Render(48000, {});  // the earlier notes ring out
    out = host.Render(9600, {{0, Event::kNoteOn, 60, 127, ""}});
    EXPECT_LT(MismatchToSum(out, refB, {0}, 0, out.size()), 1e-5f) << "the restored file no longer plays";
    bool said = false;
    for (const std::string& m : host.Messages())
        said = said || m.find("no worker") != std::string::npos;
    EXPECT_TRUE(said);
    if (!RealtimeProbe::Active())
        GTEST_SKIP() << "counting is off under this sanitizer";
    std::printf("without a worker, 500 blocks: %llu allocations, %llu locks, %llu file calls in run()\n",
                static_cast<unsigned long long>(RealtimeProbe::Allocations()),
                static_cast<unsigned long long>(RealtimeProbe::Locks()),
                static_cast<unsigned long long>(RealtimeProbe::FileCalls()));
    EXPECT_EQ(RealtimeProbe::Allocations(), 0u);
    EXPECT_EQ(RealtimeProbe::Locks(), 0u);
    EXPECT_EQ(RealtimeProbe::FileCalls(), 0u);
}

// The probe sees the file calls a load makes, so a zero above means none.
TEST_F(Lv2InstrumentTest, ProbeSeesTheFileCallsOfALoad)
{
    if (!RealtimeProbe::Active())
        GTEST_SKIP() << "counting is off under this sanitizer";
    TestHost host(48000, 64, TestHost::Worker::kNone);
    ASSERT_TRUE(host.Ok());
    RealtimeProbe::Clear();
    RealtimeProbe::Arm();
    RestoreFiles(host, (dir_ / "set").string());
    RealtimeProbe::Disarm();
    EXPECT_GE(RealtimeProbe::FileCalls(), 2u) << "two files were opened";
}

// Paths that are no regular file, or too large, are refused at once with a
// message that names them, by the worker and by restore alike; nothing waits
// for a FIFO's writer. A folder's good file still plays beside them.
TEST_F(Lv2InstrumentTest, FifosDevicesAndHugeFilesAreRefusedWithoutBlocking)
{
    ASSERT_EQ(mkfifo((dir_ / "pipe.bonk").c_str(), 0600), 0);
    fs::create_directories(dir_ / "mixed");
    ASSERT_EQ(mkfifo((dir_ / "mixed" / "a-pipe.bonk").c_str(), 0600), 0);
    fs::copy_file(fileA_, dir_ / "mixed" / "b-good.bonk");
    {
        std::ofstream huge(dir_ / "huge.bonk");
        huge.close();
        fs::resize_file(dir_ / "huge.bonk", (uint64_t(256) << 20) + 1);  // sparse: no disk taken
    }
    struct Case
    {
        std::string path;
        std::string expectedText;
        bool sounds;
    };
    const std::vector<Case> cases = {
        {(dir_ / "pipe.bonk").string(), "not a regular file", false},
        {"/dev/zero", "not a regular file", false},
        {(dir_ / "huge.bonk").string(), "larger than 256 MiB", false},
        {(dir_ / "mixed").string(), "", true},
    };
    for (bool restore : {false, true})
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.path + (restore ? " (restore)" : " (worker)"));
            TestHost host(48000, 64);
            ASSERT_TRUE(host.Ok());
            if (restore)
                RestoreFiles(host, c.path);
            else
                host.Load(c.path);
            const std::vector<float> out = host.Render(8000, {{100, Event::kNoteOn, 60, 127, ""}});
            bool found = c.expectedText.empty();
            for (const std::string& m : host.Messages())
                found = found || m.find(c.expectedText) != std::string::npos;
            EXPECT_TRUE(found) << "no message says " << c.expectedText;
            if (c.sounds)
                EXPECT_GT(Peak(out), 1e-3f);
            else
                EXPECT_EQ(Peak(out), 0.0f);
        }
    }
}

// A well-formed file whose sound is astronomically loud: what the host
// gets is finite and within +-16, and the log says the output was limited.
TEST_F(Lv2InstrumentTest, HugeOutputIsLimitedAndLogged)
{
    bonkel::BonkelFile loud = MakeFile(440.0f);
    for (float& x : loud.excitation)
        x *= 1e30f;
    for (auto& mode : loud.modes)
        for (auto& point : mode.breakpoints)
            point.gain *= 1e30f;
    std::string error;
    ASSERT_TRUE(bonkel::WriteFile((dir_ / "loud.bonk").string(), loud, error)) << error;
    for (double rate : {48000.0, 44100.0})
    {
        SCOPED_TRACE(rate);
        TestHost host(rate, 64);
        ASSERT_TRUE(host.Ok());
        host.Load((dir_ / "loud.bonk").string());
        const std::vector<float> out = host.Render(9600, {{0, Event::kNoteOn, 60, 127, ""}});
        host.Render(int64_t(rate) + 128, {});  // reports come at most once a second of output
        bool finite = true;
        for (float x : out)
            finite = finite && std::isfinite(x);
        EXPECT_TRUE(finite);
        EXPECT_LE(Peak(out), 16.0f);
        EXPECT_GT(Peak(out), 1.0f) << "the loud file must reach the limit for this test to mean anything";
        bool said = false;
        for (const std::string& m : host.Messages())
            said = said || m.find("were limited") != std::string::npos;
        EXPECT_TRUE(said);
    }
}

// MIDI controllers 16 to 19 set Weight, Force scale, Strike point and
// Coarseness: a note after the controller sounds as a note with the control
// at that value; a control that moves afterwards takes over again.
TEST_F(Lv2InstrumentTest, ControllersSetTheirControls)
{
    struct Case
    {
        uint8_t controller;
        uint8_t value;
        std::string symbol;
        float equivalent;
    };
    const std::vector<Case> cases = {
        {16, 127, "weight", 2.0f},      {16, 0, "weight", 0.01f},       {17, 64, "force_scale", 64.0f / 127.0f},
        {18, 127, "strike_point", 1.0f}, {19, 100, "coarseness", 100.0f / 127.0f},
    };
    const std::vector<float> plain = Reference(fileA_, 48000, 9600);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.controller) + " = " + std::to_string(c.value));
        TestHost expected(48000, 64);
        ASSERT_TRUE(expected.Ok());
        expected.SetControl(c.symbol, c.equivalent);
        expected.Load(fileA_);
        const std::vector<float> ref = expected.Render(9600, {{0, Event::kNoteOn, 60, 127, ""}});
        ASSERT_GT(MismatchToSum(ref, plain, {0}, 0, ref.size()), 1e-3f * Peak(plain)) << "the control changes nothing";

        TestHost host(48000, 64);
        ASSERT_TRUE(host.Ok());
        host.Load(fileA_);
        host.Render(64 * 4, {{0, Event::kController, c.controller, c.value, ""}});
        const std::vector<float> out = host.Render(9600, {{0, Event::kNoteOn, 60, 127, ""}});
        EXPECT_LT(MismatchToSum(out, ref, {0}, 0, out.size()), 1e-5f * std::max(1.0f, Peak(ref)));
        host.Render(48000, {});  // the note rings out
        // The control moves away and back: it takes over from the controller.
        const float was = host.Control(c.symbol);
        host.SetControl(c.symbol, was == 0.5f ? 0.25f : 0.5f);
        host.Render(64 * 4, {});
        host.SetControl(c.symbol, was);
        host.Render(64 * 4, {});
        const std::vector<float> back = host.Render(9600, {{0, Event::kNoteOn, 60, 127, ""}});
        EXPECT_LT(MismatchToSum(back, plain, {0}, 0, back.size()), 1e-5f) << "the control did not take over";
    }
}

// The pitch wheel moves Weight as the transposing note mode does: full
// bend up raises the strongest partial by two semitones, full bend down
// lowers it by two, to within a quarter tone; the centre leaves it alone.
TEST_F(Lv2InstrumentTest, PitchWheelTransposesThroughWeight)
{
    const std::vector<std::pair<int, double>> bends = {{8192, 0.0}, {16383, 2.0}, {0, -2.0}};
    double centre = 0.0;
    for (const auto& bend : bends)
    {
        SCOPED_TRACE(bend.first);
        TestHost host(48000, 64);
        ASSERT_TRUE(host.Ok());
        host.Load(fileA_);
        Event wheel{0, Event::kBend, 0, 0, ""};
        wheel.bend = bend.first;
        host.Render(64 * 4, {wheel});
        const std::vector<float> out = host.Render(14400, {{0, Event::kNoteOn, 60, 127, ""}});
        const double found = DominantFrequency(out, 48000, 100, 3000, 2400, 9600);
        std::printf("bend %5d: strongest partial %.0f Hz\n", bend.first, found);
        if (bend.second == 0.0)
        {
            centre = found;
            EXPECT_NEAR(found, 1188.0, 3.0);
            continue;
        }
        const double expected = centre * std::pow(2.0, bend.second * 8191.0 / 8192.0 / 12.0);
        EXPECT_NEAR(found, expected, expected * (std::pow(2.0, 1.0 / 24.0) - 1.0));
    }
}

// With its second output connected the instrument plays in stereo: each
// side is the mono sound times the constant-power gains of the pan (left
// cos a, right sin a, a = (pan + 1) pi/4), written out here as a model.
TEST_F(Lv2InstrumentTest, StereoOutputPansWithConstantPower)
{
    const std::vector<float> mono = Reference(fileA_, 48000, 9600);
    ASSERT_GT(Peak(mono), 1e-3f);
    for (float pan : {-1.0f, -0.5f, 0.0f, 0.6f, 1.0f})
    {
        SCOPED_TRACE(pan);
        TestHost host(48000, 64);
        ASSERT_TRUE(host.Ok());
        host.ConnectRight();
        host.SetControl("pan", pan);
        host.Load(fileA_);
        const size_t skip = host.RightOut().size();
        const std::vector<float> left = host.Render(9600, {{0, Event::kNoteOn, 60, 127, ""}});
        const std::vector<float> right(host.RightOut().begin() + long(skip), host.RightOut().end());
        ASSERT_EQ(right.size(), left.size());
        const double a = (pan + 1.0) * M_PI / 4.0;
        std::vector<float> modelLeft(mono), modelRight(mono);
        for (size_t i = 0; i < mono.size(); ++i)
        {
            modelLeft[i] = float(mono[i] * std::cos(a));
            modelRight[i] = float(mono[i] * std::sin(a));
        }
        EXPECT_LT(MismatchToSum(left, modelLeft, {0}, 0, left.size()), 1e-5f);
        EXPECT_LT(MismatchToSum(right, modelRight, {0}, 0, right.size()), 1e-5f);
    }
}

// The probe itself sees an allocation and a lock, so a zero above means none.
TEST(RealtimeProbeTest, SeesAllocationsAndLocks)
{
    if (!RealtimeProbe::Active())
        GTEST_SKIP() << "allocation counting is off under this sanitizer";
    RealtimeProbe::Clear();
    std::mutex mutex;
    RealtimeProbe::Arm();
    // Kept in a variable and freed after Disarm, so that the armed stretch holds just the
    // allocation and the lock.
    auto* block = new std::vector<int>(100);
    mutex.lock();
    mutex.unlock();
    RealtimeProbe::Disarm();
    delete block;
    // At least one rather than an exact number: the vector object and its elements are allocated
    // separately.
    EXPECT_GE(RealtimeProbe::Allocations(), 1u);
    EXPECT_GE(RealtimeProbe::Locks(), 1u);
}
