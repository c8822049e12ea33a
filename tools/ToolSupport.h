// Shared helpers of the bonkel subcommands: failing, paths, levels, progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace bonkel
{
// A problem with the user's input or environment; the command reports it and
// exits with a non-zero code.
class InputError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Prints "bonkel: <message>" to standard error and throws
// CLI::RuntimeError(exitCode), which ends the program with that code.
[[noreturn]] void Fail(const std::string& message, int exitCode = 1);

// Prints "bonkel: warning: <message>" to standard error.
void Warn(const std::string& message);

// Runs a command body, turning an InputError into Fail.
template <typename Body>
void Guarded(Body&& body)
{
    try
    {
        body();
    }
    catch (const InputError& e)
    {
        Fail(e.what());
    }
}

// The folder holding the running program ("." when unknown).
std::string ExecutableDirectory();
// The folder part of a path ("." for a bare file name).
std::string DirectoryOf(const std::string& path);
// The last component of a path.
std::string BaseName(const std::string& path);
// `path` unchanged when absolute, else `base`/`path`.
std::string ResolvePath(const std::string& base, const std::string& path);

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
