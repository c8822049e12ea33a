// Voices sharing one parameter object, and voices on several threads sharing one selection key.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "Validator.h"
#include "ValidatorHost.h"
#include "ValidatorSounds.h"

namespace validator
{
namespace
{
// The exciter and resonator of every hit the last call started.
std::vector<std::pair<int32_t, int32_t>> HitFiles(const Voice& voice)
{
    return voice.LastHitFiles();
}

// The pair chosen at Init: the last two media requests after the size scan.
bool InitFiles(const Voice& voice, int32_t& exciter, int32_t& resonator)
{
    const std::vector<int32_t>& r = voice.context.host.MediaRequests();
    if (r.size() < 2)
        return false;
    exciter = r[r.size() - 2];
    resonator = r[r.size() - 1];
    return true;
}

// Voices one after another on one parameter object and one selection key:
// the selection memory carries the last exciter from voice to voice, so with
// two or more exciter candidates no two consecutive hits share an exciter.
void RunSequential(CaseLog& log, uint32_t files, bool quick)
{
    const Sound sound = ChoiceSound(files);
    const uint32_t key = FreshSelectionKey();
    const int voices = quick ? 4 : 12;
    QoRecordingAllocator heap;
    {
        Params params(heap);
        if (!log.Expect(params.Create(sound), "the parameter object could not be made"))
            return;
        int32_t lastExciter = -1;
        for (int v = 0; v < voices; ++v)
        {
            log.SetContext("voice " + std::to_string(v) + ": ");
            Voice voice(log, sound, heap, log.Random()(), key, 3);
            voice.Watch(&ProcessHeap());
            if (!log.Expect(voice.Init(params.get()) == QO_Success, "Init failed"))
                break;
            int32_t exciter = -1, resonator = -1;
            if (log.Expect(InitFiles(voice, exciter, resonator), "no loads seen at Init"))
            {
                if (files >= 2)
                    log.Expect(exciter != lastExciter, "the first hit repeats exciter %d of the voice before", exciter);
                lastExciter = exciter;
            }
            while (!voice.Ended())
            {
                voice.Execute(RandomBufferSize(log.Random()));
                for (const auto& hit : HitFiles(voice))
                {
                    if (files >= 2)
                        log.Expect(hit.first != lastExciter, "a hit repeats exciter %d", hit.first);
                    lastExciter = hit.first;
                    log.Add("hits", 1);
                }
            }
            voice.Term();
        }
        log.SetContext("");
        params.Term();
    }
    log.Expect(heap.LiveBlockCount() == 0, "%zu blocks still live after Term", heap.LiveBlockCount());
}

// Several voices alive at once on one parameter object, called in turn on
// one thread (the calling discipline the object asks for).
void RunInterleaved(CaseLog& log, uint32_t files, bool quick)
{
    const Sound sound = ChoiceSound(files);
    const int voices = 4;
    QoRecordingAllocator heap;
    {
        Params params(heap);
        if (!log.Expect(params.Create(sound), "the parameter object could not be made"))
            return;
        std::vector<std::unique_ptr<Voice>> all;
        for (int v = 0; v < voices; ++v)
        {
            all.emplace_back(new Voice(log, sound, heap, log.Random()(), FreshSelectionKey(), int16_t(v % 3)));
            all.back()->Watch(&ProcessHeap());
            log.Expect(all.back()->Init(params.get()) == QO_Success, "Init of voice %d failed", v);
        }
        const size_t rounds = quick ? 60 : 300;
        for (size_t r = 0; r < rounds; ++r)
            for (auto& voice : all)
                voice->Execute(RandomBufferSize(log.Random()));
        for (auto& voice : all)
            voice->Term();
        params.Term();
    }
    log.Expect(heap.LiveBlockCount() == 0, "%zu blocks still live after Term", heap.LiveBlockCount());
}

// Threads with a parameter object each and one selection key between them:
// the selection memory's lock is what keeps their lookups and stores whole.
void RunThreads(CaseLog& log, int threads, bool quick)
{
    const Sound sound = ChoiceSound(5);
    const uint32_t key = FreshSelectionKey();
    EnsureSelectionMemory();
    const int voicesPerThread = quick ? 3 : 10;
    std::vector<std::unique_ptr<CaseLog>> logs;
    for (int t = 0; t < threads; ++t)
        logs.emplace_back(new CaseLog(log.Name(), log.Random()()));
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            CaseLog& mine = *logs[size_t(t)];
            QoRecordingAllocator heap;
            {
                Params params(heap);
                // Every thread counts itself in, made or not, so that one failed
                // parameter object fails the case instead of leaving the others waiting.
                const bool made = mine.Expect(params.Create(sound), "the parameter object could not be made");
                ready.fetch_add(1);
                if (!made)
                    return;
                while (ready.load() < threads)
                    std::this_thread::yield();
                for (int v = 0; v < voicesPerThread; ++v)
                {
                    Voice voice(mine, sound, heap, mine.Random()(), key, 4);
                    if (!mine.Expect(voice.Init(params.get()) == QO_Success, "Init failed"))
                        break;
                    while (!voice.Ended())
                        voice.Execute(RandomBufferSize(mine.Random()));
                    mine.Add("hits", voice.Model().HitsStarted() + 1);
                    voice.Term();
                }
                params.Term();
            }
            mine.Expect(heap.LiveBlockCount() == 0, "%zu blocks still live after Term", heap.LiveBlockCount());
        });
    for (std::thread& w : workers)
        w.join();
    for (int t = 0; t < threads; ++t)
    {
        for (const std::string& f : logs[size_t(t)]->Failures())
            log.Fail("thread %d: %s", t, f.c_str());
        for (const auto& c : logs[size_t(t)]->Counters())
            log.Add(c.first, c.second);
    }
}
// The files of every hit of one voice played in buffers of `frames`, and how
// many calls read the exciter again (alone, or before starting a hit).
struct HitList
{
    std::vector<std::pair<int32_t, int32_t>> hits;
    size_t reReads = 0;
    size_t reReadsThenHit = 0;
};

