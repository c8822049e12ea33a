// Shared helpers of the bonkel subcommands.
#include "ToolSupport.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <unistd.h>

#include <CLI/CLI.hpp>

namespace bonkel
{
namespace
{
// Process-wide state behind the free functions below: SetSettings fills the settings, Warn counts,
// and Report picks its stream from the flag.
struct ProgramState
{
    CommonOptions settings;
    size_t warnings = 0;
    bool reportToError = false;
};

ProgramState& State()
{
    // Built on the first call and kept until exit, so references handed out by Settings() stay
    // valid and see later SetSettings calls.
    static ProgramState state;
    return state;
}
}  // namespace

const char* const kExitCodeHelp =
    "Exit codes: 0 success (warnings included), 1 the work failed (unreadable or unwritable files, a refusal "
    "by the plug-in, a warning under --strict), 2 usage error (unknown subcommand or option, a value of the "
    "wrong kind). Of an option given twice, the last one counts.";

void AddCommonOptions(CLI::App& command, CommonOptions& options)
{
    // The lambda copies this pointer, and the flags bind to the same object, so the caller's
    // options must outlive parsing.
    CommonOptions* o = &options;
    command.add_flag("-q,--quiet", options.quiet, "Print no summary and no progress (warnings still show)");
    command.add_flag("-v,--verbose", options.verbose, "Print the values the plug-in uses and one line per hit");
    command.add_flag("--strict", options.strict, "Treat every warning as an error (exit code 1, no output)");
    // The "!" makes --no-progress arrive as a negative count, stored as 0; with neither flag
    // given, progress keeps its -1.
    command.add_flag_function(
        "--progress,!--no-progress", [o](int64_t count) { o->progress = count > 0 ? 1 : 0; },
        "Show a progress line on long runs (default: only when standard error is a terminal)");
}

const CommonOptions& Settings()
{
    return State().settings;
}

void SetSettings(const CommonOptions& options)
{
    State().settings = options;
}

bool ProgressWanted()
{
    const CommonOptions& s = Settings();
    // An explicit choice wins over -q: --quiet --progress still draws the line.
    if (s.progress >= 0)
        return s.progress == 1;
    return !s.quiet && isatty(STDERR_FILENO) == 1;
}

std::ostream& Report()
{
    return State().reportToError ? std::cerr : std::cout;
}

void ReportToStandardError()
{
    // Nothing sets this back, and lines already written stay on standard output, so call it before
    // the first Report().
    State().reportToError = true;
}

void Fail(const std::string& message, int exitCode)
{
    std::cerr << "bonkel: " << message << "\n";
    // Not an InputError, so it passes through an enclosing Guarded without being reported twice.
    throw CLI::RuntimeError(exitCode);
}

void Warn(const std::string& message)
{
    ++State().warnings;
    // Fail throws, so under --strict the plain warning below is not printed as well.
    if (Settings().strict)
        Fail("error: " + message + " (--strict)");
    std::cerr << "bonkel: warning: " << message << "\n";
}

size_t WarningCount()
{
    return State().warnings;
}

std::string ExecutableDirectory()
{
    char self[PATH_MAX];
    // readlink writes no terminator; the byte held back here leaves room for it.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return ".";
    self[n] = 0;
    return DirectoryOf(self);
}

std::string FindDemoMediaFolder()
{
    const std::string bin = ExecutableDirectory();
    std::vector<std::string> places = {bin + "/../demo"};
#ifdef QOBONKEL_MEDIA_FROM_BINDIR
    places.push_back(bin + "/" + QOBONKEL_MEDIA_FROM_BINDIR);
#endif
    // The first folder with a readable wood-1.bonk wins; if its path can't be resolved, it is
    // returned with the ".." still in it.
    for (const std::string& folder : places)
        if (access((folder + "/wood-1.bonk").c_str(), R_OK) == 0)
        {
            char real[PATH_MAX];
            return realpath(folder.c_str(), real) != nullptr ? std::string(real) : folder;
        }
    return {};
}

Levels MeasureLevels(const std::vector<float>& samples)
{
    Levels levels;
    double sum = 0.0;
    uint64_t counted = 0;
    for (float s : samples)
    {
        // A single NaN would turn the whole sum into NaN, so such samples are only counted.
        if (!std::isfinite(s))
        {
            ++levels.nonFinite;
            continue;
        }
        const double a = std::fabs(double(s));
        levels.peak = std::max(levels.peak, a);
        sum += double(s) * double(s);
        ++counted;
    }
    // The mean covers finite samples only: {0.5, -0.5, NaN} gives sqrt(0.5 / 2) = 0.5, or -6.02
    // dB. An empty block gives 0, hence -inf.
    const double rms = counted ? std::sqrt(sum / double(counted)) : 0.0;
    levels.peakDb = levels.peak > 0.0 ? 20.0 * std::log10(levels.peak) : -INFINITY;
    levels.rmsDb = rms > 0.0 ? 20.0 * std::log10(rms) : -INFINITY;
    return levels;
}

std::string FormatDb(double db)
{
    if (std::isinf(db))
        return db < 0 ? "-inf" : "inf";
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f", db);
    return text;
}

ProgressLine::ProgressLine() : ProgressLine(ProgressWanted()) {}

ProgressLine::ProgressLine(bool enabled)
    : enabled_(enabled), start_(std::chrono::steady_clock::now()), last_(start_)
{
}

// An InputError unwinding to Guarded ends the line here first, so its message starts on a fresh
// one.
ProgressLine::~ProgressLine()
{
    Finish();
}

void ProgressLine::Update(uint64_t framesDone, uint64_t framesExpected)
{
    if (!enabled_)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now - start_ < std::chrono::seconds(2) || (drawn_ && now - last_ < std::chrono::milliseconds(250)))
        return;
    last_ = now;
    drawn_ = true;
    // Counts 48000 frames to the second: 96000 of 192000 frames reads "2.0 s of 4.0 s ( 50%)".
    const double seconds = double(framesDone) / 48000.0;
    if (framesExpected > 0)
        std::fprintf(stderr, "\rbonkel: rendering %.1f s of %.1f s (%3.0f%%)", seconds,
                     double(framesExpected) / 48000.0,
                     std::min(100.0, 100.0 * double(framesDone) / double(framesExpected)));
    else
        std::fprintf(stderr, "\rbonkel: rendering %.1f s", seconds);
    std::fflush(stderr);
}

void ProgressLine::Finish()
{
    if (drawn_)
        std::fprintf(stderr, "\n");
    // Clearing both flags keeps the destructor from adding a second newline and turns later Update
    // calls into no-ops.
    drawn_ = false;
    enabled_ = false;
}
}  // namespace bonkel
