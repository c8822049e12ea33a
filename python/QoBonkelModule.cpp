// The qobonkel Python module: sounds rendered by the real plug-in through the host kit, numpy in and out.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "AnalysisDescription.h"
#include "Analyzer.h"
#include "AudioStream.h"
#include "ParameterNames.h"
#include "BonkelFile.h"
#include "QoBonkelVersion.h"
#include "QoHostGlobalContext.h"
#include "QoMediaFiles.h"
#include "QoPluginSession.h"
#include "RateConverter.h"
#include "QoSceneRenderer.h"
#include "QoSoundRenderer.h"
#include "QualityReport.h"
#include "Recording.h"
#include "ValueWarnings.h"

namespace py = pybind11;
using namespace py::literals;

namespace
{
// The plug-in's codes in its registration list.
constexpr uint8_t kPluginTypeCode = 2;
constexpr uint32_t kPluginCompanyId = 0;
constexpr uint32_t kPluginId = 184;
// One day. At 48000 Hz that is 4,147,200,000 frames, which still fits an unsigned 32-bit count
// (4,294,967,295).
constexpr double kMaxSeconds = 86400.0;

// A refusal by the plug-in or the analyzer; raised as qobonkel.Error.
class ModuleError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Sets the Python error and throws the pybind11 exception that carries it, so the caller in Python
// sees exactly `type`. It touches interpreter state, so it may only be called with the interpreter
// lock held; code that runs under gil_scoped_release has to store its error and raise after the
// release scope has closed.
[[noreturn]] void RaisePython(PyObject* type, const std::string& message)
{
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// One session per plug-in path, for the life of the interpreter: the plug-in
// keeps process-wide state (its selection memory) until its teardown. Renders
// share the session; a render that starts from a fresh selection memory, and
// a reset of it, have the session to themselves (no voice may exist while the
// memory is renewed, and none may change it during that render).
class Sessions
{
public:
    // A loaded plug-in and the lock that orders its renders: WithSession takes `renders` shared
    // for an ordinary render and exclusively for one that renews the selection memory.
    struct Entry
    {
        QoPluginSession session;
        std::shared_mutex renders;
    };

    // Answers the entry of a path, opening the plug-in on the first request. The mutex is held
    // across the opening, so two threads that ask for a new path together cannot load it twice. A
    // failure raises a Python error or ModuleError, so call it with the interpreter lock held,
    // before any release for rendering.
    static Entry& Get(const std::string& path)
    {
        static Sessions sessions;
        std::lock_guard<std::mutex> lock(sessions.mutex_);
        // The lookup itself creates an empty slot for a new path. Both failure branches erase it
        // again, which leaves `slot` dangling, so they must throw without touching it. A path that
        // failed is simply tried anew on the next call.
        auto& slot = sessions.open_[path];
        if (!slot)
        {
            auto entry = std::make_unique<Entry>();
            if (!std::filesystem::exists(path))
            {
                sessions.open_.erase(path);
                RaisePython(PyExc_FileNotFoundError, "plug-in not found: " + path);
            }
            if (!entry->session.Open(path, kPluginTypeCode, kPluginCompanyId, kPluginId))
            {
                // The text is copied out first; the throw below destroys `entry` and the session
                // that holds it.
                const std::string error = entry->session.Error();
                sessions.open_.erase(path);
                throw ModuleError(error);
            }
            slot = std::move(entry);
        }
        return *slot;
    }

    static std::string& DefaultPath()
    {
        // Returned by reference so that set_default_plugin can assign to it. Until that happens it
        // is a bare file name, which Get looks for relative to the current directory, because it
        // tests for the file's existence before opening.
        static std::string path = "libQoBonkel.so";
        return path;
    }

private:
    std::mutex mutex_;
    // Entries live behind pointers because a shared_mutex can be neither copied nor moved, and
    // because callers keep the reference from Get through a whole render. A successfully opened
    // entry is never removed.
    std::map<std::string, std::unique_ptr<Entry>> open_;
};

// Runs `body` (without the interpreter lock) beside other renders, or alone
// after renewing the plug-in's selection memory when `fresh`.
template <typename Body>
void WithSession(Sessions::Entry& entry, bool fresh, Body&& body)
{
    // Callers must have released the interpreter lock. A render in progress takes that lock now
    // and then in InterruptCheck::Poll; a caller that waited here while holding it would wait for
    // a render that is itself waiting for the interpreter.
    if (fresh)
    {
        std::unique_lock<std::shared_mutex> alone(entry.renders);
        // The renewal and the body run under the same exclusive lock. If it were let go in
        // between, another render could write a choice into the memory before this body reads it,
        // and the result would no longer repeat.
        entry.session.ResetProcessState();
        body();
    }
    else
    {
        std::shared_lock<std::shared_mutex> shared(entry.renders);
        body();
    }
}

std::string PathText(const py::handle& value)
{
    // os.fspath turns a pathlib.Path into its text, passes a str through, and raises TypeError for
    // anything that is not a path.
    return py::str(py::module_::import("os").attr("fspath")(value)).cast<std::string>();
}

bool IsPath(const py::handle& value)
{
    // bytes are left out on purpose: MediaOf reads them as the content of an analysis file, not as
    // its name.
    return py::isinstance<py::str>(value) || py::hasattr(value, "__fspath__");
}

// A numpy view of `count` items of `data`, kept alive by `owner`.
template <typename T>
py::array View(const py::dtype& dtype, const T* data, size_t count, py::handle owner)
{
    // Nothing is copied. The step between items is sizeof(T), so for a structured dtype the field
    // layout must match T exactly. The owner keeps the C++ object alive but not its vector's
    // storage: code that resizes that vector would leave existing views pointing at freed memory.
    return py::array(dtype, {py::ssize_t(count)}, {py::ssize_t(sizeof(T))}, data, owner);
}

// ------------------------------------------------------------------ files

struct AnalysisFile
{
    bonkel::BonkelFile file;
    std::vector<std::string> warnings;  // from the analyzer or the description reader that made it
};

// Decodes one analysis file or raises ValueError with `where` naming the source. It looks for a
// sound recording first, so that a recording passed by mistake gets a hint to analyze it instead
// of a message about a malformed file. The warnings stay empty here; Analyze and Make are the ones
// that fill them.
AnalysisFile Decoded(const uint8_t* data, size_t size, const std::string& where)
{
    AnalysisFile f;
    std::string error;
    const std::string recording = bonkel::RecordingFormat(data, size);
    if (!recording.empty())
        RaisePython(PyExc_ValueError, bonkel::RecordingHint(where, recording) + " (or qobonkel.analyze)");
    if (!bonkel::Decode(data, size, f.file, error))
        RaisePython(PyExc_ValueError, where + ": malformed analysis file: " + error);
    return f;
}

AnalysisFile LoadFile(const py::object& path)
{
    const std::string p = PathText(path);
    // Tested apart from the reading so that a missing file gives FileNotFoundError, while other
    // read failures give the plainer OSError below.
    if (!std::filesystem::exists(p))
        RaisePython(PyExc_FileNotFoundError, "no such file: " + p);
    QoHostSourceContext::Media media;
    std::string error;
    if (!QoMediaFiles::Read(p, media, error))
        RaisePython(PyExc_OSError, error);
    return Decoded(media->data(), media->size(), p);
}

py::bytes FileBytes(const AnalysisFile& f)
{
    // Encoded anew from the decoded structure, not kept from loading, so values written through
    // the numpy views are part of the result.
    const std::vector<uint8_t> bytes = bonkel::Encode(f.file);
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

py::dict FileInfo(const AnalysisFile& f)
{
    const auto& b = f.file;
    double peak = 0.0;
    for (float s : b.excitation)
        peak = std::max(peak, double(std::fabs(s)));
    py::list frequencies;
    for (const auto& m : b.modes)
        frequencies.append(m.baseFrequency);
    // Two poles form one section, so 6 poles count as 3. A sample rate of zero gives end_seconds 0
    // instead of a division by zero. The byte count comes from encoding the whole file, so this
    // costs as much as to_bytes.
    return py::dict("sample_rate"_a = b.sampleRate, "onset_time"_a = b.onsetTime, "direct_gain"_a = b.directGain,
                    "end_time"_a = b.endTime,
                    "end_seconds"_a = b.sampleRate > 0.0f ? double(b.endTime) / double(b.sampleRate) : 0.0,
                    "pole_count"_a = b.poles.size(), "residue_count"_a = b.residues.size(),
                    "section_count"_a = b.poles.size() / 2, "excitation_samples"_a = b.excitation.size(),
                    "excitation_peak"_a = peak, "mode_count"_a = b.modes.size(),
                    "mode_frequencies"_a = frequencies, "bytes"_a = bonkel::Encode(b).size());
}

// ------------------------------------------------------------------ sounds

struct Hit
{
    uint32_t voice;
    // Counted at 48000 Hz even when the samples were converted to another rate; a position in the
    // converted array is frame * rate / 48000.
    uint64_t frame;
    int32_t exciter;
    int32_t resonator;
    QoHitValues played;  // the varied parameters by id, clamped where the plug-in clamps them
};

struct Sound
{
    // The position in this list is the file index that the fixed indices refer to. The renders put
    // these shared blocks into the `files` of their own copy of the description; the bytes
    // themselves are not copied.
    std::vector<QoHostSourceContext::Media> media;
    QoSoundDescription description;
    uint32_t voices = 1;
    double gapSeconds = 0.0;
    std::string plugin;  // empty: the module's default
    bool strict = false;  // a value the plug-in will not use as given raises ValueError
    // Replaced by each successful render() of this sound. render_score leaves it alone and returns
    // its hits instead.
    std::vector<Hit> hits;
};

// A named parameter of a sound: how to read and write it from Python.
struct Parameter
{
    std::string name;
    std::string help;
    std::function<py::object(const Sound&)> get;
    // Checks the value before storing it: a setter that raises leaves the sound as it was.
    std::function<void(Sound&, const py::handle&)> set;
};

// Reads a number and refuses what would spoil later arithmetic: something that is not a number
// raises TypeError, and NaN or an infinity raises ValueError. `name` is the Python name used in
// the message.
double Finite(const py::handle& value, const char* name)
{
    double v = 0.0;
    try
    {
        v = value.cast<double>();
    }
    catch (const py::cast_error&)
    {
        RaisePython(PyExc_TypeError, std::string(name) + ": expected a number");
    }
    if (!std::isfinite(v))
        RaisePython(PyExc_ValueError, std::string(name) + ": expected a finite number, got " + std::to_string(v));
    return v;
}

long long Integer(const py::handle& value, const char* name, long long low, long long high)
{
    // In Python a bool is an int, so True would otherwise pass as 1.
    if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value))
        RaisePython(PyExc_TypeError, std::string(name) + ": expected an integer");
    // Compared as Python integers, before any conversion to C++. An integer of arbitrary size,
    // such as 10**30, therefore gets the range message instead of a failed cast.
    const py::int_ lowObject(low), highObject(high);
    if (value < lowObject || value > highObject)
        RaisePython(PyExc_ValueError, std::string(name) + ": expected " + std::to_string(low) + " to " +
                                          std::to_string(high));
    return value.cast<long long>();
}

// The counterpart of Integer for masks, whose upper half does not fit a signed 64-bit number:
// 2**64 - 1 is accepted, -1 and 2**64 are refused.
uint64_t Mask(const py::handle& value, const char* name)
{
    if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value))
        RaisePython(PyExc_TypeError, std::string(name) + ": expected an integer bit mask");
    if (value < py::int_(0) || value > py::int_(UINT64_MAX))
        RaisePython(PyExc_ValueError, std::string(name) + ": expected a 64-bit mask");
    return value.cast<uint64_t>();
}

