// Allocation-failure sweeps: Init, the parameter factory, Init of the parameters, Clone and the list rebuilds.
#include <cstring>
#include <string>

#include "Validator.h"
#include "ValidatorHost.h"
#include "ValidatorSounds.h"

namespace validator
{
namespace
{
// Storage of a growable array: a candidate or working list, or the selection
// memory's entries. The design goes on without it (a shorter list, a choice
// not remembered), so a failure there must not fail the operation.
bool Tolerated(const QoRecordingAllocator::Request& r)
{
    return r.sourceName == "IQoPluginMemAlloc";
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

// Init of a voice with allocation k failing, for every k below the number of
// allocations a clean Init makes. The selection memory is torn down before
// each run so that Init creates it (and appends the key) from the failing
// heap, and torn down again before that heap goes away.
void RunInitSweep(CaseLog& log, const Sound& sound)
{
    TearDownSelectionMemory();
    std::vector<QoHostSourceContext::Message> baseline;
    size_t allocations = 0;
    {
        QoRecordingAllocator heap;
        {
            Params params(heap);
            if (!log.Expect(params.Create(sound), "the parameter object could not be made"))
                return;
            const size_t base = heap.AllocationCount();
            Voice voice(log, sound, heap, 7, FreshSelectionKey(), 2);
            log.Expect(voice.Init(params.get(), false) == QO_Success, "Init without a failure failed");
            allocations = heap.AllocationCount() - base;
            baseline = voice.context.host.Messages();
            voice.Term();
            params.Term();
        }
        TearDownSelectionMemory();
        CheckReturned(log, heap, "clean run");
    }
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
            Voice voice(log, sound, heap, 7, FreshSelectionKey(), 2);
            const QoResult result = voice.Init(params.get(), false);
            heap.ClearFailures();
            const std::vector<QoRecordingAllocator::Request> all = heap.Allocations();
            if (log.Expect(all.size() > base + k, "the failing allocation was not asked for"))
            {
                const QoRecordingAllocator::Request& failed = all[base + k];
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
                if (result == QO_Success)
                    for (int call = 0; call < 6; ++call)
                        voice.Execute(512);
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
// Clone and the list rebuilds of SetParameter, each with allocation k failing.
enum class ParamsStep
{
    Factory,
    Init,
    Clone,
    Rebuilds,
};

void RunParamsSweep(CaseLog& log, ParamsStep step)
{
    Sound sound = ChoiceSound(5);
    sound.block.fileCount = 40;  // lists long enough to grow several times
    for (size_t i = 5; i < 70; ++i)
        sound.media.push_back(sound.media[i % 5]);
    size_t points = 0;
    for (size_t k = 0;; ++k)
    {
        const std::string run = "failing allocation " + std::to_string(k);
        log.SetContext(run + ": ");
        QoRecordingAllocator heap, cloneHeap;
        bool injected = false;
        {
            IQoParameterSet* object = nullptr;
            IQoParameterSet* clone = nullptr;
            const std::vector<uint8_t> bytes = sound.block.Bytes();
            if (step == ParamsStep::Factory)
                heap.FailNth(k);
            object = Plugin()->createParams(&heap);
            if (step == ParamsStep::Factory)
            {
                heap.ClearFailures();
                injected = heap.AllocationCount() > k;
                if (injected)
                    log.Expect(object == nullptr, "the factory gave an object when its allocation failed");
                else
                    log.Expect(object != nullptr, "the factory answered null");
            }
            if (object != nullptr)
            {
                const size_t base = heap.AllocationCount();
                if (step == ParamsStep::Init)
                    heap.FailNth(base + k);
                // The rebuilds start from one file, so that every later count grows the lists.
                ParameterBlock small = sound.block;
                small.fileCount = 1;
                const std::vector<uint8_t> first = step == ParamsStep::Rebuilds ? small.Bytes() : bytes;
                log.Expect(object->Init(&heap, first.data(), uint32_t(first.size())) == QO_Success,
                           "Init of the parameters failed");
                if (step == ParamsStep::Init)
                {
                    heap.ClearFailures();
                    injected = heap.AllocationCount() > base + k;
                }
                if (step == ParamsStep::Rebuilds)
                {
                    const size_t before = heap.AllocationCount();
                    heap.FailNth(before + k);
                    const int32_t counts[] = {2, 63, 64, 70};
                    for (int32_t count : counts)
                        log.Expect(object->SetParameter(14, &count, 4) == QO_Success, "SetParameter(14) failed");
                    const uint64_t mask = 0x00FF00FF00FF00FFull;
                    log.Expect(object->SetParameter(15, &mask, 8) == QO_Success, "SetParameter(15) failed");
                    log.Expect(object->SetParameter(16, &mask, 8) == QO_Success, "SetParameter(16) failed");
                    log.Expect(object->SetFromBlock(bytes.data(), uint32_t(bytes.size())) == QO_Success,
                               "SetFromBlock failed");
                    heap.ClearFailures();
                    injected = heap.AllocationCount() > before + k;
                }
                if (step == ParamsStep::Clone)
                {
                    // Working lists filled by a voice, so that all four lists hold items.
                    QoRecordingAllocator voiceHeap;
                    {
                        Voice voice(log, sound, voiceHeap, 3, FreshSelectionKey(), 1);
                        voice.Init(object);
                        voice.Term();
                    }
                    cloneHeap.FailNth(k);
                    clone = object->Clone(&cloneHeap);
                    cloneHeap.ClearFailures();
                    injected = cloneHeap.AllocationCount() > k;
                    if (injected && k == 0)
                        log.Expect(clone == nullptr, "Clone gave an object when its allocation failed");
                    else
                        log.Expect(clone != nullptr, "Clone answered null when only a list failed");
                    CheckReturned(log, voiceHeap, run + ", voice on the original");
                }
                // Whatever a failure left out, the object still plays.
                IQoParameterSet* played = clone != nullptr ? clone : object;
                QoRecordingAllocator playHeap;
                {
                    Voice voice(log, sound, playHeap, 5, FreshSelectionKey(), 1);
                    if (log.Expect(voice.Init(played) == QO_Success, "a voice on the object failed to Init"))
                        for (int call = 0; call < 4; ++call)
                            voice.Execute(256);
                    voice.Term();
                }
                CheckReturned(log, playHeap, run + ", voice");
                if (clone != nullptr)
                    log.Expect(clone->Term(&cloneHeap) == QO_Success, "Term of the clone failed");
                log.Expect(object->Term(&heap) == QO_Success, "Term failed");
            }
        }
        CheckReturned(log, heap, run);
        CheckReturned(log, cloneHeap, run + ", clone");
        if (!injected || log.FailureCount() > 20)
            break;
        ++points;
    }
    log.SetContext("");
    log.Add("failure points", points);
    log.Note("%zu allocations, each failed once", points);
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
}
}  // namespace validator
