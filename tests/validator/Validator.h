// The validator's core: options, the per-case check log and the case registry.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace validator
{
// What the command line asked for.
struct Options
{
    std::string pluginPath;
    uint32_t seed = 1;
    bool json = false;
    bool quick = false;
    bool list = false;
    bool verbose = false;
    // Glob patterns ('*' and '?'); a name runs when it matches one of the
    // positive patterns (or there are none) and none of the '-' ones.
    std::vector<std::string> filters;
};

// The failures and figures of one case. Checks record and go on, so one run
// shows every fault of a case, up to a cap on the stored messages.
class CaseLog
{
public:
    CaseLog(std::string name, uint32_t seed) : name_(std::move(name)), random_(seed) {}

    // Records a failure when `ok` is false; returns `ok`.
    bool Expect(bool ok, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void Fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // A remark shown with the case in verbose and JSON output (what a hostile
    // input made the plug-in do, for example).
    void Note(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // A context prefix for the messages that follow ("loop 3: ").
    void SetContext(std::string context) { context_ = std::move(context); }

    // Counters reported with the case (executes, frames, hits, ...).
    void Add(const std::string& counter, uint64_t amount) { counters_[counter] += amount; }

    bool Failed() const { return failureCount_ != 0; }
    size_t FailureCount() const { return failureCount_; }
    const std::vector<std::string>& Failures() const { return failures_; }
    const std::map<std::string, uint64_t>& Counters() const { return counters_; }
    const std::vector<std::string>& Notes() const { return notes_; }
    const std::string& Name() const { return name_; }
    std::mt19937& Random() { return random_; }

private:
    void Record(const char* format, va_list args);

    std::string name_;
    std::string context_;
    std::mt19937 random_;
    std::vector<std::string> failures_;
    size_t failureCount_ = 0;
    std::map<std::string, uint64_t> counters_;
    std::vector<std::string> notes_;
};

struct Case
{
    std::string name;
    std::function<void(CaseLog&)> run;
};

// Every group adds its cases here; `options.quick` trims the work per case.
void AddMatrixCases(std::vector<Case>& cases, const Options& options);
void AddControlCases(std::vector<Case>& cases, const Options& options);
void AddSharingCases(std::vector<Case>& cases, const Options& options);
void AddSweepCases(std::vector<Case>& cases, const Options& options);
void AddHostileCases(std::vector<Case>& cases, const Options& options);

// The seed of one case: the run's seed mixed with the case name, so that a
// filter does not change what a case does.
uint32_t CaseSeed(uint32_t runSeed, const std::string& name);

// Glob match with '*' and '?'.
bool GlobMatch(const char* pattern, const char* text);
}  // namespace validator