// Accepts the two words or any 16-bit integer. Other numbers are passed on as they are, since the
// plug-in's treatment of them is reported by the value warnings and not decided here.
int16_t SelectMode(const py::handle& value, const char* name)
{
    if (py::isinstance<py::str>(value))
    {
        const std::string text = value.cast<std::string>();
        if (text == "random")
            return 1;
        if (text == "fixed")
            return 0;
        RaisePython(PyExc_ValueError, std::string(name) + ": expected 'random' or 'fixed', got '" + text + "'");
    }
    return int16_t(Integer(value, name, INT16_MIN, INT16_MAX));
}

// The inverse of SelectMode: 1 and 0 read back as words, and any other stored number as itself, so
// reading an attribute and setting it again changes nothing.
py::object SelectModeName(int16_t mode)
{
    if (mode == 1)
        return py::str("random");
    if (mode == 0)
        return py::str("fixed");
    return py::int_(mode);
}

py::object ShortFloat(float value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.9g", double(value));
    // Tries ever more digits until the text names the same float. The float nearest 0.1 is
    // 0.100000001490116 as a double, but one digit gives "0.1", which strtof turns into the same
    // float, so Python sees 0.1. Nine significant digits are enough for any finite float, so only
    // NaN, which equals nothing, gets past the loop.
    for (int digits = 1; digits <= 9; ++digits)
    {
        char shorter[32];
        std::snprintf(shorter, sizeof(shorter), "%.*g", digits, double(value));
        if (std::strtof(shorter, nullptr) == value)
            return py::float_(std::strtod(shorter, nullptr));
    }
    return py::float_(std::strtod(text, nullptr));
}

// The help of a parameter of the table: "Weight: how heavy ...; the
// plug-in uses 0.01 to 2 (default 1)".
std::string TableHelp(const BonkelParamInfo& row, const std::string& defaultText)
{
    // A parameter without a unit has an empty unit text, and the " in ..." part is then left out.
    std::string help = std::string(row.name) + (row.unit[0] != 0 ? std::string(" in ") + row.unit : "") + ": " +
                       row.help;
    if (row.clamped)
        help += "; the plug-in uses " + bonkel::RangeText(row);
    return help + " (default " + defaultText + ")";
}

// A float parameter of the table, read back as the shortest decimal that
// names the stored float.
Parameter FloatParameter(const BonkelParamInfo& row)
{
    // The lambdas hold the id and look the value up with Float(id) on each call, because one
    // Parameter serves every Sound. The captured name points into the parameter table and is used
    // in the setter's error messages.
    const int16_t id = row.id;
    const char* name = row.symbol;
    return {row.symbol, TableHelp(row, bonkel::ShortFloat(row.defaultValue)),
            [id](const Sound& s) -> py::object { return ShortFloat(*s.description.Float(id)); },
            [id, name](Sound& s, const py::handle& v) { *s.description.Float(id) = float(Finite(v, name)); }};
}

// The single list behind the attributes of Sound, its keyword arguments, its help and its repr. It
// is built on first use and not changed afterwards, so pointers to its elements stay valid;
// FindParameter and the property lambdas of the module rely on that.
const std::vector<Parameter>& Parameters()
{
    static const std::vector<Parameter> parameters = [] {
        std::vector<Parameter> list;
        // Each Float32 row of the table becomes a parameter here with no further code. The
        // description's Float must know the id of such a row, because getter and setter
        // dereference its result.
        for (const BonkelParamInfo& row : kBonkelParams)
            if (row.type == BonkelParamType::Float32)
                list.push_back(FloatParameter(row));
        const BonkelParamInfo& exciterSelect = BonkelParam(kParamExciterSelectMode);
        const BonkelParamInfo& resonatorSelect = BonkelParam(kParamResonatorSelectMode);
        const BonkelParamInfo& exciterIndex = BonkelParam(kParamExciterFixedIndex);
        const BonkelParamInfo& resonatorIndex = BonkelParam(kParamResonatorFixedIndex);
        const BonkelParamInfo& exciterMask = BonkelParam(kParamExciterFileMask);
        const BonkelParamInfo& resonatorMask = BonkelParam(kParamResonatorFileMask);
        const std::vector<Parameter> others = {
            {exciterSelect.symbol, TableHelp(exciterSelect, "'random'") + "; 'random', 'fixed' or a number",
             [](const Sound& s) -> py::object { return SelectModeName(s.description.exciterSelectMode); },
             [](Sound& s, const py::handle& v) {
                 s.description.exciterSelectMode = SelectMode(v, BonkelParam(kParamExciterSelectMode).symbol);
             }},
            {exciterIndex.symbol, TableHelp(exciterIndex, "0"),
             [](const Sound& s) -> py::object { return py::int_(s.description.exciterFixedIndex); },
             [](Sound& s, const py::handle& v) {
                 s.description.exciterFixedIndex =
                     int16_t(Integer(v, BonkelParam(kParamExciterFixedIndex).symbol, INT16_MIN, INT16_MAX));
             }},
            {resonatorSelect.symbol, TableHelp(resonatorSelect, "'random'") + "; 'random', 'fixed' or a number",
             [](const Sound& s) -> py::object { return SelectModeName(s.description.resonatorSelectMode); },
             [](Sound& s, const py::handle& v) {
                 s.description.resonatorSelectMode = SelectMode(v, BonkelParam(kParamResonatorSelectMode).symbol);
             }},
            {resonatorIndex.symbol, TableHelp(resonatorIndex, "0"),
             [](const Sound& s) -> py::object { return py::int_(s.description.resonatorFixedIndex); },
             [](Sound& s, const py::handle& v) {
                 s.description.resonatorFixedIndex =
                     int16_t(Integer(v, BonkelParam(kParamResonatorFixedIndex).symbol, INT16_MIN, INT16_MAX));
             }},
            {exciterMask.symbol, TableHelp(exciterMask, "all"),
             [](const Sound& s) -> py::object { return py::int_(s.description.exciterMask); },
             [](Sound& s, const py::handle& v) {
                 s.description.exciterMask = Mask(v, BonkelParam(kParamExciterFileMask).symbol);
             }},
            {resonatorMask.symbol, TableHelp(resonatorMask, "all"),
             [](const Sound& s) -> py::object { return py::int_(s.description.resonatorMask); },
             [](Sound& s, const py::handle& v) {
                 s.description.resonatorMask = Mask(v, BonkelParam(kParamResonatorFileMask).symbol);
             }},
        };
        list.insert(list.end(), others.begin(), others.end());
        // Values of the host and not of the plug-in, so they have no row in the table and their
        // names, help texts and ranges are written out here. Those held in the description reach
        // the renderer with it, while `voices` and `gap` are passed separately.
        const std::vector<Parameter> host = {
            {"loop_count", "hits per voice, 0 endless (bounded by max_seconds); default 1",
             [](const Sound& s) -> py::object { return py::int_(s.description.loopCount); },
             [](Sound& s, const py::handle& v) {
                 // Zero is a real value, an endless voice, so only negative counts are refused.
                 // 32767 is the most the 16-bit field holds.
                 s.description.loopCount = int16_t(Integer(v, "loop_count", 0, 32767));
             }},
            {"seed", "seed of the host's random integers (default 1)",
             [](const Sound& s) -> py::object { return py::int_(s.description.seed); },
             [](Sound& s, const py::handle& v) { s.description.seed = uint32_t(Integer(v, "seed", 0, UINT32_MAX)); }},
            {"key", "selection key the voices share (default 0)",
             [](const Sound& s) -> py::object { return py::int_(s.description.selectionKey); },
             [](Sound& s, const py::handle& v) {
                 // The range covers both the signed and the unsigned way of writing a 32-bit key:
                 // -1 is stored as 4294967295 and reads back as that.
                 s.description.selectionKey = uint32_t(Integer(v, "key", INT32_MIN, UINT32_MAX));
             }},
            {"voices", "voices played one after another (default 1)",
             [](const Sound& s) -> py::object { return py::int_(s.voices); },
             [](Sound& s, const py::handle& v) { s.voices = uint32_t(Integer(v, "voices", 1, 1000)); }},
            {"gap", "silence between voices, seconds (default 0)",
             [](const Sound& s) -> py::object { return py::float_(s.gapSeconds); },
             [](Sound& s, const py::handle& v) {
                 const double gap = Finite(v, "gap");
                 if (gap < 0.0 || gap > 60.0)
                     RaisePython(PyExc_ValueError, "gap: expected 0 to 60 seconds");
                 s.gapSeconds = gap;
             }},
            {"max_seconds", "longest voice, seconds (bounds endless voices; default 60)",
             [](const Sound& s) -> py::object { return py::float_(s.description.maxSeconds); },
             [](Sound& s, const py::handle& v) {
                 const double seconds = Finite(v, "max_seconds");
                 if (seconds < 0.001 || seconds > kMaxSeconds)
                     RaisePython(PyExc_ValueError, "max_seconds: expected 0.001 to 86400");
                 s.description.maxSeconds = seconds;
             }},
        };
        list.insert(list.end(), host.begin(), host.end());
        return list;
    }();
    return parameters;
}

