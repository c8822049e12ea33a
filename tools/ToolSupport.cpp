// Shared helpers of the bonkel subcommands.
#include "ToolSupport.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <unistd.h>

#include <CLI/CLI.hpp>

namespace bonkel
{
void Fail(const std::string& message, int exitCode)
{
    std::cerr << "bonkel: " << message << "\n";
    throw CLI::RuntimeError(exitCode);
}

void Warn(const std::string& message)
{
    std::cerr << "bonkel: warning: " << message << "\n";
}

std::string ExecutableDirectory()
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return ".";
    self[n] = 0;
    return DirectoryOf(self);
}

std::string DirectoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ResolvePath(const std::string& base, const std::string& path)
{
    if (path.empty() || path[0] == '/' || base.empty() || base == ".")
        return path;
    return base + "/" + path;
}

Levels MeasureLevels(const std::vector<float>& samples)
{
    Levels levels;
    double sum = 0.0;
    uint64_t counted = 0;
    for (float s : samples)
    {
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

ProgressLine::ProgressLine(bool enabled)
    : enabled_(enabled), start_(std::chrono::steady_clock::now()), last_(start_)
{
}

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
    drawn_ = false;
    enabled_ = false;
}
}  // namespace bonkel
