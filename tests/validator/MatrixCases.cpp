// Matrix of sounds, buffer sizes and loop counts, and the buffer-split comparison.
#include <algorithm>
#include <cmath>
#include <complex>
#include <string>

#include "Validator.h"
#include "ValidatorHost.h"
#include "ValidatorSounds.h"

namespace validator
{
namespace
{
// Plays one voice with buffers of `size` frames (0: random sizes from
// `sizes`, which then records them) until it ends or `limit` frames were
// offered; a replay passes the recorded sizes back in `replay`.
std::vector<float> Play(Voice& voice, uint32_t size, size_t limit, std::mt19937& sizer, std::vector<uint32_t>& sizes,
                        const std::vector<uint32_t>* replay, std::vector<ExecuteAnswer>* answers = nullptr)
{
    std::vector<float> out;
    size_t offered = 0;
    for (size_t call = 0; !voice.Ended() && offered < limit; ++call)
    {
        uint32_t frames = size;
        if (replay != nullptr)
        {
            if (call >= replay->size())
                break;
            frames = (*replay)[call];
        }
        else if (size == 0)
            frames = RandomBufferSize(sizer);
        sizes.push_back(frames);
        const ExecuteAnswer a = voice.Execute(frames, &out);
        if (answers != nullptr)
            answers->push_back(a);
        offered += std::max<uint32_t>(frames, 1);
    }
    return out;
}

void CheckHeap(CaseLog& log, const QoRecordingAllocator& heap, const char* what)
{
    log.Expect(heap.LiveBlockCount() == 0, "%s: %zu blocks still live after Term", what, heap.LiveBlockCount());
    log.Expect(heap.BadFreeCount() == 0, "%s: %zu frees of blocks not live", what, heap.BadFreeCount());
}

void RunMatrixCase(CaseLog& log, const Sound& sound, uint32_t size, int16_t loopCount, bool quick)
{
    // Frames offered to an endless voice: two or more hits of every matrix
    // sound at any buffer size.
    const size_t limit = quick ? 12000 : 72000;
    QoRecordingAllocator heap;
    std::vector<float> out;
    std::vector<uint32_t> sizes;
    std::vector<ExecuteAnswer> answers;
    const uint32_t seed = log.Random()();
    {
        Params params(heap);
        if (!log.Expect(params.Create(sound), "the parameter object could not be made"))
            return;
        Voice voice(log, sound, heap, seed, FreshSelectionKey(), loopCount);
        voice.Watch(&ProcessHeap());
        if (!log.Expect(voice.Init(params.get()) == QO_Success, "Init failed"))
            return;
        std::mt19937 sizer(seed);
        // A finite voice plays to its end; the bound only stops a runaway.
        out = Play(voice, size, loopCount > 0 ? 96000 * size_t(loopCount) : limit, sizer, sizes, nullptr, &answers);
        log.Expect(voice.context.host.Messages().empty(), "%zu messages posted, the first \"%s\"",
                   voice.context.host.Messages().size(),
                   voice.context.host.Messages().empty() ? "" : voice.context.host.Messages()[0].text.c_str());
        if (loopCount > 0)
            log.Expect(voice.Ended(), "a voice of %d hits had not ended after %zu frames", loopCount,
                       size_t(voice.FramesPlayed()));
        log.Add("hits", voice.Model().HitsStarted() + 1);
        voice.Term();
        params.Term();
        CheckHeap(log, heap, "voice");
    }

    // A buffer longer than 4096 frames plays as the pieces of 4096 it is
    // split into would, offered one by one: same frames, state and samples.
    if (std::any_of(sizes.begin(), sizes.end(), [](uint32_t s) { return s > 4096; }))
    {
        QoRecordingAllocator piecesHeap;
        Params params(piecesHeap);
        params.Create(sound);
        Voice pieces(log, sound, piecesHeap, seed, FreshSelectionKey(), loopCount);
        log.SetContext("4096-frame pieces: ");
        if (log.Expect(pieces.Init(params.get()) == QO_Success, "Init failed"))
        {
            std::vector<float> piecesOut;
            for (size_t call = 0; call < sizes.size(); ++call)
            {
                uint32_t got = 0, state = 45;
                do
                {
                    const ExecuteAnswer a = pieces.Execute(std::min<uint32_t>(sizes[call] - got, 4096), &piecesOut);
                    got += a.validFrames;
                    state = a.state;
                } while (state != 17 && got < sizes[call]);
                if (!log.Expect(got == answers[call].validFrames && state == answers[call].state,
                                "call %zu of %u frames gave %u frames, state %u; its pieces %u frames, state %u",
                                call + 1, sizes[call], answers[call].validFrames, answers[call].state, got, state))
                    break;
            }
            long first = -1;
            if (log.Expect(piecesOut.size() == out.size(), "%zu frames against %zu", piecesOut.size(), out.size()))
            {
                RelativeDifference(out, piecesOut, out.size(), first);
                log.Expect(first < 0, "differs from the long buffers from frame %ld on", first);
            }
        }
        log.SetContext("");
        pieces.Term();
        params.Term();
        CheckHeap(log, piecesHeap, "pieces");
    }

    // A finite voice plays the beginning of the endless voice of the same
    // sound, seed and buffers: the loop count only decides where it stops.
    // Its last buffer is the exception: cut short, it ramps its gains and
    // fades to their end-of-buffer values sooner, so the comparison stops
    // where that buffer begins.
    const size_t comparable = answers.empty() ? 0 : out.size() - answers.back().validFrames;
    if (loopCount > 0 && comparable != 0)
    {
        QoRecordingAllocator twinHeap;
        Params params(twinHeap);
        params.Create(sound);
        Voice twin(log, sound, twinHeap, seed, FreshSelectionKey(), 0);
        log.SetContext("endless twin: ");
        if (twin.Init(params.get()) == QO_Success)
        {
            std::mt19937 unused(0);
            std::vector<uint32_t> replayed;
            const std::vector<float> endless = Play(twin, size, SIZE_MAX, unused, replayed, &sizes);
            long first = -1;
            const bool long_enough = endless.size() >= out.size();
            log.Expect(long_enough, "rendered %zu frames, fewer than the finite voice's %zu", endless.size(),
                       out.size());
            if (long_enough)
            {
                RelativeDifference(out, endless, comparable, first);
                log.Expect(first < 0, "differs from the %d-hit voice from frame %ld on", loopCount, first);
            }
        }
        else
            log.Fail("Init failed");
        log.SetContext("");
        twin.Term();
        params.Term();
        CheckHeap(log, twinHeap, "endless twin");
    }
}

// The same voice rendered with one buffer per span and with the span cut
// into smaller buffers. What holds: within one hit, away from the exciter's
// end, and with gains that no longer move (no fades, first buffer passed),
// the sections see the same input in the same groups of four whenever the
// cuts are multiples of 4, so the wideband half is bit-exact. The modes'
// oscillators start every buffer from the phase computed in double precision
// for its first sample, and every sample's amplitude is the gain times the
// envelope at its own position, so where a call starts changes only the
// rounding of that start: unmodulated and modulated modes agree to a few
// parts in 1e5 whatever the cut. Cuts that are not multiples of 4 feed zeros
// into the sections (their blocks are padded to four) and are not comparable
// at all.
// Largest difference of cut buffers from whole ones, over the peak: a
// little above the worst measured (see RunSplitCase).
constexpr double kSplitTolerance = 1.5e-5;
constexpr double kSplitModulatedTolerance = 7.5e-5;

enum class Cut
{
    Quarters,   // 4 x 1024
    Sixteenths, // 16 x 256
    Random16,   // random multiples of 16
    Random4,    // random multiples of 4
};

std::vector<uint32_t> Partition(Cut cut, std::mt19937& random)
{
    std::vector<uint32_t> parts;
    switch (cut)
    {
    case Cut::Quarters:
        return std::vector<uint32_t>(4, 1024);
    case Cut::Sixteenths:
        return std::vector<uint32_t>(16, 256);
    case Cut::Random16:
    case Cut::Random4:
    {
        const uint32_t unit = cut == Cut::Random16 ? 16 : 4;
        uint32_t left = 4096;
        while (left != 0)
        {
            uint32_t part = unit * (1 + RandomBelow(random, 1024 / unit));
            if (cut == Cut::Random4 && part % 16 == 0)
                part += 4;  // keep off the multiples of 16
            part = std::min(part, left);
            parts.push_back(part);
            left -= part;
        }
        return parts;
    }
    }
    return parts;
}

void RunSplitCase(CaseLog& log, const Sound& sound, Cut cut, bool quick)
{
    const size_t spans = quick ? 2 : 4;
    constexpr uint32_t kFirst = 64;  // the first buffer of a hit ramps from the hit's start values
    QoRecordingAllocator heap;
    const uint32_t seed = log.Random()();
    std::vector<float> whole, cutUp;
    for (int pass = 0; pass < 2; ++pass)
    {
        Params params(heap);
        if (!log.Expect(params.Create(sound), "the parameter object could not be made"))
            return;
        Voice voice(log, sound, heap, seed, FreshSelectionKey(), 1);
        if (!log.Expect(voice.Init(params.get()) == QO_Success, "Init failed"))
            return;
        std::vector<float>& out = pass == 0 ? whole : cutUp;
        voice.Execute(kFirst, &out);
        std::mt19937 random(seed);
        for (size_t s = 0; s < spans; ++s)
        {
            if (pass == 0)
                voice.Execute(4096, &out);
            else
                for (uint32_t part : Partition(cut, random))
                    voice.Execute(part, &out);
        }
        log.Expect(!voice.Ended() && voice.Model().HitsStarted() == 0, "the span left the first hit");
    }
    CheckHeap(log, heap, "voices");
    if (!log.Expect(whole.size() == cutUp.size() && whole.size() == kFirst + spans * 4096,
                    "rendered %zu and %zu frames", whole.size(), cutUp.size()))
        return;
    long first = -1;
    const double difference = RelativeDifference(whole, cutUp, whole.size(), first);
    double peak = 0.0;
    for (float v : whole)
        peak = std::max(peak, double(std::fabs(v)));
    log.Expect(peak > 1e-4, "the span is silent (peak %g)", peak);
    // The sections are exact; the modes agree to rounding, whatever the cut.
    // Worst measured over seeds 1 to 68 and lane widths scalar, 4 and 8,
    // full and quick runs: 9.9e-6 of the peak unmodulated, 5.48e-5 with
    // Coarseness 0.5 (the modulator's phase is rounded at every start too).
    // A phase error of 2e-5 rad per tail sample, only in calls whose length
    // is no multiple of 16, shows as 1.2e-3 and 8.8e-4 on the random4 cuts.
    const bool exact = !sound.modes;
    const double tolerance = exact ? 0.0 : sound.block.coarseness != 0.0f ? kSplitModulatedTolerance : kSplitTolerance;
    log.Expect(difference <= tolerance,
               "cut buffers differ from whole ones by %.3g of the peak (allowed %.3g), first at frame %ld", difference,
               tolerance, first);
    log.Note("largest difference %.3g of the peak %.4g", difference, peak);
}
// A recorded hit padded with silence: the sections ring down over a long
// run of zeros, through the range where floats turn subnormal, and no sample
// of the output may be subnormal on the way.
void RunDecayCase(CaseLog& log, float radius, uint32_t modes)
{
    FileShape shape;
    shape.samples = 400;
    shape.polePairs = 2;
    shape.modes = modes;
    shape.endTime = 60000;
    bonkel::BonkelFile file = MakeFile(shape);
    file.excitation.resize(48000, 0.0f);
    for (size_t k = 0; k < file.poles.size(); ++k)
        file.poles[k] = std::polar(radius, std::arg(file.poles[k]));
    Sound sound;
    sound.name = "decay";
    sound.media.push_back(EncodeMedia(file));
    sound.block.weight = 1.0f;
    sound.block.force = 1.0f;
    QoRecordingAllocator heap;
    {
        Params params(heap);
        if (!log.Expect(params.Create(sound), "the parameter object could not be made"))
            return;
        Voice voice(log, sound, heap, 3, FreshSelectionKey(), 1);
        if (!log.Expect(voice.Init(params.get()) == QO_Success, "Init failed"))
            return;
        const std::vector<float> out = voice.Render(1024, 200000);
        log.Expect(voice.Ended(), "the hit did not end");
        size_t zeros = 0;
        for (float v : out)
            zeros += v == 0.0f ? 1 : 0;
        log.Note("%zu frames, %zu exact zeros", out.size(), zeros);
        voice.Term();
        params.Term();
    }
    CheckHeap(log, heap, "voice");
}
}  // namespace

void AddMatrixCases(std::vector<Case>& cases, const Options& options)
{
    static const uint32_t kSizes[] = {1, 4, 17, 64, 256, 2027, 4096, 16384, 0};
    static const int16_t kLoops[] = {0, 1, 3, -1};
    const bool quick = options.quick;
    for (const Sound& sound : MatrixSounds())
        for (uint32_t size : kSizes)
            for (int16_t loop : kLoops)
            {
                // The quick run plays the tiny buffers for one hit only: a
                // call per frame or four is what makes them slow to emulate.
                if (quick && size <= 4 && (loop == 0 || loop == 3))
                    continue;
                const std::string name = "matrix/" + sound.name + "/" +
                                         (size == 0 ? std::string("random") : "b" + std::to_string(size)) + "/loop" +
                                         std::to_string(loop);
                cases.push_back({name, [sound, size, loop, quick](CaseLog& log) {
                                     RunMatrixCase(log, sound, size, loop, quick);
                                 }});
            }

    for (float radius : {0.99f, 0.999f})
        for (uint32_t modes : {0u, 3u})
            cases.push_back({"decay/r" + std::to_string(int(radius * 1000)) + "/" + std::to_string(modes) + "-modes",
                             [radius, modes](CaseLog& log) { RunDecayCase(log, radius, modes); }});

    const Sound splitSounds[] = {SplitSound(0, 0.0f), SplitSound(8, 0.0f), SplitSound(8, 0.5f)};
    const std::pair<Cut, const char*> cuts[] = {{Cut::Quarters, "4x1024"},
                                                {Cut::Sixteenths, "16x256"},
                                                {Cut::Random16, "random16"},
                                                {Cut::Random4, "random4"}};
    for (const Sound& sound : splitSounds)
        for (const auto& cut : cuts)
        {
            const Cut c = cut.first;
            cases.push_back({"split/" + sound.name + "/" + cut.second,
                             [sound, c, quick](CaseLog& log) { RunSplitCase(log, sound, c, quick); }});
        }
}
}  // namespace validator