// Answers null for an unknown name; the caller turns that into a TypeError.
const Parameter* FindParameter(const std::string& name)
{
    for (const Parameter& p : Parameters())
        if (name == p.name)
            return &p;
    return nullptr;
}

// Turns one item of a sound's file list into the bytes the plug-in is given. All three accepted
// forms end as an immutable block of the sound's own, taken at this moment. Raises for anything
// else, with the item's position in the message.
QoHostSourceContext::Media MediaOf(const py::handle& item, size_t index)
{
    const std::string where = "files[" + std::to_string(index) + "]";
    if (py::isinstance<AnalysisFile>(item))
    {
        // A snapshot: later edits to the AnalysisFile through its views do not reach a Sound that
        // was already made from it.
        auto bytes = bonkel::Encode(item.cast<const AnalysisFile&>().file);
        return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    }
    if (py::isinstance<py::bytes>(item) || py::isinstance<py::bytearray>(item) ||
        py::isinstance<py::memoryview>(item))
    {
        // Python's bytes() flattens a bytearray or memoryview into one contiguous copy, so the
        // caller may change or release its buffer afterwards. The string carries a length, so zero
        // bytes within the file survive.
        const std::string text =
            py::module_::import("builtins").attr("bytes")(item).cast<py::bytes>().cast<std::string>();
        auto media = std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end());
        Decoded(media->data(), media->size(), where);  // a malformed file is never handed to the plug-in
        return media;
    }
    if (IsPath(item))
    {
        const std::string path = PathText(item);
        if (!std::filesystem::exists(path))
            RaisePython(PyExc_FileNotFoundError, "no such file: " + path);
        QoHostSourceContext::Media media;
        std::string error;
        if (!QoMediaFiles::Read(path, media, error))
            RaisePython(PyExc_OSError, error);
        // Called only for its checks; the decoded result is dropped. The file is not read again at
        // render time, so a later change on disk does not affect the sound.
        Decoded(media->data(), media->size(), path);
        return media;
    }
    RaisePython(PyExc_TypeError, where + ": expected a path, bytes or an AnalysisFile");
}

// What the plug-in will not use as given in a sound, in the command line's
// words with the Python names ("strike_point 5: StrikePoint is used from 0
// to 1; 1 is used").
std::vector<std::string> ValueWarningsOf(const Sound& s)
{
    // Translates the checker's keys into the attribute names a Python user knows. A key with no
    // row in the table is shown unchanged.
    const bonkel::ValueSource source = [](const std::string& key) {
        const BonkelParamInfo* row = bonkel::ParameterByKey(key);
        return row != nullptr ? std::string(row->symbol) : key;
    };
    std::vector<std::string> warnings;
    std::string error;
    // The setters refuse what is not finite, so the check cannot fail here.
    bonkel::CheckSoundValues(s.description, s.media.size(), source, warnings, error);
    return warnings;
}

// Makes a change to a sound's values, then warns (UserWarning) with every
// value warning the change brought; under the sound's strict flag a new
// warning undoes the change and raises ValueError with its text instead.
template <typename Change>
void ChangeValues(Sound& s, bool known, const std::vector<std::string>& before, Change&& change)
{
    // These copies must cover everything that `change` can alter, since they are what a strict
    // refusal restores. A new field of Sound that a parameter can set has to be added both here
    // and in the restore below, or a refused change would leave it altered. The media and hits are
    // not touched by any setter.
    const QoSoundDescription description = s.description;
    const uint32_t voices = s.voices;
    const double gap = s.gapSeconds;
    const std::string plugin = s.plugin;
    const bool strict = s.strict;
    change();
    std::vector<std::string> added;
    // Warnings are compared by their full text. A sound that already has strike_point 5 does not
    // warn again when another value is changed, but setting strike_point to 6 gives a new text and
    // so a new warning. With `known` false all of them count as new.
    for (const std::string& w : ValueWarningsOf(s))
        if (!known || std::find(before.begin(), before.end(), w) == before.end())
            added.push_back(w);
    if (added.empty())
        return;
    // Read after the change, so a strict flag given in the same call already governs the other
    // values of that call.
    if (s.strict)
    {
        s.description = description;
        s.voices = voices;
        s.gapSeconds = gap;
        s.plugin = plugin;
        s.strict = strict;
        // The sound has its old values back by now. Only the first new warning is named, although
        // there may be several.
        RaisePython(PyExc_ValueError, added.front() + " (strict)");
    }
    const py::object warn = py::module_::import("warnings").attr("warn");
    const py::object category = py::module_::import("builtins").attr("UserWarning");
    // The new values are already in place at this point. If the user's warnings filter turns
    // warnings into errors, the first one raises from here and the sound keeps its new values.
    for (const std::string& w : added)
        warn(w, category, 1);
}

void ApplyParameters(Sound& s, const py::kwargs& params)
{
    // The strict flag first, so that it covers the values given with it.
    if (params.contains("strict"))
        s.strict = py::bool_(params["strict"]);
    // Handles the names in the order they were given. `strict` and `plugin` are dealt with here
    // because they are not in the list of parameters; the rest go through their setters.
    for (const auto& item : params)
    {
        const std::string name = item.first.cast<std::string>();
        if (name == "strict")
            continue;
        if (name == "plugin")
        {
            // None stores an empty text instead of today's default path. The default is looked up
            // at each render, so the sound follows a later set_default_plugin.
            s.plugin = item.second.is_none() ? std::string() : PathText(item.second);
            continue;
        }
        const Parameter* p = FindParameter(name);
        if (p == nullptr)
            RaisePython(PyExc_TypeError, "Sound got an unknown parameter '" + name + "'");
        p->set(s, item.second);
    }
}

void SetParameters(Sound& s, const py::kwargs& params)
{
    // Taken before anything changes; otherwise the new warnings would be found among the old ones
    // and nothing would be reported.
    const std::vector<std::string> before = ValueWarningsOf(s);
    ChangeValues(s, true, before, [&] { ApplyParameters(s, params); });
}

Sound MakeSound(const py::object& files, const py::kwargs& params)
{
    // Text and bytes can themselves be iterated, so without this check a path would be walked
    // letter by letter and fail with a puzzling message about a file named by one character.
    if (IsPath(files) || py::isinstance<py::bytes>(files) || py::isinstance<AnalysisFile>(files))
        RaisePython(PyExc_TypeError, "Sound takes a list of files; wrap a single file in [ ]");
    Sound s;
    // Bounds endless voices, and matches the default that the help of max_seconds states.
    s.description.maxSeconds = 60.0;
    size_t index = 0;
    for (const py::handle item : py::iter(files))
        s.media.push_back(MediaOf(item, index++));
    if (s.media.empty())
        RaisePython(PyExc_ValueError, "a sound needs at least one analysis file");
    // The fixed file indices are signed 16-bit numbers, so with this many files the last index,
    // 32766, can still be named.
    if (s.media.size() > 32767)
        RaisePython(PyExc_ValueError, "a sound takes at most 32767 files");
    // Every warning of the new sound is news.
    ChangeValues(s, false, {}, [&] { ApplyParameters(s, params); });
    return s;
}

// Resolved anew on each use: a sound without a plug-in of its own picks up a default that was set
// after the sound was made.
std::string PluginPath(const std::string& own)
{
    return own.empty() ? Sessions::DefaultPath() : own;
}

py::array_t<float> ToArray(std::vector<float>&& samples)
{
    // The samples are moved to the heap and numpy uses them in place, without a copy. The capsule
    // becomes the array's base object and deletes the vector once no array refers to it, so
    // nothing else may free `owned`.
    auto* owned = new std::vector<float>(std::move(samples));
    py::capsule free(owned, [](void* p) { delete static_cast<std::vector<float>*>(p); });
    return py::array_t<float>({py::ssize_t(owned->size())}, {py::ssize_t(sizeof(float))}, owned->data(), free);
}

uint32_t BufferFrames(long long buffer)
{
    // The upper bound also lets callers narrow the result to the 16-bit field of the description.
    if (buffer < 4 || buffer > 4096 || buffer % 4 != 0)
        RaisePython(PyExc_ValueError, "buffer: expected 4 to 4096 frames in multiples of 4, got " +
                                          std::to_string(buffer));
    return uint32_t(buffer);
}