HitList PlayHits(CaseLog& log, const Sound& sound, IQoParameterSet* params, QoRecordingAllocator& heap,
                 uint32_t seed, int16_t loops, uint32_t frames)
{
    HitList list;
    Voice voice(log, sound, heap, seed, FreshSelectionKey(), loops);
    if (!log.Expect(voice.Init(params) == QO_Success, "Init failed"))
        return list;
    int32_t exciter = -1, resonator = -1;
    if (log.Expect(InitFiles(voice, exciter, resonator), "no loads seen at Init"))
        list.hits.emplace_back(exciter, resonator);
    for (size_t calls = 0; !voice.Ended() && calls < 1000; ++calls)
    {
        voice.Execute(frames);
        const size_t asked = voice.LastRequests().size();
        list.reReads += asked % 2;
        list.reReadsThenHit += asked % 2 == 1 && asked > 1;
        for (const auto& hit : HitFiles(voice))
            list.hits.push_back(hit);
    }
    voice.Term();
    return list;
}

// Long buffers render in several passes, and a call may read the playing
// exciter again before it starts the next hit: the hits read from such calls
// must be those the same voice shows in buffers of one pass each, one per
// iteration, and with two candidates no exciter follows itself.
void RunLongBuffers(CaseLog& log, bool quick)
{
    const Sound sound = LongExciterSound();
    const int16_t loops = quick ? 6 : 16;
    QoRecordingAllocator heap;
    {
        Params params(heap);
        if (!log.Expect(params.Create(sound), "the parameter object could not be made"))
            return;
        // Seeds until one voice has a call that re-reads and then starts a
        // hit (where the hit variation puts a hit's end early in a call).
        size_t reReadsThenHit = 0;
        for (int v = 0; v < 12 && reReadsThenHit == 0; ++v)
        {
            const uint32_t seed = log.Random()();
            log.SetContext("seed " + std::to_string(seed) + ": ");
            const HitList longCalls = PlayHits(log, sound, params.get(), heap, seed, loops, 8192);
            const HitList shortCalls = PlayHits(log, sound, params.get(), heap, seed, loops, 1024);
            reReadsThenHit += longCalls.reReadsThenHit;
            log.Expect(shortCalls.reReads > 0, "no 1024-frame call read the exciter again");
            log.Expect(longCalls.hits.size() == size_t(loops), "%zu hits read from 8192-frame calls, %d iterations",
                       longCalls.hits.size(), int(loops));
            log.Expect(shortCalls.hits.size() == size_t(loops), "%zu hits read from 1024-frame calls, %d iterations",
                       shortCalls.hits.size(), int(loops));
            const size_t n = std::min(longCalls.hits.size(), shortCalls.hits.size());
            for (size_t h = 0; h < n; ++h)
                if (!log.Expect(longCalls.hits[h] == shortCalls.hits[h],
                                "hit %zu: files %d/%d in 8192-frame calls, %d/%d in 1024-frame calls", h + 1,
                                longCalls.hits[h].first, longCalls.hits[h].second, shortCalls.hits[h].first,
                                shortCalls.hits[h].second))
                    break;
            for (size_t h = 1; h < longCalls.hits.size(); ++h)
                log.Expect(longCalls.hits[h].first != longCalls.hits[h - 1].first, "hit %zu repeats exciter %d",
                           h + 1, longCalls.hits[h].first);
            log.Add("hits", longCalls.hits.size());
        }
        log.SetContext("");
        log.Expect(reReadsThenHit > 0, "no 8192-frame call read the exciter again and then started a hit");
        log.Add("re-reads before a hit", reReadsThenHit);
        params.Term();
    }
    log.Expect(heap.LiveBlockCount() == 0, "%zu blocks still live after Term", heap.LiveBlockCount());
}
}  // namespace

void AddSharingCases(std::vector<Case>& cases, const Options& options)
{
    const bool quick = options.quick;
    for (uint32_t files : {1u, 2u, 5u})
    {
        cases.push_back({"shared-params/sequential/" + std::to_string(files) + "-files",
                         [files, quick](CaseLog& log) { RunSequential(log, files, quick); }});
        cases.push_back({"shared-params/interleaved/" + std::to_string(files) + "-files",
                         [files, quick](CaseLog& log) { RunInterleaved(log, files, quick); }});
    }
    cases.push_back({"hit-files/long-buffers", [quick](CaseLog& log) { RunLongBuffers(log, quick); }});
    for (int threads : {2, 8})
        cases.push_back({"threads/" + std::to_string(threads) + "-voices",
                         [threads, quick](CaseLog& log) { RunThreads(log, threads, quick); }});
}
}  // namespace validator
