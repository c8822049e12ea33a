// Hostile numbers in well-formed analysis files: non-finite values, unstable poles, broken envelopes.
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <string>

#include "Validator.h"
#include "ValidatorHost.h"
#include "ValidatorSounds.h"

namespace validator
{
namespace
{
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Mutation
{
    std::string name;
    std::function<void(bonkel::BonkelFile&)> apply;
    // The file itself asks for a long sound (a far end, a slow rate, a late
    // onset): hits may last as long as it says.
    bool long_sound = false;
};

std::vector<Mutation> Mutations()
{
    std::vector<Mutation> m;
    auto value = [&m](const std::string& field, const std::string& what, float v,
                      std::function<void(bonkel::BonkelFile&, float)> set) {
        m.push_back({field + "/" + what, [v, set](bonkel::BonkelFile& f) { set(f, v); }});
    };
    const std::pair<const char*, float> nonFinite[] = {{"nan", kNaN}, {"inf", kInf}, {"minus-inf", -kInf}};
    for (const auto& nf : nonFinite)
    {
        value("sample-rate", nf.first, nf.second, [](bonkel::BonkelFile& f, float v) { f.sampleRate = v; });
        value("onset", nf.first, nf.second, [](bonkel::BonkelFile& f, float v) { f.onsetTime = v; });
        value("direct-gain", nf.first, nf.second, [](bonkel::BonkelFile& f, float v) { f.directGain = v; });
        value("pole-real", nf.first, nf.second,
              [](bonkel::BonkelFile& f, float v) { f.poles[0] = {v, f.poles[0].imag()}; });
        value("pole-imag", nf.first, nf.second,
              [](bonkel::BonkelFile& f, float v) { f.poles[1] = {f.poles[1].real(), v}; });
        value("residue-real", nf.first, nf.second,
              [](bonkel::BonkelFile& f, float v) { f.residues[0] = {v, f.residues[0].imag()}; });
        value("residue-imag", nf.first, nf.second,
              [](bonkel::BonkelFile& f, float v) { f.residues[1] = {f.residues[1].real(), v}; });
        value("mode-frequency", nf.first, nf.second,
              [](bonkel::BonkelFile& f, float v) { f.modes[1].baseFrequency = v; });
        value("mode-phase", nf.first, nf.second, [](bonkel::BonkelFile& f, float v) { f.modes[2].initialPhase = v; });
        value("breakpoint-gain", nf.first, nf.second,
              [](bonkel::BonkelFile& f, float v) { f.modes[0].breakpoints[1].gain = v; });
        value("excitation", nf.first, nf.second, [](bonkel::BonkelFile& f, float v) { f.excitation[100] = v; });
    }
    // Finite but out of any sensible range.
    value("sample-rate", "zero", 0.0f, [](bonkel::BonkelFile& f, float v) { f.sampleRate = v; });
    value("sample-rate", "negative", -48000.0f, [](bonkel::BonkelFile& f, float v) { f.sampleRate = v; });
    value("sample-rate", "tiny", 1e-30f, [](bonkel::BonkelFile& f, float v) { f.sampleRate = v; });
    m.back().long_sound = true;
    value("sample-rate", "huge", 1e30f, [](bonkel::BonkelFile& f, float v) { f.sampleRate = v; });
    value("onset", "negative", -5.0f, [](bonkel::BonkelFile& f, float v) { f.onsetTime = v; });
    value("onset", "huge", 1e30f, [](bonkel::BonkelFile& f, float v) { f.onsetTime = v; });
    m.back().long_sound = true;
    value("mode-frequency", "negative", -500.0f, [](bonkel::BonkelFile& f, float v) { f.modes[1].baseFrequency = v; });
    value("mode-frequency", "huge", 1e30f, [](bonkel::BonkelFile& f, float v) { f.modes[1].baseFrequency = v; });
    value("mode-phase", "huge", 1e30f, [](bonkel::BonkelFile& f, float v) { f.modes[2].initialPhase = v; });
    value("breakpoint-gain", "huge", 1e30f,
          [](bonkel::BonkelFile& f, float v) { f.modes[0].breakpoints[1].gain = v; });
    value("direct-gain", "huge", 1e30f, [](bonkel::BonkelFile& f, float v) { f.directGain = v; });
    value("excitation", "huge", 1e30f, [](bonkel::BonkelFile& f, float v) { f.excitation[100] = v; });
    value("excitation", "subnormal", 1e-40f, [](bonkel::BonkelFile& f, float v) {
        for (size_t i = 0; i < f.excitation.size(); i += 3)
            f.excitation[i] = v;
    });
    value("direct-gain", "subnormal", 1e-40f, [](bonkel::BonkelFile& f, float v) { f.directGain = v; });
    value("residue-real", "subnormal", 1e-40f,
          [](bonkel::BonkelFile& f, float v) { f.residues[0] = {v, f.residues[0].imag()}; });
    value("breakpoint-gain", "subnormal", 1e-40f, [](bonkel::BonkelFile& f, float v) {
        for (auto& b : f.modes[0].breakpoints)
            b.gain = v;
    });
    value("residue-real", "huge", 1e30f,
          [](bonkel::BonkelFile& f, float v) { f.residues[0] = {v, f.residues[0].imag()}; });

    // Poles on, just outside and far outside the unit circle; a pole that the
    // warp of a heavy weight maps to infinity.
    auto radius = [&m](const std::string& what, float r) {
        m.push_back({"pole-radius/" + what, [r](bonkel::BonkelFile& f) {
                         const float angle = std::arg(f.poles[0]);
                         f.poles[0] = std::polar(r, angle);
                         f.poles[1] = std::polar(r, -angle);
                     }});
    };
    radius("on-circle", 1.0f);
    radius("outside", 1.01f);
    radius("far-outside", 1e10f);
    m.push_back({"pole-real/minus-1.25", [](bonkel::BonkelFile& f) {
                     f.poles[0] = {-1.25f, 0.0f};
                     f.poles[1] = {-1.25f, 0.0f};
                 }});
    m.push_back({"residue-real/zero-sum", [](bonkel::BonkelFile& f) {
                     f.residues[0] = {0.25f, 0.0f};
                     f.residues[1] = {-0.25f, 0.0f};
                 }});

    // Envelopes that break their own order: equal and falling times, a last
    // corner at or past the end, no corners, and the end at 0 or far away.
    m.push_back({"breakpoints/equal-times", [](bonkel::BonkelFile& f) {
                     f.modes[0].breakpoints[1].time = f.modes[0].breakpoints[0].time;
                 }});
    m.push_back({"breakpoints/falling-times", [](bonkel::BonkelFile& f) {
                     std::swap(f.modes[0].breakpoints[0].time, f.modes[0].breakpoints[2].time);
                 }});
    m.push_back({"breakpoints/at-end", [](bonkel::BonkelFile& f) { f.modes[0].breakpoints[2].time = f.endTime; }});
    m.push_back({"breakpoints/past-end",
                 [](bonkel::BonkelFile& f) { f.modes[0].breakpoints[2].time = f.endTime + 1000; }});
    m.push_back({"breakpoints/none", [](bonkel::BonkelFile& f) { f.modes[0].breakpoints.clear(); }});
    m.push_back({"breakpoints/first-at-zero", [](bonkel::BonkelFile& f) { f.modes[0].breakpoints[0].time = 0; }});
    m.push_back({"end-time/zero", [](bonkel::BonkelFile& f) { f.endTime = 0; }});
    m.push_back({"end-time/max", [](bonkel::BonkelFile& f) { f.endTime = UINT32_MAX; }, true});
    return m;
}

bonkel::BonkelFile BaseFile(uint32_t seed)
{
    FileShape shape;
    shape.samples = 1500;
    shape.polePairs = 2;
    shape.modes = 4;
    shape.endTime = 3000;
    shape.breakpoints = 3;
    shape.seed = seed;
    return MakeFile(shape);
}

enum class Role
{
    Alone,      // the only file: exciter and resonator
    Exciter,    // exciter of every hit, a clean file the resonator
    Resonator,  // resonator of every hit, a clean file the exciter
};

// Plays the mutated file alone, and as exciter or resonator next to a clean
// file (every hit then loads it again into buffers sized for both), with a
// heavy weight so that the pitch and the warp move everything. Whatever Init
// answers, a voice that plays must give finite, normal samples.
void RunHostile(CaseLog& log, const Mutation& mutation, Role role, bool quick)
{
    bonkel::BonkelFile hostile = BaseFile(1);
    mutation.apply(hostile);
    Sound sound;
    sound.name = mutation.name;
    sound.media.push_back(EncodeMedia(hostile));
    if (role != Role::Alone)
    {
        sound.media.push_back(EncodeMedia(BaseFile(2)));
        sound.sendSelection = true;
        sound.exciterSelectMode = 0;
        sound.resonatorSelectMode = 0;
        sound.exciterFixedIndex = role == Role::Exciter ? 0 : 1;
        sound.resonatorFixedIndex = role == Role::Exciter ? 1 : 0;
    }
    sound.block.fileCount = int32_t(sound.media.size());
    sound.block.weight = 1.7f;
    sound.block.force = 0.9f;
    sound.block.coarseness = 0.2f;
    sound.block.weightRandom = 0.4f;
    sound.block.loopInterval = 0.05f;
    QoRecordingAllocator heap;
    QoResult result;
    size_t frames = 0;
    double peak = 0.0;
    {
        Params params(heap);
        if (!log.Expect(params.Create(sound), "the parameter object could not be made"))
            return;
        Voice voice(log, sound, heap, 11, FreshSelectionKey(), 4);
        voice.Watch(&ProcessHeap());
        result = voice.Init(params.get());
        log.Expect(result == QO_Success || result == QO_Fail, "Init answered %d", int(result));
        if (result == QO_Success)
        {
            const std::vector<float> out = voice.Render(512, quick ? 10000 : 200000);
            frames = out.size();
            for (float v : out)
                peak = std::max(peak, double(std::fabs(v)));
            // Four hits of files a fraction of a second long, at most 10 s apart.
            if (!mutation.long_sound)
                log.Expect(voice.LongestDuration() <= 40.0f, "the voice announced %g s for four short hits",
                           double(voice.LongestDuration()));
        }
        for (const auto& m : voice.context.host.Messages())
            log.Note("message \"%s\"", m.text.c_str());
        voice.Term();
        params.Term();
    }
    log.Expect(heap.LiveBlockCount() == 0, "%zu blocks still live after Term", heap.LiveBlockCount());
    log.Note("Init %s, %zu frames, peak %.4g", result == QO_Success ? "succeeded" : "failed", frames, peak);
}
}  // namespace

void AddHostileCases(std::vector<Case>& cases, const Options& options)
{
    const bool quick = options.quick;
    const std::pair<Role, const char*> roles[] = {
        {Role::Alone, "alone"}, {Role::Exciter, "as-exciter"}, {Role::Resonator, "as-resonator"}};
    for (const Mutation& m : Mutations())
        for (const auto& r : roles)
        {
            const Role role = r.first;
            cases.push_back({"hostile/" + m.name + "/" + r.second,
                             [m, role, quick](CaseLog& log) { RunHostile(log, m, role, quick); }});
        }
}
}  // namespace validator