// Lets Ctrl-C reach a long render: now and then, from inside it, takes the
// interpreter lock for a moment to run pending signal handlers. Only the
// main thread sees signals; elsewhere the check is nearly free.
class InterruptCheck
{
public:
    // False when a handler raised (the render should stop).
    bool Poll()
    {
        // Called from the render's output callback, that is, very often and with the interpreter
        // lock released. Comparing the clock first keeps the lock out of nearly all of these
        // calls: it is taken at most about ten times a second.
        const auto now = std::chrono::steady_clock::now();
        if (now < next_)
            return true;
        next_ = now + std::chrono::milliseconds(100);
        py::gil_scoped_acquire acquire;
        // When a handler raises, the Python error stays pending on this thread after the lock is
        // released again. RaiseIfRaised must therefore run on the same thread, and no other Python
        // call should come between the two.
        raised_ = PyErr_CheckSignals() != 0;
        return !raised_;
    }
    // Raises what the handler raised (KeyboardInterrupt), if it did.
    void RaiseIfRaised() const
    {
        // Picks up the error that Poll left pending, so it must be called with the interpreter
        // lock held again.
        if (raised_)
            throw py::error_already_set();
    }

private:
    // Starts at the present moment, so the first Poll already checks for signals and a short
    // interval applies only from then on.
    std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now();
    bool raised_ = false;
};

[[noreturn]] void RaiseRefusal(const std::string& error, const std::vector<QoHostSourceContext::Message>& messages)
{
    std::string message = error;
    // Adds what the plug-in reported, leaving out any text the message already contains. Since the
    // message grows as it goes, a text that was posted repeatedly appears once.
    for (const auto& m : messages)
        if (message.find(m.text) == std::string::npos)
            message += "; the plug-in said: " + m.text;
    throw ModuleError(message);
}

// What a render hands on: the plug-in's samples held within ±kQoOutputLimit
// (as the LV2 instrument holds them: a file that drives the plug-in to 1e32
// gives values no array user can take), then converted from
// 48000 Hz to `rate` as the bonkel program converts (libsoxr), held within
// the limit again, and at the frame count asked for (0: as converted). A
// clip is reported as one UserWarning per render; a conversion that turns
// the sound non-finite raises qobonkel.Error.
std::vector<float> HandOn(std::vector<float>&& samples, uint32_t channels, uint32_t rate, uint64_t frames)
{
    // Both count and peak run across the two passes of `clip`, before and after the conversion, so
    // that a render gives a single warning.
    size_t clipped = 0;
    double peak = 0.0;
    const auto clip = [&](std::vector<float>& v) {
        for (float& x : v)
        {
            const double a = std::fabs(double(x));
            // Written as a negation so that NaN, for which each comparison is false, is caught
            // too. NaN becomes 0 and counts as clipped but does not enter the peak. With a limit
            // of 16, a sample of -20 becomes -16 and sets the peak to 20.
            if (!(a <= double(kQoOutputLimit)))
            {
                peak = std::isnan(x) ? peak : std::max(peak, a);
                x = std::isnan(x) ? 0.0f : std::copysign(kQoOutputLimit, x);
                ++clipped;
            }
        }
    };
    // Before the conversion, so that the converter gets only finite values of bounded size. The
    // second pass further down is needed as well, because band-limited conversion can overshoot
    // the samples it is given.
    clip(samples);
    if (rate != kQoOutputRate)
    {
        bonkel::RateConverter converter;
        std::string error;
        std::vector<float> converted;
        std::vector<float> piece;
        if (!converter.Init(kQoOutputRate, rate, channels, error) ||
            !converter.Process(samples.data(), samples.size() / channels, converted, error))
            throw ModuleError(error);
        // The converter still holds the end of the sound after its input has run out. Flush is
        // repeated until it gives an empty piece; stopping earlier would cut the tail off.
        do
        {
            if (!converter.Flush(piece, error))
                throw ModuleError(error);
            converted.insert(converted.end(), piece.begin(), piece.end());
        } while (!piece.empty());
        // Checked before clipping, because clip would quietly turn a NaN into silence. The index
        // is divided by the channel count to name a frame and not a single sample.
        for (size_t i = 0; i < converted.size(); ++i)
            if (!std::isfinite(converted[i]))
                throw ModuleError("the conversion to " + std::to_string(rate) + " Hz gave a value that is not "
                                  "finite at frame " + std::to_string(i / channels));
        samples = std::move(converted);
        clip(samples);
    }
    // The converter's own length may differ slightly from the rounded count a caller promised, so
    // the end is cut or filled with silence. Zero leaves the length alone.
    if (frames != 0)
        samples.resize(size_t(frames) * channels, 0.0f);
    if (clipped != 0)
    {
        // The peak is the largest magnitude before clipping, over both passes: 32 reads as +30.1
        // dBFS. It stays 0 when only NaN values were replaced, hence the guard around the
        // logarithm.
        char text[200];
        std::snprintf(text, sizeof(text),
                      "the sound peaks at %.3g (%+.1f dBFS), beyond the +-%g a render hands on: %zu samples "
                      "were clipped to +-%g",
                      peak, peak > 0.0 ? 20.0 * std::log10(peak) : 0.0, double(kQoOutputLimit), clipped,
                      double(kQoOutputLimit));
        // Taken here so that the function works whether or not its caller holds the interpreter
        // lock; taking it again on the same thread is allowed.
        py::gil_scoped_acquire acquire;
        py::module_::import("warnings").attr("warn")(text, py::module_::import("builtins").attr("UserWarning"), 1);
    }
    return samples;
}

uint32_t OutputRate(long long rate)
{
    // Compared at full width before the narrowing, so a negative or huge number cannot wrap round
    // into the accepted range.
    if (rate < bonkel::AudioStream::kMinRate || rate > bonkel::AudioStream::kMaxRate)
        RaisePython(PyExc_ValueError, "rate: expected " + std::to_string(bonkel::AudioStream::kMinRate) + " to " +
                                          std::to_string(bonkel::AudioStream::kMaxRate) + " Hz, got " +
                                          std::to_string(rate));
    return uint32_t(rate);
}

// Plays a sound without the interpreter lock; its own process context keeps
// the random integers of concurrent renders apart.
QoRenderResult RenderWithoutLock(const Sound& s, QoSoundDescription description, uint32_t voices, uint32_t gapFrames,
                                 bool fresh)
{
    // Everything that may raise a Python error, this lookup and the check below, comes before the
    // interpreter lock is released.
    Sessions::Entry& entry = Sessions::Get(PluginPath(s.plugin));
    // The description is this call's own copy and shares the media blocks. From here on the render
    // does not read `s`, so another Python thread may change the sound while it plays.
    description.files = s.media;
    const std::string problem = QoSoundRenderer::Check(description);
    if (!problem.empty())
        RaisePython(PyExc_ValueError, problem);
    // Declared outside the release scope: the lambdas fill them without the interpreter lock, and
    // the errors they lead to are raised after the scope has closed and the lock is held again.
    QoRenderResult result;
    std::vector<float> samples;
    std::vector<QoHitInfo> hits;
    InterruptCheck interrupt;
    {
        py::gil_scoped_release release;
        WithSession(entry, fresh, [&] {
            QoHostGlobalContext process(description.seed);
            QoSoundRenderer renderer(*entry.session.Plugin(), process, &entry.session.Allocator());
            result = renderer.Stream(
                description, voices, gapFrames,
                [&](const float* data, size_t frames) {
                    // Samples pile up here piece by piece. The false that Poll returns after
                    // Ctrl-C is what asks the renderer to stop.
                    samples.insert(samples.end(), data, data + frames);
                    return interrupt.Poll();
                },
                [&](const QoHitInfo& hit) { hits.push_back(hit); });
        });
    }
    // Comes before the check of the result, so that a render stopped by Ctrl-C raises
    // KeyboardInterrupt and not whatever the renderer says about having been stopped.
    interrupt.RaiseIfRaised();
    if (!result.ok)
        RaiseRefusal(result.error, result.messages);
    result.samples = std::move(samples);
    result.hits = std::move(hits);
    return result;
}

// A hit as Python sees it: the values it plays, clamped where the plug-in
// clamps them.
Hit HitOf(const QoHitInfo& h, uint64_t offset)
{
    Hit hit{h.voice, h.startFrame + offset, h.exciterFile, h.resonatorFile, {}};
    // Only parameters with a random range have a value that varies from hit to hit. The others are
    // left at the empty initial value and are not shown as attributes of Hit.
    for (const BonkelParamInfo& row : kBonkelParams)
        if (row.randomRange != kNoParam)
            hit.played.Value(row.id) = bonkel::ClampToRange(row, h.played.Value(row.id));
    return hit;
}

std::vector<Hit> HitsOf(const QoRenderResult& result, uint64_t offset)
{
    std::vector<Hit> hits;
    for (const QoHitInfo& h : result.hits)
        hits.push_back(HitOf(h, offset));
    return hits;
}

// Checks a time in seconds and rounds it to the nearest frame at the plug-in's rate: 0.5 gives
// 24000, and 0.00003 (1.44 frames) gives 1. `name` is the argument named in the message.
uint64_t FramesOf(double seconds, const char* name)
{
    if (!std::isfinite(seconds) || seconds < 0.0 || seconds > kMaxSeconds)
        RaisePython(PyExc_ValueError, std::string(name) + ": expected 0 to 86400 seconds");
    return uint64_t(std::llround(seconds * QoSoundRenderer::kOutputRate));
}

