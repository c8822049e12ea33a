// Parameter fuzzing between render calls, and Reset, StopLooping and GetDuration at random points.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "Validator.h"
#include "ValidatorHost.h"
#include "ValidatorSounds.h"

namespace validator
{
namespace
{
// A float for a parameter: plain, extreme or not a number at all.
float HostileFloat(std::mt19937& random)
{
    static const float kSpecial[] = {0.0f,
                                     -0.0f,
                                     1.0f,
                                     -1.0f,
                                     2.0f,
                                     1e30f,
                                     -1e30f,
                                     FLT_MAX,
                                     -FLT_MAX,
                                     FLT_MIN,
                                     1e-40f,  // subnormal
                                     std::numeric_limits<float>::quiet_NaN(),
                                     -std::numeric_limits<float>::quiet_NaN(),
                                     std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity(),
                                     -96.0f,
                                     24.0f,
                                     1000.0f};
    // One third of the draws come from the table, one third are ordinary values between -3 and 3,
    // and one third are raw bit patterns.
    const uint32_t pick = RandomBelow(random, 3);
    if (pick == 0)
        return kSpecial[RandomBelow(random, sizeof(kSpecial) / sizeof(kSpecial[0]))];
    if (pick == 1)
        return RandomFloat(random, -3.0f, 3.0f);
    uint32_t bits = random();  // any pattern, NaN payloads included
    float f;
    // Copying the bytes keeps the pattern as drawn, where a numeric conversion would turn it into
    // an ordinary large number.
    std::memcpy(&f, &bits, 4);
    return f;
}

int16_t Hostile16(std::mt19937& random)
{
    static const int16_t kSpecial[] = {0, 1, 2, -1, 3, 63, 64, 127, INT16_MAX, INT16_MIN};
    if (RandomBelow(random, 2) == 0)
        return kSpecial[RandomBelow(random, sizeof(kSpecial) / sizeof(kSpecial[0]))];
    // Keeps the low 16 bits of the draw, so the whole range of the type can occur.
    return int16_t(random());
}

// One SetParameter with a random id (now and then an unknown one) and a
// hostile value of that id's type; checks the answer.
void FuzzOneParameter(CaseLog& log, IQoParameterSet* params, std::mt19937& random)
{
    // 17 lies just above the known range 0 to 16, and 0x7FFE just below the known id 0x7FFF.
    static const int16_t kUnknown[] = {17, 18, 100, -1, INT16_MIN, 0x7FFE};
    int16_t id;
    // Of 40 picks, two give an unknown id, one gives 0x7FFF and the other 37 give an id from 0 to
    // 16.
    const uint32_t pick = RandomBelow(random, 40);
    if (pick < 2)
        id = kUnknown[RandomBelow(random, sizeof(kUnknown) / sizeof(kUnknown[0]))];
    else if (pick < 3)
        id = 0x7FFF;
    else
        id = int16_t(RandomBelow(random, 17));
    // Eight bytes hold the widest type, the 64-bit masks. The size passed along tells how many of
    // them belong to the value.
    uint8_t value[8] = {};
    uint32_t size = 4;
    if (id >= 10 && id <= 13)
    {
        const int16_t v = Hostile16(random);
        std::memcpy(value, &v, 2);
        size = 2;
    }
    else if (id == 14)
    {
        // File counts stay small: a count near 2^31 walks that many indices at
        // every list rebuild, which is the host's own doing.
        static const int32_t kCounts[] = {-5, -1, 0, 1, 2, 3, 4, 7, 64, 65, 200};
        const int32_t v = kCounts[RandomBelow(random, sizeof(kCounts) / sizeof(kCounts[0]))];
        std::memcpy(value, &v, 4);
    }
    else if (id == 15 || id == 16)
    {
        // This table is not static because its last entry must be drawn anew on each call.
        const uint64_t masks[] = {0, ~0ull, 0x7FFFFFFFFFFFFFFFull, 1, 2, 0x5555555555555555ull,
                                  (uint64_t(random()) << 32) | random()};
        const uint64_t v = masks[RandomBelow(random, sizeof(masks) / sizeof(masks[0]))];
        std::memcpy(value, &v, 8);
        size = 8;
    }
    else
    {
        // Ids 0 to 9 take a float, and so do 0x7FFF and the unknown ids.
        const float v = HostileFloat(random);
        std::memcpy(value, &v, 4);
    }
    const QoResult result = params->SetParameter(id, value, size);
    // The answer may depend on the id alone. A NaN or an extreme value for a known id must still
    // be answered with QO_Success.
    const bool known = (id >= 0 && id <= 16) || id == 0x7FFF;
    log.Expect(result == (known ? QO_Success : QO_UnknownParamId), "SetParameter(%d) answered %d", id, int(result));
    log.Add("parameters set", 1);
}

const int16_t kFuzzLoops[] = {0, 1, 2, 3, 5};

// One voice on its own allocator, `calls` buffers of random sizes, and
// `between` after every buffer; every block must be back after Term.
template <typename Between>
void RunRandomVoice(CaseLog& log, const Sound& sound, size_t calls, Between between)
{
    // A reference, so every draw here and in the callbacks advances the case's one generator. A
    // copy would repeat the same numbers.
    std::mt19937& random = log.Random();
    const int16_t loopCount = kFuzzLoops[RandomBelow(random, sizeof(kFuzzLoops) / sizeof(kFuzzLoops[0]))];
    // The heap lives outside the inner block, so its counts are read after the voice and the
    // parameter object are gone.
    QoRecordingAllocator heap;
    {
        Params params(heap);
        if (!log.Expect(params.Create(sound), "the parameter object could not be made"))
            return;
        Voice voice(log, sound, heap, random(), FreshSelectionKey(), loopCount);
        voice.Watch(&ProcessHeap());
        if (!log.Expect(voice.Init(params.get()) == QO_Success, "Init failed"))
            return;
        // Not every voice has to end by itself, so `calls` bounds the loop.
        for (size_t call = 0; call < calls && !voice.Ended(); ++call)
        {
            voice.Execute(RandomBufferSize(random));
            // Runs after each buffer, including the one that ended the voice, because Ended is
            // only asked at the top of the loop.
            between(voice, params);
        }
        log.Add("hits", voice.Model().HitsStarted() + 1);
        // The voice goes first because it was given the parameter object at Init.
        voice.Term();
        params.Term();
    }
    // Everything taken from this heap must be back by now, and each block must have been freed
    // only while it was live.
    log.Expect(heap.LiveBlockCount() == 0, "%zu blocks still live after Term", heap.LiveBlockCount());
    log.Expect(heap.BadFreeCount() == 0, "%zu frees of blocks not live", heap.BadFreeCount());
}

void RunParameterFuzz(CaseLog& log, const Sound& sound, bool quick)
{
    std::mt19937& random = log.Random();
    RunRandomVoice(log, sound, quick ? 60 : 600, [&](Voice&, Params& params) {
        // About one gap in four gets a burst of one to six changes. A burst lets several changes
        // pile up before the next buffer, and the quiet gaps let the voice run on with what it
        // has.
        const uint32_t burst = RandomBelow(random, 4) == 0 ? 1 + RandomBelow(random, 6) : 0;
        for (uint32_t b = 0; b < burst; ++b)
            FuzzOneParameter(log, params.get(), random);
    });
}

void RunControls(CaseLog& log, const Sound& sound, bool quick)
{
    std::mt19937& random = log.Random();
    RunRandomVoice(log, sound, quick ? 80 : 800, [&](Voice& voice, Params&) {
        // In 100 gaps about three reset, two stop the looping and 25 ask for the duration. The
        // other 70 do nothing, so the voice gets far enough between resets to reach later hits.
        const uint32_t pick = RandomBelow(random, 100);
        if (pick < 3)
        {
            voice.Reset();
            log.Add("resets", 1);
        }
        else if (pick < 5)
        {
            voice.StopLooping();
            log.Add("stop-loopings", 1);
        }
        else if (pick < 30)
            voice.Duration();
    });
}
}  // namespace

void AddControlCases(std::vector<Case>& cases, const Options& options)
{
    // Copied out of the options so that the stored cases hold a plain bool and do not depend on
    // the options object staying alive.
    const bool quick = options.quick;
    const int runs = quick ? 3 : 12;
    for (const Sound& sound : MatrixSounds())
        for (int r = 0; r < runs; ++r)
        {
            // The sound is captured by value because the case runs later, after the loop variable
            // is gone. The run number keeps the names apart, since the runs of one sound share the
            // same body.
            cases.push_back({"params-fuzz/" + sound.name + "/" + std::to_string(r),
                             [sound, quick](CaseLog& log) { RunParameterFuzz(log, sound, quick); }});
            cases.push_back({"controls/" + sound.name + "/" + std::to_string(r),
                             [sound, quick](CaseLog& log) { RunControls(log, sound, quick); }});
        }
}
}  // namespace validator
