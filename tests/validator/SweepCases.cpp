// Allocation-failure sweeps: Init, the parameter factory, Init of the parameters, Clone, the list rebuilds, each followed by every hit.
#include <cstring>
#include <initializer_list>
#include <string>

#include "Validator.h"
#include "ValidatorHost.h"
#include "ValidatorSounds.h"

namespace validator
{
namespace
{
// Storage of a growable array (a candidate or working list) or a larger
// table for the selection memory. The design goes on without it (a shorter
// list, a choice without the no-repeat rule, a table that keeps its size),
// so a failure there must not fail the operation.
bool Tolerated(const QoRecordingAllocator::Request& r)
{
    return r.sourceName == "IQoPluginMemAlloc" || (r.sourceName == "QoMediaSelectionMgr" && r.line == 65);
}

std::string Describe(const QoRecordingAllocator::Request& r)
{
    return r.sourceName + ":" + std::to_string(r.line) + " (" + std::to_string(r.size) + " bytes)";
}

bool IsPrefix(const std::vector<QoHostSourceContext::Message>& shorter,
              const std::vector<QoHostSourceContext::Message>& longer)
{
    if (shorter.size() > longer.size())
        return false;
    for (size_t i = 0; i < shorter.size(); ++i)
        if (shorter[i].text != longer[i].text || shorter[i].level != longer[i].level)
            return false;
    return true;
}

void CheckReturned(CaseLog& log, const QoRecordingAllocator& heap, const std::string& when)
{
    log.Expect(heap.LiveBlockCount() == 0, "%s: %zu blocks not returned", when.c_str(), heap.LiveBlockCount());
    log.Expect(heap.BadFreeCount() == 0, "%s: %zu frees of blocks not live", when.c_str(), heap.BadFreeCount());
}

// Frames a sweep's voice may be offered: room for every hit of its sounds.
constexpr size_t kSweepFrameLimit = 48000 * 12;
// Hits a sweep's voice plays, so that the hit starts after a failure, where
// nothing may allocate, are reached.
constexpr int16_t kSweepHits = 3;

// Plays a voice whose Init succeeded to its end. Voice::Execute fails the
// case on any request to a watched allocator while rendering.
void PlayEveryHit(CaseLog& log, Voice& voice, uint32_t frames, const std::string& what)
{
    voice.Render(frames, kSweepFrameLimit);
    log.Expect(voice.Ended(), "%s: the voice did not reach the end of its hits", what.c_str());
}

// A clean Init of the sound: the number of allocations it makes and the
// messages it posts, the reference of every failing run.
size_t CleanInit(CaseLog& log, const Sound& sound, std::vector<QoHostSourceContext::Message>& baseline)
{
    size_t allocations = 0;
    {
        QoRecordingAllocator heap;
        {
            Params params(heap);
            if (!log.Expect(params.Create(sound), "the parameter object could not be made"))
                return 0;
            const size_t base = heap.AllocationCount();
            Voice voice(log, sound, heap, 7, FreshSelectionKey(), kSweepHits);
            log.Expect(voice.Init(params.get(), false) == QO_Success, "Init without a failure failed");
            allocations = heap.AllocationCount() - base;
            baseline = voice.context.host.Messages();
            PlayEveryHit(log, voice, 512, "clean run");
            voice.Term();
            params.Term();
        }
        TearDownSelectionMemory();
        CheckReturned(log, heap, "clean run");
    }
    return allocations;
}

// What Init must answer when `failed` was refused, and the messages it may
// post: the instance factory gives no instance, list storage and the
// selection memory's growth are done without, anything else fails Init.
void CheckFailedInit(CaseLog& log, Voice& voice, QoResult result, const QoRecordingAllocator::Request& failed,
                     const std::vector<QoHostSourceContext::Message>& baseline)
{
    const std::string what = Describe(failed);
    const std::vector<QoHostSourceContext::Message>& messages = voice.context.host.Messages();
    if (failed.sourceName == "QoBonkel" && failed.line == 187)
        log.Expect(voice.Instance() == nullptr, "the instance factory gave an instance without memory");
    else if (Tolerated(failed))
        log.Expect(result == QO_Success, "Init answered %d when %s failed", int(result), what.c_str());
    else
        log.Expect(result == QO_Fail, "Init answered %d when %s failed", int(result), what.c_str());
    // Lack of memory is not the sound's fault: no message of its own.
    if (result == QO_Success)
        log.Expect(messages.size() == baseline.size() && IsPrefix(messages, baseline),
                   "the messages differ from a clean run's when %s failed", what.c_str());
    else
        log.Expect(IsPrefix(messages, baseline), "messages not in a clean run were posted when %s failed",
                   what.c_str());
}

// Init of a voice with allocation k failing, for every k below the number of
// allocations a clean Init makes; a voice that still initialised plays all
// its hits. The selection memory is torn down before each run so that Init
// creates it from the failing heap, and torn down again before that heap
// goes away.
void RunInitSweep(CaseLog& log, const Sound& sound)
{
    TearDownSelectionMemory();
    std::vector<QoHostSourceContext::Message> baseline;
    const size_t allocations = CleanInit(log, sound, baseline);
    for (size_t k = 0; k < allocations && log.FailureCount() < 20; ++k)
    {
        const std::string run = "failing allocation " + std::to_string(k);
        log.SetContext(run + ": ");
        QoRecordingAllocator heap;
        {
            Params params(heap);
            params.Create(sound);
            const size_t base = heap.AllocationCount();
            heap.FailNth(base + k);
            Voice voice(log, sound, heap, 7, FreshSelectionKey(), kSweepHits);
            const QoResult result = voice.Init(params.get(), false);
            heap.ClearFailures();
            const std::vector<QoRecordingAllocator::Request> all = heap.Allocations();
            if (log.Expect(all.size() > base + k, "the failing allocation was not asked for"))
            {
                CheckFailedInit(log, voice, result, all[base + k], baseline);
                if (result == QO_Success)
                    PlayEveryHit(log, voice, 512, run);
            }
            voice.Term();
            params.Term();
        }
        TearDownSelectionMemory();
        CheckReturned(log, heap, run);
    }
    log.SetContext("");
    log.Add("failure points", allocations);
    log.Note("%zu allocations in Init, each failed once", allocations);
}

// The parameter factory, the parameter object's Init (the candidate lists),
// Clone and the list rebuilds of SetParameter, each with allocation k failing;
// then the rebuilds of a voice already playing.
enum class ParamsStep
{
    Factory,
    Init,
    Clone,
    Rebuilds,
};

// Forty files, so that the lists grow several times.
Sound RebuildSound()
{
    Sound sound = ChoiceSound(5);
    sound.block.fileCount = 40;
    for (size_t i = 5; i < 70; ++i)
        sound.media.push_back(sound.media[i % 5]);
    return sound;
}

// What one failing run made and whether its failure was asked for at all.
struct ParamsRun
{
    IQoParameterSet* object = nullptr;
    IQoParameterSet* clone = nullptr;
    bool injected = false;
};

// The factory, with allocation k failing in the factory step.
void MakeObject(CaseLog& log, ParamsStep step, size_t k, QoRecordingAllocator& heap, ParamsRun& run)
{
    if (step == ParamsStep::Factory)
        heap.FailNth(k);
    run.object = Plugin()->createParams(&heap);
    if (step != ParamsStep::Factory)
        return;
    heap.ClearFailures();
    run.injected = heap.AllocationCount() > k;
    if (run.injected)
        log.Expect(run.object == nullptr, "the factory gave an object when its allocation failed");
    else
        log.Expect(run.object != nullptr, "the factory answered null");
}

// The rebuild calls a host makes, from a one-file object.
void RebuildCalls(CaseLog& log, IQoParameterSet* object, const std::vector<uint8_t>& block)
{
    const int32_t counts[] = {2, 63, 64, 70};
    for (int32_t count : counts)
        log.Expect(object->SetParameter(14, &count, 4) == QO_Success, "SetParameter(14) failed");
    const uint64_t mask = 0x00FF00FF00FF00FFull;
    log.Expect(object->SetParameter(15, &mask, 8) == QO_Success, "SetParameter(15) failed");
    log.Expect(object->SetParameter(16, &mask, 8) == QO_Success, "SetParameter(16) failed");
    log.Expect(object->SetFromBlock(block.data(), uint32_t(block.size())) == QO_Success, "SetFromBlock failed");
}

// Init of the object, with allocation k failing in the Init step, then the
// rebuild calls with allocation k failing in the Rebuilds step.
void InitAndRebuild(CaseLog& log, ParamsStep step, size_t k, const Sound& sound, QoRecordingAllocator& heap,
                    ParamsRun& run)
{
    const std::vector<uint8_t> bytes = sound.block.Bytes();
    const size_t base = heap.AllocationCount();
    if (step == ParamsStep::Init)
        heap.FailNth(base + k);
    // The rebuilds start from one file, so that every later count grows the lists.
    ParameterBlock small = sound.block;
    small.fileCount = 1;
    const std::vector<uint8_t> first = step == ParamsStep::Rebuilds ? small.Bytes() : bytes;
    log.Expect(run.object->Init(&heap, first.data(), uint32_t(first.size())) == QO_Success,
               "Init of the parameters failed");
    if (step == ParamsStep::Init)
    {
        heap.ClearFailures();
        run.injected = heap.AllocationCount() > base + k;
    }
    if (step != ParamsStep::Rebuilds)
        return;
    const size_t before = heap.AllocationCount();
    heap.FailNth(before + k);
    RebuildCalls(log, run.object, bytes);
    heap.ClearFailures();
    run.injected = heap.AllocationCount() > before + k;
}

// Clone with allocation k failing, after a voice filled the working lists.
void CloneWithFailure(CaseLog& log, size_t k, const Sound& sound, QoRecordingAllocator& cloneHeap, ParamsRun& run,
                      const std::string& name)
{
    QoRecordingAllocator voiceHeap;
    {
        Voice voice(log, sound, voiceHeap, 3, FreshSelectionKey(), 1);
        voice.Init(run.object);
        voice.Term();
    }
    cloneHeap.FailNth(k);
    run.clone = run.object->Clone(&cloneHeap);
    cloneHeap.ClearFailures();
    run.injected = cloneHeap.AllocationCount() > k;
    if (run.injected && k == 0)
        log.Expect(run.clone == nullptr, "Clone gave an object when its allocation failed");
    else
        log.Expect(run.clone != nullptr, "Clone answered null when only a list failed");
    CheckReturned(log, voiceHeap, name + ", voice on the original");
}

// Whatever a failure left out, a voice on the object plays all its hits, and
// no hit start asks the object's allocators (or its own) for anything.
void PlayOnObject(CaseLog& log, const Sound& sound, IQoParameterSet* played,
                  std::initializer_list<QoRecordingAllocator*> objectHeaps, const std::string& name)
{
    QoRecordingAllocator playHeap;
    {
        Voice voice(log, sound, playHeap, 5, FreshSelectionKey(), kSweepHits);
        for (QoRecordingAllocator* heap : objectHeaps)
            voice.Watch(heap);
        voice.Watch(&ProcessHeap());
        if (log.Expect(voice.Init(played) == QO_Success, "a voice on the object failed to Init"))
            PlayEveryHit(log, voice, 256, name);
        voice.Term();
    }
    CheckReturned(log, playHeap, name + ", voice");
}

void RunParamsSweep(CaseLog& log, ParamsStep step)
{
    const Sound sound = RebuildSound();
    size_t points = 0;
    for (size_t k = 0;; ++k)
    {
        const std::string name = "failing allocation " + std::to_string(k);
        log.SetContext(name + ": ");
        QoRecordingAllocator heap, cloneHeap;
        ParamsRun run;
        MakeObject(log, step, k, heap, run);
        if (run.object != nullptr)
        {
            InitAndRebuild(log, step, k, sound, heap, run);
            if (step == ParamsStep::Clone)
                CloneWithFailure(log, k, sound, cloneHeap, run, name);
            PlayOnObject(log, sound, run.clone != nullptr ? run.clone : run.object, {&heap, &cloneHeap}, name);
            if (run.clone != nullptr)
                log.Expect(run.clone->Term(&cloneHeap) == QO_Success, "Term of the clone failed");
            log.Expect(run.object->Term(&heap) == QO_Success, "Term failed");
        }
        CheckReturned(log, heap, name);
        CheckReturned(log, cloneHeap, name + ", clone");
        if (!run.injected || log.FailureCount() > 20)
            break;
        ++points;
    }
    log.SetContext("");
    log.Add("failure points", points);
    log.Note("%zu allocations, each failed once", points);
}

// A voice plays a two-file sound; between two of its buffers the host raises
// the file count to 40 while allocation k of that rebuild fails. The hits
// after it choose among the new lists without a request.
void RunPlayingRebuildSweep(CaseLog& log)
{
    Sound sound = RebuildSound();
    sound.block.fileCount = 2;
    size_t points = 0;
    for (size_t k = 0; log.FailureCount() < 20; ++k)
    {
        const std::string name = "failing allocation " + std::to_string(k);
        log.SetContext(name + ": ");
        QoRecordingAllocator heap;
        bool injected = false;
        {
            Params params(heap);
            if (!log.Expect(params.Create(sound), "the parameter object could not be made"))
                break;
            Voice voice(log, sound, heap, 9, FreshSelectionKey(), kSweepHits + 2);
            voice.Watch(&ProcessHeap());
            if (log.Expect(voice.Init(params.get()) == QO_Success, "Init failed"))
            {
                voice.Execute(256);
                const size_t before = heap.AllocationCount();
                heap.FailNth(before + k);
                const int32_t count = 40;
                log.Expect(params.get()->SetParameter(14, &count, 4) == QO_Success, "SetParameter(14) failed");
                heap.ClearFailures();
                injected = heap.AllocationCount() > before + k;
                PlayEveryHit(log, voice, 256, name);
            }
            voice.Term();
            params.Term();
        }
        CheckReturned(log, heap, name);
        if (!injected)
            break;
        ++points;
    }
    log.SetContext("");
    log.Add("failure points", points);
    log.Note("%zu allocations of a rebuild while playing, each failed once", points);
}
}  // namespace

void AddSweepCases(std::vector<Case>& cases, const Options& options)
{
    (void)options;
    std::vector<Sound> sounds;
    for (const Sound& s : MatrixSounds())
        if (s.name == "one-file" || s.name == "two-files" || s.name == "no-modes" || s.name == "no-excitation" ||
            s.name == "mixed-files")
            sounds.push_back(s);
    for (const Sound& sound : sounds)
        cases.push_back({"alloc-sweep/init/" + sound.name, [sound](CaseLog& log) { RunInitSweep(log, sound); }});
    const std::pair<ParamsStep, const char*> steps[] = {{ParamsStep::Factory, "params-factory"},
                                                        {ParamsStep::Init, "params-init"},
                                                        {ParamsStep::Clone, "clone"},
                                                        {ParamsStep::Rebuilds, "list-rebuilds"}};
    for (const auto& s : steps)
    {
        const ParamsStep step = s.first;
        cases.push_back({std::string("alloc-sweep/") + s.second, [step](CaseLog& log) { RunParamsSweep(log, step); }});
    }
    cases.push_back({"alloc-sweep/rebuild-while-playing", [](CaseLog& log) { RunPlayingRebuildSweep(log); }});
}
}  // namespace validator
