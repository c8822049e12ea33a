// Building an analysis file from its JSON description (`bonkel make`).
#pragma once

#include <string>
#include <vector>

#include "BonkelFile.h"

namespace bonkel
{
// The rate at which the plug-in runs the body filter: pole angles of a
// resonance are taken at this rate, whatever the file's own rate.
constexpr double kFilterRate = 48000.0;

// Reads a description (format in docs/FORMATS.md) and builds the file it
// describes. Relative paths (an excitation audio file) are taken from the
// description's folder. False with `error` naming the file and the field's
// path when the description is malformed or describes a file the plug-in
// cannot play (envelope times that do not rise, an unstable or degenerate
// body filter, more modes or breakpoints than a file holds). Appends to
// `warnings` what the plug-in will play otherwise than written (a mode
// outside 1 Hz to 24000 Hz). Thread-safe; reads the file system only.
bool ReadAnalysisDescription(const std::string& path, BonkelFile& file, std::vector<std::string>& warnings,
                             std::string& error);
}  // namespace bonkel