// Frames of `seconds` at the output rate (what a render of that length hands on).
uint64_t OutputFrames(double seconds, uint32_t rate)
{
    return uint64_t(std::llround(seconds * double(rate)));
}

py::array_t<float> RenderSound(Sound& s, const py::object& seconds, long long buffer, long long rate, bool fresh)
{
    const uint32_t outputRate = OutputRate(rate);
    // A copy, so the buffer size and the length asked for apply to this render only and are not
    // stored in the sound.
    QoSoundDescription description = s.description;
    description.bufferFrames = uint16_t(BufferFrames(buffer));
    uint64_t length = 0;
    if (!seconds.is_none())
    {
        // Counted at 48000 Hz, before any conversion. The time bound set below has a floor of a
        // millisecond, so seconds=0 still renders a little, which the resize then cuts to nothing.
        length = FramesOf(Finite(seconds, "seconds"), "seconds");
        // A length asked for is the bound: an endless voice plays all of it.
        description.maxSeconds = std::max(0.001, Finite(seconds, "seconds"));
    }
    const uint32_t gapFrames = uint32_t(FramesOf(s.gapSeconds, "gap"));
    QoRenderResult result = RenderWithoutLock(s, description, s.voices, gapFrames, fresh);
    // Reached only when the render succeeded; one that raises leaves the hits of the render before
    // it.
    s.hits = HitsOf(result, 0);
    if (!seconds.is_none())
    {
        // The time bound applies to each voice, so several voices in a row can run past the length
        // asked for, and a short sound can fall short of it. Hits that start in the part cut off
        // are dropped with it, which keeps the list in step with the samples.
        result.samples.resize(size_t(length), 0.0f);
        s.hits.erase(std::remove_if(s.hits.begin(), s.hits.end(), [&](const Hit& h) { return h.frame >= length; }),
                     s.hits.end());
    }
    // The same length counted again at the output rate. Half a second at 44100 Hz is 24000 frames
    // before the conversion and exactly 22050 after it.
    const uint64_t frames = seconds.is_none() ? 0 : OutputFrames(Finite(seconds, "seconds"), outputRate);
    return ToArray(HandOn(std::move(result.samples), 1, outputRate, frames));
}

// A score through the host kit's scene mixer: one voice per entry, started
// at its exact frame, all sounding together as in a host's mix.
py::tuple RenderScore(const py::iterable& score, const py::object& seconds, long long buffer, long long channels,
                      long long rate, bool fresh)
{
    if (channels != 1 && channels != 2)
        RaisePython(PyExc_ValueError, "channels: expected 1 or 2");
    const uint32_t outputRate = OutputRate(rate);
    const uint32_t bufferFrames = BufferFrames(buffer);
    const bool bounded = !seconds.is_none();
    const uint64_t length = bounded ? FramesOf(Finite(seconds, "seconds"), "seconds") : 0;
    std::vector<QoSceneEvent> events;
    std::string plugin;
    for (const py::handle item : score)
    {
        const char* shape = "score entries are (time_seconds, Sound[, gain_db[, pan]]) tuples";
        if (!py::isinstance<py::tuple>(item) && !py::isinstance<py::list>(item))
            RaisePython(PyExc_TypeError, shape);
        const py::sequence entry = py::reinterpret_borrow<py::sequence>(item);
        if (entry.size() < 2 || entry.size() > 4 || !py::isinstance<Sound>(entry[1]))
            RaisePython(PyExc_TypeError, shape);
        const Sound& sound = entry[1].cast<const Sound&>();
        // One session renders the whole mix, so all sounds have to lead to the same path. Defaults
        // are resolved before comparing: a sound without a plug-in of its own agrees with one that
        // names the default.
        if (events.empty())
            plugin = PluginPath(sound.plugin);
        else if (PluginPath(sound.plugin) != plugin)
            RaisePython(PyExc_ValueError, "the sounds of a score must use one plug-in");
        QoSceneEvent event;
        event.startFrame = FramesOf(Finite(entry[0], "time"), "time");
        event.sound = sound.description;
        // The description and the shared media are taken over now, so the render works on its own
        // events and does not need the Sound objects once the interpreter lock is released.
        event.sound.files = sound.media;
        event.sound.bufferFrames = uint16_t(bufferFrames);
        if (entry.size() > 2)
        {
            // In dB, as in a scene file, and turned into a factor the same way.
            const double gainDb = Finite(entry[2], "gain");
            if (gainDb < -120.0 || gainDb > 24.0)
                RaisePython(PyExc_ValueError, "gain: expected -120 to 24 dB");
            // 0 dB gives a factor of 1, -6 dB about 0.501 and +24 dB about 15.8.
            event.gain = float(std::pow(10.0, gainDb / 20.0));
        }
        if (entry.size() > 3)
            event.pan = float(Finite(entry[3], "pan"));
        if (bounded)
        {
            // An entry that starts at or after the end of the score could add no sound to it.
            if (event.startFrame >= length)
                continue;
            // A voice plays to the end of the score and no further, endless
            // voices included.
            const double left = double(length - event.startFrame) / QoSoundRenderer::kOutputRate;
            // In a score of 2 seconds, an entry at 1.5 may sound for 0.5. The floor of a
            // millisecond can carry a voice that starts in the very last frames past the end; the
            // resize of the mix cuts that off.
            event.sound.maxSeconds = std::max(0.001, left);
        }
        events.push_back(std::move(event));
    }
    const std::string problem = QoSceneRenderer::Check(events, uint32_t(channels));
    if (!problem.empty())
        RaisePython(PyExc_ValueError, problem);

    std::vector<float> mix;
    std::vector<QoHitInfo> hits;
    QoSceneResult result;
    InterruptCheck interrupt;
    // Without events no plug-in is opened at all. A score with a length then gives that much
    // silence, and one without gives an empty array.
    if (!events.empty())
    {
        Sessions::Entry& entry = Sessions::Get(plugin);
        py::gil_scoped_release release;
        WithSession(entry, fresh, [&] {
            // One process context serves all voices of the mix and starts from a fixed seed,
            // unlike RenderWithoutLock, which starts it from the sound's own.
            QoHostGlobalContext process(1);
            QoSceneRenderer renderer(*entry.session.Plugin(), process, &entry.session.Allocator());
            result = renderer.Render(
                events, uint32_t(channels),
                [&](const float* interleaved, size_t frames) {
                    // `frames` counts time steps, so each call brings frames * channels
                    // interleaved floats.
                    mix.insert(mix.end(), interleaved, interleaved + frames * size_t(channels));
                    return interrupt.Poll();
                },
                [&](const QoHitInfo& hit) { hits.push_back(hit); });
        });
    }
    else
        result.ok = true;
    interrupt.RaiseIfRaised();
    if (!result.ok)
    {
        std::string message = result.error;
        for (const auto& m : result.messages)
            if (message.find(m.text) == std::string::npos)
                message += "; the plug-in said: " + m.text;
        throw ModuleError(message);
    }
    // Exact length at 48000 Hz: a mix whose last voice ended early is filled up with silence, a
    // longer one is cut.
    if (bounded)
        mix.resize(size_t(length) * size_t(channels), 0.0f);
    py::list hitList;
    // Hits of different voices need not be reported in order of their start. The stable sort puts
    // them in time order and keeps hits with the same start frame in the order they were reported.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const QoHitInfo& x, const QoHitInfo& y) { return x.startFrame < y.startFrame; });
    for (const QoHitInfo& h : hits)
        if (!bounded || h.startFrame < length)
            hitList.append(py::make_tuple(h.voice, HitOf(h, 0)));
    const uint64_t frames = bounded ? OutputFrames(Finite(seconds, "seconds"), outputRate) : 0;
    py::array_t<float> samples = ToArray(HandOn(std::move(mix), uint32_t(channels), outputRate, frames));
    // The samples are still interleaved as left, right, left, right, which is just the row order
    // of a (frames, 2) array. The count is even, since HandOn resizes by whole frames.
    if (channels == 2)
        samples = samples.reshape({samples.size() / 2, py::ssize_t(2)});
    return py::make_tuple(samples, hitList);
}

// ------------------------------------------------------------------ analysis

