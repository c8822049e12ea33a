// Fuzz target for the analysis-file reader: parse, fetch and sizing, then every walk and copy a loader makes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BonkelMedia.h"
#include "QoHostGlobalContext.h"
#include "QoHostSourceContext.h"
#if QOBONKEL_FUZZ_DECODER
#include "BonkelFile.h"
#endif

namespace
{
// Feeds one input to the media reader by several routes and aborts when they disagree, which a
// fuzzer reports as a crash. A plain parse sets the reference: if it accepts the bytes, Take
// copies out all values while checking that reads stay inside the block. The same bytes at an odd
// address, through the separate decoder when that is built in, and through a host context must
// then be accepted or refused alike and give the same bits. Last, the sizing scan must report that
// block's own counts.
[[noreturn]] void Fail(const char* what, int line)
{
    std::fprintf(stderr, "MediaFuzz.cpp:%d: check failed: %s\n", line, what);
    std::abort();
}
// An expression rather than an if, so it can stand as the only statement before an else. Unlike
// assert, it stays active when NDEBUG is defined.
#define FUZZ_CHECK(condition) ((condition) ? (void)0 : Fail(#condition, __LINE__))

// What the loaders take out of one block, as raw bit patterns (NaN-safe).
struct Taken
{
    // Real and imaginary parts alternate, two floats to a pole; residues are laid out the same
    // way.
    std::vector<float> poles;
    std::vector<float> residues;
    std::vector<float> samples;
    std::vector<float> modeValues;       // frequency, phase per record
    std::vector<uint8_t> counts;         // breakpoint count per record
    std::vector<uint8_t> breakpoints;    // every record's packed breakpoints, back to back
};

bool SameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    // Comparing bytes lets equal NaNs match and tells 0.0 from -0.0, which == would not. Empty
    // vectors skip memcmp, as their data pointers may be null.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

bool Same(const Taken& a, const Taken& b)
{
    return SameBits(a.poles, b.poles) && SameBits(a.residues, b.residues) && SameBits(a.samples, b.samples) &&
           SameBits(a.modeValues, b.modeValues) && a.counts == b.counts && a.breakpoints == b.breakpoints;
}

bool Inside(const BonkelMedia& m, const uint8_t* begin, uint64_t bytes)
{
    // The sum is 64-bit, so a large count cannot wrap round to a small one. A range ending exactly
    // at the block's end passes.
    return begin >= m.Data() && uint64_t(begin - m.Data()) + bytes <= m.Size();
}

// Copies every block into buffers sized by the counts and walks every mode
// record into a mode's 100-slot breakpoint store, checking that each read
// lies inside the block.
Taken Take(const BonkelMedia& m)
{
    Taken t;
    const BonkelMediaHeader& h = m.Header();
    FUZZ_CHECK(h.modeCount <= kMediaMaxModes);
    FUZZ_CHECK(Inside(m, m.Poles(), 8ull * h.poleCount));
    FUZZ_CHECK(Inside(m, m.Residues(), 8ull * h.residueCount));
    FUZZ_CHECK(Inside(m, m.Samples(), 4ull * h.exciterSampleCount));

    // Each buffer holds exactly the counted values, so a copy that writes too much leaves the heap
    // block, where AddressSanitizer can see it. A short copy shows in the returned count.
    t.poles.assign(2 * size_t(h.poleCount), 0.0f);
    FUZZ_CHECK(m.CopyPoles(t.poles.data(), h.poleCount) == h.poleCount);
    t.residues.assign(2 * size_t(h.residueCount), 0.0f);
    FUZZ_CHECK(m.CopyResidues(t.residues.data(), h.residueCount) == h.residueCount);
    t.samples.assign(h.exciterSampleCount, 0.0f);
    FUZZ_CHECK(m.CopySamples(t.samples.data(), h.exciterSampleCount) == h.exciterSampleCount);
    // The section design reads residues 2k and 2k + 1 of every pole pair.
    if (h.poleCount != 0 && h.residueCount != 0)
        FUZZ_CHECK(t.residues.size() >= 4 * size_t(h.poleCount / 2));

    uint8_t store[kMediaMaxBreakpoints * kBreakpointBytes];
    uint32_t records = 0;
    ModeRecordView v;
    for (bool more = m.FirstMode(v); more; more = m.NextMode(v))
    {
        ++records;
        // Also ends a walk that would never stop by itself; the check after the loop catches one
        // that stops too early.
        FUZZ_CHECK(records <= h.modeCount);
        FUZZ_CHECK(v.breakpointCount <= kMediaMaxBreakpoints);
        // The breakpoints pointer stands just behind the record's head, so the check steps back to
        // cover head and breakpoints together.
        FUZZ_CHECK(Inside(m, v.breakpoints - kModeRecordHeadBytes, kModeRecordHeadBytes + 8ull * v.breakpointCount));
        std::memcpy(store, v.breakpoints, size_t(v.breakpointCount) * kBreakpointBytes);
        for (uint32_t i = 0; i < v.breakpointCount; ++i)
        {
            uint32_t time;
            float gain;
            BonkelMedia::ReadBreakpoint(v, i, time, gain);
            // Compared as bytes because a gain may be NaN. Breakpoint i has its time at byte 8i
            // and its gain at 8i + 4, so number 2 is read from bytes 16 and 20.
            FUZZ_CHECK(std::memcmp(&time, store + 8 * i, 4) == 0 && std::memcmp(&gain, store + 8 * i + 4, 4) == 0);
        }
        t.modeValues.push_back(v.baseFrequency);
        t.modeValues.push_back(v.initialPhase);
        t.counts.push_back(v.breakpointCount);
        t.breakpoints.insert(t.breakpoints.end(), store, store + size_t(v.breakpointCount) * kBreakpointBytes);
    }
    FUZZ_CHECK(records == h.modeCount);
    return t;
}

#if QOBONKEL_FUZZ_DECODER
// The host-side decoder applies the same rules; its values must match.
void CompareWithDecoder(const uint8_t* data, size_t size, bool parsed, const BonkelMedia& m, const Taken& t)
{
    bonkel::BonkelFile f;
    std::string error;
    // Both readers must give the same verdict; for refused input there are no values to compare.
    FUZZ_CHECK(bonkel::Decode(data, size, f, error) == parsed);
    if (!parsed)
        return;
    // The decoder's structures are flattened in the order Take uses, so that Same can compare the
    // two directly.
    Taken d;
    for (const auto& p : f.poles)
        d.poles.insert(d.poles.end(), {p.real(), p.imag()});
    for (const auto& r : f.residues)
        d.residues.insert(d.residues.end(), {r.real(), r.imag()});
    d.samples = f.excitation;
    for (const bonkel::Mode& mode : f.modes)
    {
        d.modeValues.insert(d.modeValues.end(), {mode.baseFrequency, mode.initialPhase});
        // The cast loses nothing while the readers agree, since Take has already held each count
        // to the breakpoint limit.
        d.counts.push_back(uint8_t(mode.breakpoints.size()));
        for (const bonkel::Breakpoint& b : mode.breakpoints)
        {
            uint8_t bytes[8];
            std::memcpy(bytes, &b.time, 4);
            std::memcpy(bytes + 4, &b.gain, 4);
            d.breakpoints.insert(d.breakpoints.end(), bytes, bytes + 8);
        }
    }
    FUZZ_CHECK(Same(t, d));
    // A sample rate of NaN is possible here and would fail an == comparison with itself.
    FUZZ_CHECK(std::memcmp(&f.sampleRate, &m.Header().sampleRate, 4) == 0);
    FUZZ_CHECK(f.endTime == m.Header().endTime);
}
#endif
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The parser takes a 32-bit size; a longer input would be cut by the cast below, 2^32 + 48
    // bytes becoming 48.
    if (size > UINT32_MAX)
        return 0;
    const uint32_t size32 = uint32_t(size);

