// Shared helpers of the bonkel subcommands: exit codes, common options,
// warnings, failing, paths, levels, progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

#include "FilePaths.h"

namespace CLI
{
class App;
}

namespace bonkel
{
// The program's exit codes.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;  // the work failed (a file, the plug-in, a --strict warning)
constexpr int kExitUsage = 2;    // the command line is wrong

// The text every --help ends with.
extern const char* const kExitCodeHelp;

// A problem with the user's input or environment; the command reports it and
// exits with code 1.
class InputError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A command line that cannot be run as given (a value of the wrong kind, a
// contradiction between options); exits with code 2.
class UsageError : public InputError
{
public:
    using InputError::InputError;
};

// -q, -v, --strict and --progress/--no-progress, which every subcommand takes.
struct CommonOptions
{
    bool quiet = false;    // no summary, no progress
    bool verbose = false;  // the values the plug-in uses, one line per hit
    bool strict = false;   // a warning fails the command
    int progress = -1;     // 1 on, 0 off, -1 only on a terminal
};

// Adds the common options to a subcommand; its callback makes them the
// program's settings through Guarded(options, body).
void AddCommonOptions(CLI::App& command, CommonOptions& options);

// The settings of the running subcommand.
const CommonOptions& Settings();
void SetSettings(const CommonOptions& options);

// Whether a progress line is wanted: --progress, --no-progress, or else only
// when standard error is a terminal and -q is not given.
bool ProgressWanted();

// Where summaries and -v lines go: standard output, or standard error once
// the sound itself goes to standard output.
std::ostream& Report();
void ReportToStandardError();

// Prints "bonkel: <message>" to standard error and throws
// CLI::RuntimeError(exitCode), which ends the program with that code.
[[noreturn]] void Fail(const std::string& message, int exitCode = kExitFailure);

// Prints "bonkel: warning: <message>" to standard error; under --strict
// prints "bonkel: error: <message> (--strict)" and fails with code 1.
void Warn(const std::string& message);
// Warnings given so far by the running program.
size_t WarningCount();

// Runs a command body, turning a UsageError into Fail with code 2 and any
// other InputError into Fail with code 1.
template <typename Body>
void Guarded(Body&& body)
{
    try
    {
        body();
    }
    catch (const UsageError& e)
    {
        Fail(e.what(), kExitUsage);
    }
    catch (const InputError& e)
    {
        Fail(e.what());
    }
}

// Makes `options` the program's settings, then runs the body as above.
template <typename Body>
void Guarded(const CommonOptions& options, Body&& body)
{
    SetSettings(options);
    Guarded(body);
}

// The folder holding the running program ("." when unknown).
std::string ExecutableDirectory();

// The folder of the demo's analysis files: build/demo beside a built
// program, or the prefix's media folder beside an installed one; "" when
// neither holds them. The program hands it to SetDemoMediaFolder at start.
std::string FindDemoMediaFolder();

// Peak and RMS of a block of samples, in dBFS (-inf for silence).
struct Levels
{
    double peakDb = 0.0;
    double rmsDb = 0.0;
    double peak = 0.0;
    uint64_t nonFinite = 0;
};
Levels MeasureLevels(const std::vector<float>& samples);
// A level as text: "-6.02" or "-inf".
std::string FormatDb(double db);

// A progress line on standard error, shown only once a render has taken more
// than a couple of seconds, redrawn at most a few times a second.
class ProgressLine
{
public:
    // Enabled as ProgressWanted() says.
    ProgressLine();
    explicit ProgressLine(bool enabled);
    ~ProgressLine();
    void Update(uint64_t framesDone, uint64_t framesExpected);
    // Ends the line if one was drawn.
    void Finish();

private:
    bool enabled_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
};
}  // namespace bonkel