bonkel::Recording RecordingOf(const py::object& source, const py::object& sampleRate)
{
    // Reads a recording from a path, or builds one from a numpy array by mixing its channels down
    // to mono. The array's values are copied, so the analysis can run later without the
    // interpreter lock and without the array.
    bonkel::Recording recording;
    if (IsPath(source))
    {
        if (!sampleRate.is_none())
            RaisePython(PyExc_ValueError, "sample_rate is taken from the recording file; give it only with an array");
        const std::string path = PathText(source);
        if (!std::filesystem::exists(path))
            RaisePython(PyExc_FileNotFoundError, "no such file: " + path);
        std::string error;
        if (!bonkel::RecordingIo::Read(path, recording, error))
            throw ModuleError(error);
        return recording;
    }
    if (!py::isinstance<py::array>(source))
        RaisePython(PyExc_TypeError, "analyze takes a recording's path or a numpy array of samples");
    const py::array array = py::reinterpret_borrow<py::array>(source);
    const char kind = array.dtype().kind();
    const py::ssize_t itemSize = array.dtype().itemsize();
    // Floats as they are, integers at soundfile's scale (full scale 2^15 or 2^31).
    const bool integer = kind == 'i' && (itemSize == 2 || itemSize == 4);
    if (kind != 'f' && !integer)
        RaisePython(PyExc_TypeError, "samples must be float32, float64, int16 or int32 (as soundfile.read gives), "
                                     "got dtype " + py::str(array.dtype()).cast<std::string>());
    const std::string shape = py::str(array.attr("shape")).cast<std::string>();
    if (array.ndim() != 1 && array.ndim() != 2)
        RaisePython(PyExc_ValueError, "samples of shape " + shape + ": expected (frames,) or (frames, channels), "
                                      "as soundfile.read gives");
    // A recording has more frames than channels: (2, 48000) is a stereo
    // recording written channels first, which would read as 48000 channels.
    if (array.ndim() == 2 && array.shape(1) > array.shape(0))
        RaisePython(PyExc_ValueError, "samples of shape " + shape + " hold more channels than frames: expected "
                                      "(frames, channels), as soundfile.read gives (for channels first, pass "
                                      "samples.T)");
    if (array.size() == 0)
        RaisePython(PyExc_ValueError, "samples are empty");
    if (sampleRate.is_none())
        RaisePython(PyExc_ValueError, "sample_rate is needed with an array of samples");
    recording.sampleRate = Finite(sampleRate, "sample_rate");
    if (recording.sampleRate < 1000.0 || recording.sampleRate > 768000.0)
        RaisePython(PyExc_ValueError, "sample_rate: expected 1000 to 768000 Hz");
    // Gives a contiguous row-by-row array of doubles whatever the layout and type of the original,
    // for example a slice or a transposed view. The index i * channels + c below depends on that
    // layout.
    const auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(array);
    // An int16 of -32768 and an int32 of -2147483648 both become -1.0. Float samples are taken as
    // already scaled to +-1.
    const double scale = !integer ? 1.0 : itemSize == 2 ? 1.0 / 32768.0 : 1.0 / 2147483648.0;
    const size_t frames = size_t(values.shape(0));
    const size_t channels = array.ndim() == 2 ? size_t(values.shape(1)) : 1;
    if (channels == 0)
        RaisePython(PyExc_ValueError, "samples have no channels");
    recording.channels = int(channels);
    recording.samples.resize(frames);
    const double* data = values.data();
    for (size_t i = 0; i < frames; ++i)
    {
        double sum = 0.0;
        for (size_t c = 0; c < channels; ++c)
        {
            const double v = data[i * channels + c] * scale;
            // Checked per value before summing, so that the message can name the frame and one bad
            // channel cannot hide in the average.
            if (!std::isfinite(v))
                RaisePython(PyExc_ValueError, "samples hold a value that is not finite at frame " + std::to_string(i));
            // Counts values at full scale in each channel separately. After the mix to mono a clip
            // in one channel would no longer show: 1.0 and 0.2 average to 0.6.
            if (std::fabs(v) >= 1.0)
                ++recording.clippedSamples;
            sum += v;
        }
        // The plain mean of the channels, so the mono mix cannot exceed the loudest channel.
        recording.samples[i] = float(sum / double(channels));
    }
    return recording;
}

AnalysisFile Analyze(const py::object& source, const py::object& sampleRate, long long modes, long long sections,
                     double excitationMs, bool replay, double sizeBudget)
{
    bonkel::Recording recording = RecordingOf(source, sampleRate);
    // Tested while the numbers are still signed; a negative one would become a huge count when
    // converted to size_t below.
    if (modes < 0 || modes > 127)
        RaisePython(PyExc_ValueError, "modes: expected 0 to 127");
    if (sections < 0)
        RaisePython(PyExc_ValueError, "sections: expected 0 or more");
    if (!std::isfinite(excitationMs) || excitationMs <= 0.0)
        RaisePython(PyExc_ValueError, "excitation_ms: expected a positive number");
    if (!std::isfinite(sizeBudget) || sizeBudget <= 0.0)
        RaisePython(PyExc_ValueError, "size_budget: expected a positive number");
    bonkel::AnalyzerOptions options;
    options.modes = size_t(modes);
    options.sections = size_t(sections);
    options.excitationMs = excitationMs;
    options.replay = replay;
    options.sizeBudget = sizeBudget;
    bonkel::AnalysisResult result;
    std::string error;
    bool ok = false;
    {
        // The analysis uses only C++ objects, so other Python threads can run meanwhile. Its error
        // is kept in `error` and raised after this scope, when the lock is held again.
        py::gil_scoped_release release;
        ok = bonkel::Analyzer::Analyze(recording, options, result, error);
    }
    if (!ok)
        throw ModuleError(error);
    AnalysisFile f;
    f.file = std::move(result.file);
    // Copied and not moved, because the list is used again below: the notes stay readable on the
    // file and are also given as UserWarnings.
    f.warnings = result.warnings;
    const py::object warn = py::module_::import("warnings").attr("warn");
    // Stack level 2 makes the warning point one Python frame further out than the code that called
    // this function.
    for (const std::string& w : result.warnings)
        warn(w, py::module_::import("builtins").attr("UserWarning"), 2);
    return f;
}

// The figures of one signal against the recording, as `bonkel analyze
// --report` gives them.
py::dict DistanceDict(const bonkel::Distance& d)
{
    return py::dict("log_spectral_distance_db"_a = d.logSpectralDistanceDb,
                    "excitation_span_db"_a = d.excitationSpanDb, "after_excitation_db"_a = d.restDb,
                    "envelope_correlation"_a = d.envelopeCorrelation, "t30_ratio"_a = d.t30Ratio,
                    "peak_ratio"_a = d.peakRatio);
}

// What `bonkel analyze` does for one recording of its batch: the analysis
// with the given options (the analyzer's own defaults where None), then the
// quality report of the file played once through the plug-in with neutral
// parameters. Returns (file bytes, report dict, warnings); raises like
// analyze, and qobonkel.Error when the plug-in refuses the file.
py::tuple AnalyzeWithReport(const py::object& source, const py::object& modes, const py::object& sections,
                            const py::object& excitationMs, const std::string& plugin)
{
    // Starts from the analyzer's defaults and replaces only what was given, so None means the
    // default and not zero. The ranges are checked on the outcome.
    bonkel::AnalyzerOptions options;
    if (!modes.is_none())
        options.modes = modes.cast<size_t>();
    if (!sections.is_none())
        options.sections = sections.cast<size_t>();
    if (!excitationMs.is_none())
        options.excitationMs = Finite(excitationMs, "excitation_ms");
    if (options.modes > 127)
        RaisePython(PyExc_ValueError, "modes: expected 0 to 127");
    if (options.sections < 1 || options.sections > 64)
        RaisePython(PyExc_ValueError, "sections: expected 1 to 64");
    if (!(options.excitationMs >= 1.0 && options.excitationMs <= 10000.0))
        RaisePython(PyExc_ValueError, "excitation_ms: expected 1 to 10000");
    // No sample rate is passed on, so in practice the source has to be a path: an array is refused
    // for want of its rate.
    const bonkel::Recording recording = RecordingOf(source, py::none());
    // Opened before the analysis, so that a missing plug-in is reported at once and not after the
    // long part of the work.
    Sessions::Entry& entry = Sessions::Get(PluginPath(plugin));
    bonkel::AnalysisResult result;
    std::vector<uint8_t> bytes;
    QoRenderResult played;
    std::string error;
    bool ok = false;
    {
        py::gil_scoped_release release;
        ok = bonkel::Analyzer::Analyze(recording, options, result, error);
        if (ok)
        {
            // Encoded once. The plug-in plays these very bytes and the caller receives them, so
            // the report describes exactly the file that is returned.
            bytes = bonkel::Encode(result.file);
            WithSession(entry, false, [&] {
                QoHostGlobalContext process(1);
                QoSoundRenderer renderer(*entry.session.Plugin(), process, &entry.session.Allocator());
                QoSoundDescription sound;
                sound.files.push_back(std::make_shared<const std::vector<uint8_t>>(bytes));
                sound.loopCount = 1;
                played = renderer.Render(sound);
            });
        }
    }
    if (!ok)
        throw ModuleError(error);
    // Looked at only after a successful analysis; otherwise nothing was played and the analyzer's
    // message has been raised already.
    if (!played.ok)
        RaiseRefusal("the plug-in refused the file: " + played.error, played.messages);
    const bonkel::QualityFigures q = bonkel::QualityReport::Compare(
        recording.samples, recording.sampleRate, played.samples, result.hit.onset, result.file.excitation.size());
    const py::dict report("sample_rate"_a = recording.sampleRate, "modes"_a = result.file.modes.size(),
                          "sections"_a = result.file.poles.size() / 2,
                          "excitation_samples"_a = result.file.excitation.size(),
                          "onset_time"_a = result.file.onsetTime, "end_time"_a = result.file.endTime,
                          "resynthesis"_a = DistanceDict(q.resynthesis),
                          "shaped_noise_baseline"_a = DistanceDict(q.baseline), "overshoot"_a = q.overshoot,
                          "difference_energy_db"_a = q.differenceEnergyDb);
    std::vector<std::string> warnings = result.warnings;
    // Cuts the number's text to four characters without rounding: 1.2378 is shown as 1.23, and
    // 12.345 as 12.3.
    if (q.overshoot)
        warnings.push_back("the resynthesis peaks at " + std::to_string(q.resynthesis.peakRatio).substr(0, 4) +
                           " x the recording's peak");
    return py::make_tuple(py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size()), report, warnings);
}

// The analyzer's defaults, the ones `bonkel analyze` uses.
py::dict AnalyzerDefaults()
{
    // Read from a freshly made options object, so the Python side never keeps a second copy of
    // these numbers.
    const bonkel::AnalyzerOptions options;
    return py::dict("modes"_a = options.modes, "sections"_a = options.sections,
                    "excitation_ms"_a = options.excitationMs);
}