    BonkelMedia media;
    const bool parsed = BonkelMedia::Parse(data, size32, media);
    Taken taken;
    if (parsed)
        taken = Take(media);
    else
        FUZZ_CHECK(media.Header().poleCount == 0 && media.Header().modeCount == 0 && media.Data() == nullptr);

    // The same bytes at an odd address give the same answer and values.
    std::vector<uint8_t> shifted(size + 1);
    // For an empty input data may be null, which memcpy must not be given even for zero bytes. The
    // extra byte in the vector still keeps the shifted pointer valid.
    if (size != 0)
        std::memcpy(shifted.data() + 1, data, size);
    BonkelMedia odd;
    FUZZ_CHECK(BonkelMedia::Parse(shifted.data() + 1, size32, odd) == parsed);
    if (parsed)
        FUZZ_CHECK(Same(Take(odd), taken));

#if QOBONKEL_FUZZ_DECODER
    CompareWithDecoder(data, size, parsed, media, taken);
#endif

    // Through a host context: the block at 0 and 2, nothing at 1.
    QoHostGlobalContext process;
    // The context is given the address of process, so process is declared first and destroyed
    // last.
    QoHostSourceContext context(&process);
    const std::vector<uint8_t> bytes(data, data + size);
    context.SetMedia(0, bytes);
    context.SetMedia(2, bytes);
    BonkelMedia fetched;
    FUZZ_CHECK(FetchMedia(&context, 0, fetched) == parsed);
    // A successful fetch is silent and a refused one leaves exactly one message.
    FUZZ_CHECK(context.Messages().size() == (parsed ? 0u : 1u));
    if (!parsed)
        FUZZ_CHECK(context.Messages()[0].text == "Plugin media at index 0 not available");
    else
        FUZZ_CHECK(Same(Take(fetched), taken));

    // Drops the message of a failed fetch, so that the count below covers the scan alone.
    context.ClearMessages();
    MediaSizes sizes;
    ScanMediaSizes(&context, 3, sizes);
    // Of the three indices only the empty one complains when the block is good; when it is bad,
    // all three do.
    FUZZ_CHECK(context.Messages().size() == (parsed ? 1u : 3u));
    for (const QoHostSourceContext::Message& message : context.Messages())
        FUZZ_CHECK(message.level == 2);
    if (parsed)
    {
        const BonkelMediaHeader& h = media.Header();
        FUZZ_CHECK(sizes.maxExciterSamples == h.exciterSampleCount);
        // The maximum is kept as an int8_t, where 128 would turn into -128; the second test rules
        // out such a wrap.
        FUZZ_CHECK(sizes.maxModeCount == int8_t(h.modeCount) && sizes.maxModeCount >= 0);
        FUZZ_CHECK(sizes.maxPoleCount == h.poleCount && sizes.maxResidueCount == h.residueCount);
        // Zero, negative and NaN rates all fail the > 0 test, so they leave the minimum at 0.
        FUZZ_CHECK(sizes.minSampleRate == (h.sampleRate > 0.0f ? h.sampleRate : 0.0f));
    }
    else
    {
        FUZZ_CHECK(sizes.maxExciterSamples == 0 && sizes.maxModeCount == 0 && sizes.minSampleRate == 0.0f);
    }
    return 0;
}
