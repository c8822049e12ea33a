// Building an analysis file from its JSON description.
#include "AnalysisDescription.h"

#include <cmath>
#include <complex>
#include <random>
#include <sstream>

#include "AudioOutput.h"
#include "QO/SoundEngine/Plugins/QoBonkelWireFormat.h"
#include "FilePaths.h"
#include "JsonFields.h"
#include "ValueWarnings.h"

namespace bonkel
{
namespace
{
// The refusal texts in ReadDescription and ReadMode spell these limits out as 127 and 100, so a
// change of either constant in the wire-format header needs those texts changed as well.
constexpr size_t kMaxModes = kBonkelMaxModes;
constexpr size_t kMaxBreakpoints = kBonkelMaxBreakpoints;
constexpr double kPi = 3.14159265358979323846;
// Upper bound for a mode's frequency, so that narrowing the parsed double to float stays finite.
constexpr double kFloatMax = 3.4028234663852886e38;
// Where an envelope ends when the description does not say: this long after
// the last breakpoint of any mode.
constexpr double kDefaultEndTail = 0.01;
// Excitation longer than this is refused (the plug-in copies it per hit).
constexpr double kMaxExcitationSeconds = 60.0;
// The largest magnitude a stored gain, residue or sample may have: a billion
// times full scale, far above any analysed file, and far enough below the
// largest float (3.4e38) that the plug-in's products of gains stay finite.
constexpr double kMaxStoredMagnitude = 1e9;

// A value as stored, refused by the field's name when it is not a finite
// number within kMaxStoredMagnitude.
float Stored(double value, const std::string& where)
{
    // The comparison is negated so that a NaN, which fails every ordered comparison, is refused
    // along with values that are too large.
    if (!(std::fabs(value) <= kMaxStoredMagnitude))
    {
        std::ostringstream text;
        text << where << ": " << value << " is out of range: gains, residues and samples lie within +-1e9";
        throw FieldError(text.str());
    }
    return float(value);
}

std::string Indexed(const std::string& path, size_t i)
{
    return path + "[" + std::to_string(i) + "]";
}

// Rounds to the nearest sample: 0.01 s at 48000 Hz gives 480. There is no range check here, so
// callers must keep seconds times rate at 0 or more and within 32 bits; the limits on breakpoint,
// attack, decay and end times do that.
uint32_t ToSamples(double seconds, double rate)
{
    return uint32_t(std::llround(seconds * rate));
}

// One [real, imaginary] pair.
std::complex<float> ComplexValue(const nlohmann::json& value, const std::string& where)
{
    // The size is tested before the elements, so a short array is refused before value[1] is
    // touched.
    if (!value.is_array() || value.size() != 2 || !value[0].is_number() || !value[1].is_number())
        throw FieldError(where + ": expected [real, imaginary]");
    return {Stored(value[0].get<double>(), where + "[0]"), Stored(value[1].get<double>(), where + "[1]")};
}

std::vector<std::complex<float>> ComplexList(JsonFields& fields, const std::string& key)
{
    const nlohmann::json& list = fields.Get(key);
    if (!list.is_array())
        fields.Error(key, "expected an array of [real, imaginary] pairs, got " + JsonTypeName(list));
    std::vector<std::complex<float>> out;
    for (size_t i = 0; i < list.size(); ++i)
        out.push_back(ComplexValue(list[i], fields.File() + ": " + Indexed(fields.ChildPath(key), i)));
    return out;
}

std::vector<Breakpoint> ListedBreakpoints(JsonFields& mode, double rate, float gain)
{
    const nlohmann::json& list = mode.Get("breakpoints");
    if (!list.is_array())
        mode.Error("breakpoints", "expected an array of [seconds, gain] pairs, got " + JsonTypeName(list));
    std::vector<Breakpoint> out;
    for (size_t i = 0; i < list.size(); ++i)
    {
        const std::string where = mode.File() + ": " + Indexed(mode.ChildPath("breakpoints"), i);
        const nlohmann::json& b = list[i];
        if (!b.is_array() || b.size() != 2 || !b[0].is_number() || !b[1].is_number())
            throw FieldError(where + ": expected [seconds, gain]");
        const double t = b[0].get<double>();
        // The negated test also refuses NaN. The 4.0e9 limit lies below 2^32 (about 4.29e9), so
        // the conversion in ToSamples cannot overflow.
        if (!(t >= 0.0) || t * rate > 4.0e9)
            throw FieldError(where + ": time must be 0 or more seconds and fit the file");
        const uint32_t time = ToSamples(t, rate);
        // Times are compared after rounding, because the file stores samples: at 48000 Hz, 0.00100
        // s and 0.00101 s both fall on sample 48, and the second is refused although its seconds
        // are larger.
        if (!out.empty() && time <= out.back().time)
            throw FieldError(where + ": times must rise from breakpoint to breakpoint (at " +
                             std::to_string(uint32_t(rate)) + " Hz this one falls on sample " +
                             std::to_string(time) + ", the one before on " + std::to_string(out.back().time) + ")");
        // The mode's gain is multiplied in before the range check, so the limit applies to the
        // product that is stored: a point of 0.5 in a mode of gain 2 is stored as 1.0.
        out.push_back({time, Stored(b[1].get<double>() * double(gain), where + "[1]")});
    }
    return out;
}

// An attack to the mode's gain, then a fall of 60 dB over `decay` seconds in
// `points` straight segments (an exponential decay drawn as a polyline).
std::vector<Breakpoint> DecayBreakpoints(JsonFields& mode, double rate, float gain)
{
    const double attack = mode.Number("attack", 0.001, 0.0, 60.0);
    const double decay = mode.Number("decay", 0.0, 1e-6, 600.0);
    // One less than a mode can hold, because the attack's peak takes a breakpoint of its own: 99
    // segments make 100 breakpoints.
    const int64_t points = mode.Integer("points", 12, 1, int64_t(kMaxBreakpoints) - 1);
    std::vector<Breakpoint> out;
    out.push_back({ToSamples(attack, rate), gain});
    for (int64_t k = 1; k <= points; ++k)
    {
        // The fraction f runs from 1/points to 1 and the gain falls as 10^(-3f): with 12 points, k
        // = 6 gives f = 0.5 and about 0.0316 of the gain (-30 dB), and k = 12 gives 0.001 (-60
        // dB).
        const double f = double(k) / double(points);
        uint32_t time = ToSamples(attack + decay * f, rate);
        // Keeps the times strictly rising when segments are shorter than a sample. With an attack
        // of 0.001 s and a decay of 0.0001 s at 48000 Hz, the peak is on sample 48 and the 12
        // points land on 49 to 60, so the fall lasts longer than the decay asked for.
        if (time <= out.back().time)
            time = out.back().time + 1;  // short decays: one sample apart at least
        out.push_back({time, float(double(gain) * std::pow(10.0, -3.0 * f))});
    }
    return out;
}

Mode ReadMode(const nlohmann::json& value, const std::string& file, const std::string& path, double rate)
{
    JsonFields fields(value, file, path);
    Mode mode;
    mode.baseFrequency = float(fields.Number("frequency", 0.0, 0.0, kFloatMax));
    if (!fields.Has("frequency"))
        fields.Error("frequency", "missing");
    mode.initialPhase = float(fields.Number("phase", 0.0, -1000.0, 1000.0));
    const float gain = float(fields.Number("gain", 1.0, -kMaxStoredMagnitude, kMaxStoredMagnitude));
    const bool listed = fields.Has("breakpoints");
    const bool shaped = fields.Has("decay") || fields.Has("attack") || fields.Has("points");
    // Equal flags mean that both forms were given or neither was. "attack" or "points" alone
    // counts as the shaped form, and the missing "decay" is then reported below.
    if (listed == shaped)
        throw FieldError(file + ": " + path + ": give either \"breakpoints\" or \"attack\" and \"decay\"");
    if (listed)
        mode.breakpoints = ListedBreakpoints(fields, rate, gain);
    else
    {
        if (!fields.Has("decay"))
            fields.Error("decay", "missing");
        mode.breakpoints = DecayBreakpoints(fields, rate, gain);
    }
    // Only an empty "breakpoints" list gets here without a point. ReadDescription later calls
    // back() on each mode's breakpoints, which is undefined for an empty vector.
    if (mode.breakpoints.empty())
        throw FieldError(file + ": " + path + ": a mode needs at least one breakpoint");
    if (mode.breakpoints.size() > kMaxBreakpoints)
        throw FieldError(file + ": " + path + ": " + std::to_string(mode.breakpoints.size()) +
                         " breakpoints, more than the 100 a mode holds");
    fields.Finish();
    return mode;
}

// A resonance as a complex-conjugate pole pair with equal real residues:
// the pair's impulse response is a decaying cosine whose peak gain at the
// resonance frequency is about `gain`.
void AddResonance(JsonFields& fields, BonkelFile& file)
{
    // The limits keep the frequency off 0 and off half the filter rate, where the pole's angle
    // would be 0 or pi and the two conjugate poles would fall together on the real axis.
    const double frequency = fields.Number("frequency", 0.0, 1e-3, kFilterRate / 2 - 1e-3);
    const double bandwidth = fields.Number("bandwidth", 0.0, 1e-3, kFilterRate / 2);
    const double gain = fields.Number("gain", 1.0, -1e6, 1e6);
    if (!fields.Has("frequency"))
        fields.Error("frequency", "missing");
    if (!fields.Has("bandwidth"))
        fields.Error("bandwidth", "missing");
    // A gain of 0 would make both residues 0, and their real parts would sum to 0, which ReadBody
    // refuses for a section.
    if (gain == 0.0)
        fields.Error("gain", "a resonance needs a gain other than 0");
    fields.Finish();
    // The bandwidth sets how close the pole lies to the unit circle: 100 Hz at a filter rate of
    // 48000 Hz gives exp(-0.00654), about 0.9935. A wider band gives a smaller radius and a faster
    // decay.
    const double radius = std::exp(-kPi * bandwidth / kFilterRate);
    const double angle = 2.0 * kPi * frequency / kFilterRate;
    const std::complex<double> pole = std::polar(radius, angle);
    // Near resonance one pole amplifies its residue by about 1 / (1 - radius), so this factor
    // cancels that: at radius 0.9935 the residue is about 0.0065 times the gain. Without it,
    // narrow resonances would come out far louder than wide ones.
    const float residue = float(gain * (1.0 - radius));
    // The two poles must stay adjacent, and the residues in the same order, because entries 2k and
    // 2k+1 form section k.
    file.poles.push_back(std::complex<float>(pole));
    file.poles.push_back(std::complex<float>(std::conj(pole)));
    file.residues.push_back({residue, 0.0f});
    file.residues.push_back({residue, 0.0f});
}

// Resonances are turned into poles at kFilterRate, not at the file's sampleRate, so the
// excitation's rate has no influence on the body. The checks at the end run on the stored float
// values, whichever form they came from.
void ReadBody(JsonFields& top, BonkelFile& file)
{
    JsonFields body(top.Get("body"), top.File(), "body");
    const bool explicitPoles = body.Has("poles") || body.Has("residues");
    const bool resonances = body.Has("resonances");
    if (explicitPoles == resonances)
        throw FieldError(top.File() + ": body: give either \"poles\" and \"residues\" or \"resonances\"");
    if (resonances)
    {
        const nlohmann::json& list = body.Get("resonances");
        if (!list.is_array())
            body.Error("resonances", "expected an array, got " + JsonTypeName(list));
        for (size_t i = 0; i < list.size(); ++i)
        {
            JsonFields r(list[i], top.File(), Indexed("body.resonances", i));
            AddResonance(r, file);
        }
    }
    else
    {
        file.poles = ComplexList(body, "poles");
        file.residues = ComplexList(body, "residues");
        // The section check below indexes the residues by pole number, so the two lists must have
        // the same length.
        if (file.poles.size() != file.residues.size())
            throw FieldError(top.File() + ": body: " + std::to_string(file.poles.size()) + " poles but " +
                             std::to_string(file.residues.size()) + " residues; each pole needs its residue");
        if (file.poles.size() % 2 != 0)
            throw FieldError(top.File() + ": body: poles come in pairs, one section per pair");
    }
    body.Finish();
    for (size_t i = 0; i < file.poles.size(); ++i)
        if (!(std::abs(file.poles[i]) < 1.0f))
            throw FieldError(top.File() + ": body: pole " + std::to_string(i) +
                             " lies on or outside the unit circle; the filter would not decay");
    for (size_t k = 0; 2 * k + 1 < file.poles.size(); ++k)
        if (file.residues[2 * k].real() + file.residues[2 * k + 1].real() == 0.0f)
            throw FieldError(top.File() + ": body: the residues of section " + std::to_string(k) +
                             " have real parts that sum to 0; the plug-in cannot build that section");
}

void ReadExcitation(JsonFields& top, BonkelFile& file, bool rateGiven)
{
    JsonFields e(top.Get("excitation"), top.File(), "excitation");
    const float gain = float(e.Number("gain", 1.0, -1e6, 1e6));
    const bool fromFile = e.Has("file");
    const bool burst = e.Has("burst");
    const bool listed = e.Has("samples");
    // The flags are summed so that exactly one source passes: none gives 0, two give 2, and both
    // are refused.
    if (int(fromFile) + int(burst) + int(listed) != 1)
        throw FieldError(top.File() + ": excitation: give one of \"file\", \"burst\" or \"samples\"");
    if (listed)
    {
        const nlohmann::json& list = e.Get("samples");
        if (!list.is_array())
            e.Error("samples", "expected an array of numbers, got " + JsonTypeName(list));
        file.excitation.reserve(list.size());
        for (size_t i = 0; i < list.size(); ++i)
        {
            if (!list[i].is_number())
                throw FieldError(top.File() + ": " + Indexed("excitation.samples", i) + ": expected a number, got " +
                                 JsonTypeName(list[i]));
            file.excitation.push_back(
                Stored(list[i].get<double>() * double(gain), top.File() + ": " + Indexed("excitation.samples", i)));
        }
    }
    else if (fromFile)
    {
        const std::string audio = ResolvePath(DirectoryOf(top.File()), e.String("file"));
        int rate = 0;
        std::string error;
        if (!ReadAudio(audio, kMaxExcitationSeconds, file.excitation, rate, error))
            throw FieldError(top.File() + ": excitation.file: " + error);
        // Only a rate written in the description can conflict with the audio file; otherwise
        // sampleRate still holds its default of 48000 and is replaced just below.
        if (rateGiven && double(rate) != double(file.sampleRate))
            throw FieldError(top.File() + ": excitation.file: " + audio + " is at " + std::to_string(rate) +
                             " Hz, the description's sampleRate is " + std::to_string(int(file.sampleRate)) +
                             " Hz (leave sampleRate out to take the audio file's)");
        file.sampleRate = float(rate);
        for (size_t i = 0; i < file.excitation.size(); ++i)
            file.excitation[i] = Stored(double(file.excitation[i]) * double(gain),
                                        top.File() + ": excitation.file: " + audio + ": sample " + std::to_string(i));
    }
    else
    {
        const std::string kind = e.String("burst");
        if (kind != "click" && kind != "noise")
            e.Error("burst", "expected \"click\" or \"noise\", got \"" + kind + "\"");
        const double length = e.Number("length", 0.0, 0.0, kMaxExcitationSeconds);
        const double decay = e.Number("decay", 0.0, 1e-6, 600.0);
        if (!e.Has("length"))
            e.Error("length", "missing");
        if (!e.Has("decay"))
            e.Error("decay", "missing");
        const uint32_t seed = uint32_t(e.Integer("seed", 1, 0, UINT32_MAX));
        // A seed would have no effect on a click, so it is refused rather than ignored.
        if (kind == "click" && e.Has("seed"))
            e.Error("seed", "only a noise burst takes a seed");
        const double rate = double(file.sampleRate);
        const size_t n = size_t(std::llround(length * rate));
        std::mt19937 noise(seed);  // the raw generator: the same numbers on every platform
        file.excitation.resize(n);
        for (size_t i = 0; i < n; ++i)
        {
            // Here "decay" is the time to fall to 1/e, about 0.37, unlike a mode's "decay", which
            // is the time to fall 60 dB. With 0.01 s at 48000 Hz the envelope reaches 0.37 at
            // sample 480.
            const double envelope = std::exp(-double(i) / (decay * rate));
            // Maps the generator's 32-bit output to -1 up to just below 1: 0 gives -1 and
            // 2147483648 gives 0. A standard distribution would not do, since its results may
            // differ between library implementations. A click is the bare envelope.
            const double source = kind == "click" ? 1.0 : double(noise()) / 2147483648.0 - 1.0;
            // Needs no range check: envelope and source are at most 1 in magnitude and the gain at
            // most 1e6, well within the stored limit.
            file.excitation[i] = float(double(gain) * envelope * source);
        }
    }
    // This is the one length limit for listed samples. The extra sample leaves room for rounding:
    // at 48000 Hz up to 2880001 samples pass.
    if (double(file.excitation.size()) > kMaxExcitationSeconds * double(file.sampleRate) + 1.0)
        throw FieldError(top.File() + ": excitation: longer than 60 s");
    e.Finish();
}
// The plug-in plays a mode between 1 Hz and half its 48000 Hz output rate
// (before the Weight's warp); a mode outside is moved to the edge, where it
// is silent or a hum.
void WarnAboutModes(const std::string& path, const BonkelFile& file, std::vector<std::string>& warnings)
{
    for (size_t i = 0; i < file.modes.size(); ++i)
    {
        const float f = file.modes[i].baseFrequency;
        if (f > kFilterRate / 2)
            warnings.push_back(path + ": " + Indexed("modes", i) + ".frequency " + ShortFloat(f) +
                               " Hz: above 24000 Hz, half the plug-in's output rate; it plays at 24000 Hz, where it is silent");
        else if (f < 1.0f)
            warnings.push_back(path + ": " + Indexed("modes", i) + ".frequency " + ShortFloat(f) +
                               " Hz: below 1 Hz; the plug-in plays it at 1 Hz");
    }
}

// The reader proper; throws FieldError.
BonkelFile ReadDescription(const std::string& path, std::vector<std::string>& warnings)
{
    const nlohmann::json root = ReadJsonFile(path);
    JsonFields top(root, path);
    BonkelFile file;
    // Noted before the default is filled in, because afterwards a given 48000 and the default
    // cannot be told apart, and ReadExcitation treats them differently.
    const bool rateGiven = top.Has("sampleRate");
    file.sampleRate = float(top.Number("sampleRate", 48000.0, 1000.0, 384000.0));
    file.onsetTime = float(top.Number("onsetTime", 0.0, 0.0, 60.0));
    file.directGain = float(top.Number("directGain", 0.0, -1e6, 1e6));

    // The excitation may set the rate (from its audio file), and the mode
    // times depend on the rate: read it first.
    if (top.Has("excitation"))
        ReadExcitation(top, file, rateGiven);
    else
        top.Allow("excitation");
    if (top.Has("body"))
        ReadBody(top, file);
    else
        top.Allow("body");

    const double rate = double(file.sampleRate);
    // What `info --json` adds beside the description.
    top.Allow("info");
    if (top.Has("modes"))
    {
        const nlohmann::json& list = top.Get("modes");
        if (!list.is_array())
            top.Error("modes", "expected an array, got " + JsonTypeName(list));
        if (list.size() > kMaxModes)
            top.Error("modes", std::to_string(list.size()) + " modes, more than the 127 a file holds");
        for (size_t i = 0; i < list.size(); ++i)
            file.modes.push_back(ReadMode(list[i], path, Indexed("modes", i), rate));
    }
    uint32_t last = 0;
    // Times rise within a mode, so its last breakpoint is its latest, and the largest of these is
    // the latest in the file. Without modes the result stays 0.
    for (const Mode& m : file.modes)
        last = std::max(last, m.breakpoints.back().time);
    if (top.Has("endTime"))
    {
        // The upper limit is divided by the rate so that the end, once in samples, is at most
        // 4.0e9 and fits 32 bits.
        const double end = top.Number("endTime", 0.0, 0.0, 4.0e9 / rate);
        file.endTime = ToSamples(end, rate);
        if (!file.modes.empty() && file.endTime <= last)
            top.Error("endTime", "must lie after every breakpoint (the last is on sample " + std::to_string(last) +
                                     ", the end on " + std::to_string(file.endTime) + ")");
    }
    else
    {
        top.Allow("endTime");
        // With the last breakpoint on sample 9648 at 48000 Hz, the end falls on 10128. The minimum
        // of 1 keeps the end strictly after the last breakpoint at any rate, the same rule a given
        // endTime must meet.
        file.endTime = file.modes.empty() ? 0 : last + std::max<uint32_t>(1, ToSamples(kDefaultEndTail, rate));
    }
    top.Finish();
    WarnAboutModes(path, file, warnings);
    return file;
}
}  // namespace

bool ReadAnalysisDescription(const std::string& path, BonkelFile& file, std::vector<std::string>& warnings,
                             std::string& error)
{
    // The caller's file is assigned only after the whole description has been read, so a
    // FieldError leaves it as it was. Warnings are added as the last step of reading, so a refused
    // description adds none.
    return CatchFieldError(error, [&] { file = ReadDescription(path, warnings); });
}
}  // namespace bonkel