AnalysisFile Make(const py::object& description)
{
    const std::string path = PathText(description);
    if (!std::filesystem::exists(path))
        RaisePython(PyExc_FileNotFoundError, "no such file: " + path);
    AnalysisFile f;
    std::string error;
    if (!bonkel::ReadAnalysisDescription(path, f.file, f.warnings, error))
        RaisePython(PyExc_ValueError, error);
    // A description may be readable and still describe a file the decoder rejects. Encoding it and
    // decoding the result puts it through the same check as a loaded file, so the caller never
    // gets an object that could be saved but not loaded again. The decoded copy itself is dropped.
    const std::vector<uint8_t> bytes = bonkel::Encode(f.file);
    bonkel::BonkelFile check;
    if (!bonkel::Decode(bytes.data(), bytes.size(), check, error))
        RaisePython(PyExc_ValueError, path + ": describes no valid analysis file: " + error);
    const py::object warn = py::module_::import("warnings").attr("warn");
    for (const std::string& w : f.warnings)
        warn(w, py::module_::import("builtins").attr("UserWarning"), 2);
    return f;
}

std::string SoundRepr(const Sound& s)
{
    std::string text = "qobonkel.Sound(" + std::to_string(s.media.size()) + " file" + (s.media.size() == 1 ? "" : "s");
    // Reads each value through its getter, so a new entry in Parameters() shows up here by itself.
    // `plugin` and `strict` are not in that list and are not shown.
    for (const Parameter& p : Parameters())
        text += std::string(", ") + p.name + "=" + py::repr(p.get(s)).cast<std::string>();
    return text + ")";
}
}  // namespace

// Builds the module when it is imported. Much of the interface follows from two tables: the
// attributes of Hit come from the rows of kBonkelParams that have a random range, and the
// properties, help and accepted names of Sound come from Parameters(). Adding a row or an entry
// there extends the Python side without changes here.
PYBIND11_MODULE(_qobonkel, m)
{
    m.doc() = "The compiled part of qobonkel; use the qobonkel package.";
    m.attr("__version__") = QOBONKEL_VERSION;
    m.attr("SAMPLE_RATE") = QoSoundRenderer::kOutputRate;
    // A ModuleError that leaves a bound function arrives in Python as this class, which derives
    // from RuntimeError. Errors made with RaisePython keep their own built-in type.
    py::register_exception<ModuleError>(m, "Error", PyExc_RuntimeError);
    m.attr("Error").attr("__doc__") = "A refusal by the plug-in or the analyzer, with its message.";

    m.def(
        "set_default_plugin", [](const std::string& path) { Sessions::DefaultPath() = path; }, "path"_a,
        "Sets the plug-in that sounds without their own `plugin` use.");
    m.def(
        "default_plugin", []() { return Sessions::DefaultPath(); }, "The plug-in that sounds use by default.");

    py::class_<Hit> hit(m, "Hit", "One hit of a render: when, which files, and the values it played.");
    hit.def_readonly("voice", &Hit::voice, "voice that played the hit (from 0)")
        .def_readonly("frame", &Hit::frame, "start frame at 48000 Hz")
        .def_property_readonly(
            "time", [](const Hit& h) { return double(h.frame) / QoSoundRenderer::kOutputRate; }, "start in seconds")
        .def_readonly("exciter", &Hit::exciter, "exciter file index (-1 when unknown)")
        .def_readonly("resonator", &Hit::resonator, "resonator file index (-1 when unknown)");
    // The values a hit played: one attribute per varied parameter of the table.
    for (const BonkelParamInfo& row : kBonkelParams)
        if (row.randomRange != kNoParam)
        {
            // The symbol is the same one that names the parameter on Sound, so hit.x is the value
            // played where sound.x is the value set.
            const int16_t id = row.id;
            hit.def_property_readonly(row.symbol, [id](const Hit& h) { return h.played.Value(id); });
        }
    hit.def("__repr__", [](const Hit& h) {
        char text[256];
        std::snprintf(text, sizeof(text), "Hit(voice=%u, time=%.6f, exciter=%d, resonator=%d", h.voice,
                      double(h.frame) / QoSoundRenderer::kOutputRate, h.exciter, h.resonator);
        std::string repr = text;
        for (const BonkelParamInfo& row : kBonkelParams)
            if (row.randomRange != kNoParam)
            {
                // The buffer is reused for each value and appended at once; snprintf cuts a text
                // that is too long instead of writing past the end.
                std::snprintf(text, sizeof(text), ", %s=%.7g", row.symbol, double(h.played.Value(row.id)));
                repr += text;
            }
        return repr + ")";
    });

    py::class_<AnalysisFile> file(m, "AnalysisFile",
                                  "One analysis file: excitation and body filter (wideband half) and\n"
                                  "resonant modes with breakpoint envelopes (narrowband half).\n\n"
                                  "Arrays from excitation(), body_filter() and modes() are views into the\n"
                                  "file: writing into them changes the file.");
    file.def_static("load", &LoadFile, "path"_a, "Reads an analysis file; ValueError when it is malformed.")
        .def_static(
            "from_bytes", [](const py::bytes& b) {
                const std::string text = b;
                return Decoded(reinterpret_cast<const uint8_t*>(text.data()), text.size(), "bytes");
            },
            "data"_a, "Decodes an analysis file from bytes; ValueError when malformed.")
        .def(
            "save", [](const AnalysisFile& f, const py::object& path) {
                std::string error;
                if (!bonkel::WriteFile(PathText(path), f.file, error))
                    RaisePython(PyExc_OSError, error);
            },
            "path"_a, "Writes the file (whole or not at all).")
        .def("to_bytes", &FileBytes, "The file as the plug-in reads it.")
        .def("info", &FileInfo, "A summary: rates, times, sizes, mode frequencies.")
        .def(
            "excitation",
            [](py::object self) {
                // These accessors take the Python object itself and not a C++ reference, because
                // the view needs it as its owner: the array then stays valid after the caller has
                // dropped the file.
                const auto& x = self.cast<AnalysisFile&>().file.excitation;
                return View(py::dtype::of<float>(), x.data(), x.size(), self);
            },
            "The excitation samples (float32 view) at the file's sample rate.")
        .def(
            "body_filter",
            [](py::object self) {
                const auto& f = self.cast<AnalysisFile&>().file;
                const py::dtype c64 = py::dtype::of<std::complex<float>>();
                return py::make_tuple(View(c64, f.poles.data(), f.poles.size(), self),
                                      View(c64, f.residues.data(), f.residues.size(), self));
            },
            "(poles, residues) as complex64 views; poles 2k and 2k+1 form section k.")
        .def(
            "modes",
            [](py::object self) {
                const auto& f = self.cast<AnalysisFile&>().file;
                py::list fields;
                // Four bytes of time and four of gain, with no padding. This has to agree with the
                // breakpoint struct in memory, since the view steps through it by the struct's
                // size.
                fields.append(py::make_tuple("time", "<u4"));
                fields.append(py::make_tuple("gain", "<f4"));
                const py::dtype breakpoint = py::module_::import("numpy").attr("dtype")(fields);
                py::list modes;
                // Only the breakpoints are views into the file. Frequency and phase are copied
                // into the dict, so assigning to those keys does not change the file.
                for (const auto& mode : f.modes)
                    modes.append(py::dict("frequency"_a = mode.baseFrequency, "phase"_a = mode.initialPhase,
                                          "breakpoints"_a = View(breakpoint, mode.breakpoints.data(),
                                                                 mode.breakpoints.size(), self)));
                return modes;
            },
            "The modes: dicts of frequency (Hz), phase (radians) and breakpoints,\n"
            "a view with fields time (samples at the file's rate) and gain.")
        .def_property_readonly("sample_rate", [](const AnalysisFile& f) { return f.file.sampleRate; })
        .def_property_readonly("onset_time", [](const AnalysisFile& f) { return f.file.onsetTime; })
        .def_property_readonly("end_time", [](const AnalysisFile& f) { return f.file.endTime; })
        .def_property_readonly("direct_gain", [](const AnalysisFile& f) { return f.file.directGain; })
        .def_readonly("warnings", &AnalysisFile::warnings, "what the analyzer noted when it made the file")
        .def("__repr__", [](const AnalysisFile& f) {
            return "qobonkel.AnalysisFile(" + std::to_string(f.file.modes.size()) + " modes, " +
                   std::to_string(f.file.poles.size()) + " poles, " + std::to_string(f.file.excitation.size()) +
                   " excitation samples at " + std::to_string(int(f.file.sampleRate)) + " Hz)";
        });

    static const std::string soundDoc = [] {
        std::string doc =
            "Sound(files, **params): a sound of analysis files played by the plug-in.\n\n"
            "files: a list of paths, bytes or AnalysisFile objects (file i = index i).\n"
            "plugin: path of libQoBonkel.so (default: the installed one, or $QOBONKEL_PLUGIN).\n"
            "strict: False (default) warns (UserWarning) about every value the plug-in will\n"
            "not use as given, in the bonkel program's words; True raises ValueError instead\n"
            "and keeps the value as it was.\n"
            "Parameters by name (also readable and writable as attributes):\n";
        // Written from the same list that defines the attributes, so the help cannot name a
        // parameter that does not exist or miss one that does.
        for (const Parameter& p : Parameters())
            doc += std::string("  ") + p.name + ": " + p.help + "\n";
        doc += "\nrender() gives mono float32 samples at 48000 Hz (or at rate=); `hits` lists the hits of\n"
               "the last render with the values they play (a host sees a hit start as media requests or\n"
               "as one hit less in a finite voice, so an endless voice of a single file lists only its\n"
               "first hit).\n\n"
               "Which renders repeat: the seed fixes the random integers of a render, but random file\n"
               "choice also remembers the last pick per selection key for the life of the interpreter,\n"
               "as a host engine does, so by default (fresh_selection=False) the same sound rendered\n"
               "again, or beside other renders under its key, may pick other files. With\n"
               "render(fresh_selection=True) a render starts from an empty selection memory and runs\n"
               "alone: the same files, seed and key give the same samples every time, as the first\n"
               "render of a new interpreter does. reset_selection_memory() empties the memory once.";
        return doc;
    }();
    py::class_<Sound> sound(m, "Sound", soundDoc.c_str());
    sound.def(py::init(&MakeSound), "files"_a)
        .def("render", &RenderSound, "seconds"_a = py::none(), "buffer"_a = 512, "rate"_a = 48000,
             "fresh_selection"_a = false,
             "render(seconds=None, buffer=512, rate=48000, fresh_selection=False) -> numpy.ndarray\n\n"
             "Plays the sound's voices through the plug-in, `buffer` frames per call\n"
             "(4 to 4096, multiples of 4), and returns mono float32 samples at 48000 Hz,\n"
             "or converted to `rate` (8000 to 384000 Hz) as `bonkel render --rate` does.\n"
             "seconds=None renders until the last voice ends (endless voices stop at\n"
             "max_seconds); a number gives exactly round(seconds * rate) frames, cut or\n"
             "padded with silence, an endless voice sounding all through. Samples beyond\n"
             "+-16 (+24.1 dBFS: OutputLevel near +24 dB on a loud sound, or a file that\n"
             "drives the plug-in far past full scale) are clipped there with a UserWarning.\n"
             "fresh_selection:\n"
             "start from an empty selection memory and render alone, so that the render\n"
             "repeats exactly (see Sound). The interpreter lock is released while\n"
             "rendering; Ctrl-C stops a long render (KeyboardInterrupt). Raises\n"
             "qobonkel.Error when the plug-in refuses the sound.")
        .def_readonly("hits", &Sound::hits, "The hits of the last render.")
        .def_property_readonly("file_count", [](const Sound& s) { return s.media.size(); })
        .def_property_readonly("plugin", [](const Sound& s) { return PluginPath(s.plugin); })
        .def_readwrite("strict", &Sound::strict,
                       "True: a value the plug-in will not use as given raises ValueError (not a warning)")
        .def(
            "set", [](Sound& s, const py::kwargs& params) { SetParameters(s, params); },
            "Changes parameters by name, as in the constructor.")
        .def("__repr__", &SoundRepr);
    for (const Parameter& p : Parameters())
    {
        // Points into the static list of Parameters(), which lives as long as the process, so the
        // lambdas may keep it after this loop is over.
        const Parameter* parameter = &p;
        sound.def_property(
            p.name.c_str(), [parameter](const Sound& s) { return parameter->get(s); },
            [parameter](Sound& s, const py::object& v) {
                // The old warnings are collected as an argument, and so before ChangeValues runs
                // the setter. An assignment to an attribute thereby behaves like set() with one
                // name, the strict flag included.
                ChangeValues(s, true, ValueWarningsOf(s), [&] { parameter->set(s, v); });
            },
            p.help.c_str());
    }
    m.def("render_score", &RenderScore, "score"_a, "seconds"_a = py::none(), "buffer"_a = 512, "channels"_a = 1,
          "rate"_a = 48000, "fresh_selection"_a = false,
          "render_score(score, seconds=None, buffer=512, channels=1, rate=48000, fresh_selection=False)\n"
          "    -> (numpy.ndarray, list)\n\n"
          "score: (time_seconds, Sound) tuples, optionally with a gain in dB (-120 to 24)\n"
          "and a pan (-1 left to +1 right): (time, Sound, gain_db, pan), as the events of\n"
          "a `bonkel scene` file. Each entry is one voice of its\n"
          "sound (the sound's `voices` and `gap` are not used), started at the frame\n"
          "nearest its time; all voices sound together and are mixed at 48000 Hz, mono\n"
          "(frames,) or stereo (frames, 2) with constant-power pan. Entries whose sounds\n"
          "share a selection key share the plug-in's memory of the last file choice.\n"
          "Returns the mix and a list of (entry index, Hit) in time order, hit times\n"
          "counted from the start of the score. seconds=None renders until the last\n"
          "voice ends (endless ones at their max_seconds); a number gives exactly that\n"
          "long a mix, endless voices sounding to its end. rate, the clip at +-16 and\n"
          "fresh_selection as in Sound.render.");
    m.def(
        "reset_selection_memory",
        [](const py::object& plugin) {
            // Resolves the path and opens the plug-in if needed while the interpreter lock is
            // still held, because either step may raise a Python error.
            Sessions::Entry& entry = Sessions::Get(plugin.is_none() ? Sessions::DefaultPath() : PathText(plugin));
            py::gil_scoped_release release;
            // The body is empty because the renewal of the memory, which WithSession does under
            // its exclusive lock, is all that is wanted.
            WithSession(entry, true, [] {});
        },
        "plugin"_a = py::none(),
        "reset_selection_memory(plugin=None)\n\n"
        "Empties the plug-in's selection memory (the last file pair per selection key),\n"
        "as a new interpreter starts: the next render under any key picks as a first one\n"
        "does. Waits for renders in progress.");
    m.def(
        "parameter_table",
        []() {
            // Indexed by the numeric value of BonkelParamType, so the order here must follow that
            // enumeration.
            const char* const types[] = {"float32", "int16", "int32", "mask64"};
            py::list rows;
            // Unclamped rows get None for low and high. The default of a mask is put together from
            // its two 32-bit halves, since a float, the type of the other defaults, cannot hold 64
            // separate bits.
            for (const BonkelParamInfo& row : kBonkelParams)
                rows.append(py::dict(
                    "id"_a = row.id, "name"_a = row.name, "symbol"_a = row.symbol,
                    "type"_a = types[int(row.type)],
                    "block_offset"_a = row.blockOffset == kNoBlockOffset ? py::object(py::none())
                                                                         : py::object(py::int_(row.blockOffset)),
                    "clamped"_a = row.clamped, "low"_a = row.clamped ? ShortFloat(row.low) : py::object(py::none()),
                    "high"_a = row.clamped ? ShortFloat(row.high) : py::object(py::none()),
                    "default"_a = row.type == BonkelParamType::Mask64
                                      ? py::object(py::int_(uint64_t(kDefaultFileMaskHigh) << 32 | kDefaultFileMaskLow))
                                      : ShortFloat(row.defaultValue),
                    "unit"_a = row.unit, "help"_a = row.help));
            return rows;
        },
        "parameter_table() -> list of dict\n\n"
        "The plug-in's parameters as its wire-format header lists them: id, name, symbol\n"
        "(the Sound attribute, where a sound has one), type, block_offset, clamped,\n"
        "low and high (the range the plug-in uses, None when unclamped), default, unit, help.");
    // The defaults are the analyzer's own, as `bonkel analyze` takes them:
    // the same recording gives the same file from either.
    const bonkel::AnalyzerOptions defaults;
    // The numbers are printed through Python's own float formatting, so the signature in the help
    // reads as a user would type it and follows the analyzer's defaults.
    const std::string analyzeSignature =
        "analyze(recording, sample_rate=None, modes=" + std::to_string(defaults.modes) +
        ", sections=" + std::to_string(defaults.sections) + ", excitation_ms=" + py::str(py::float_(defaults.excitationMs)).cast<std::string>() +
        ", replay=False, size_budget=" + py::str(py::float_(defaults.sizeBudget)).cast<std::string>() + ") -> AnalysisFile\n\n";
    m.def("analyze", &Analyze, "recording"_a, "sample_rate"_a = py::none(), "modes"_a = defaults.modes,
          "sections"_a = defaults.sections, "excitation_ms"_a = defaults.excitationMs, "replay"_a = defaults.replay,
          "size_budget"_a = defaults.sizeBudget,
          (analyzeSignature +
           "Makes an analysis file from a recording of a single hit: a path of any\n"
           "audio file libsndfile reads, or a float numpy array (frames,) or (frames,\n"
           "channels) with its sample_rate. By default the file is a compact model, at\n"
           "most size_budget times the recording's 16-bit mono size: modes carry the\n"
           "tail, a short excitation the attack. replay=True keeps the excitation as\n"
           "long as the residual stands out (up to excitation_ms), no size limit. The\n"
           "same options give the same bytes as `bonkel analyze`. The analyzer's notes\n"
           "come as UserWarning. Raises qobonkel.Error when the recording holds no hit.")
              .c_str());
    m.def("_analyze_with_report", &AnalyzeWithReport, "recording"_a, "modes"_a = py::none(),
          "sections"_a = py::none(), "excitation_ms"_a = py::none(), "plugin"_a = std::string(),
          "For qobonkel.batch: (analysis file bytes, quality report dict, warnings) of a recording's path,\n"
          "as `bonkel analyze` makes and reports it (the analyzer's defaults where None).");
    m.def("_analyzer_defaults", &AnalyzerDefaults, "The analyzer's default modes, sections and excitation_ms.");
    m.def("_keep_freed_memory", &bonkel::Analyzer::KeepFreedMemory,
          "For processes that analyse many recordings, as bonkel analyze: freed memory stays with the process.");
    m.def("make", &Make, "description"_a,
          "make(description) -> AnalysisFile\n\n"
          "Builds an analysis file from its JSON description (a path; relative paths\n"
          "inside it are taken from its folder). ValueError names the faulty field.");
    m.def("parameter_names", []() {
        // In the order of Parameters(): the table's float parameters, then the file choice and
        // masks, then the host's values. `plugin` and `strict` are accepted by Sound too but are
        // not listed.
        py::list names;
        for (const Parameter& p : Parameters())
            names.append(p.name);
        return names;
    });
}
