// Building an analysis file from its JSON description (`bonkel make`).
#pragma once

#include <string>

#include "BonkelFile.h"

namespace bonkel
{
// The rate at which the plug-in runs the body filter: pole angles of a
// resonance are taken at this rate, whatever the file's own rate.
constexpr double kFilterRate = 48000.0;

// Reads a description (format in docs/FORMATS.md) and builds the file it
// describes. Relative paths (an excitation audio file) are taken from the
// description's folder. Throws InputError with the field's path when the
// description is malformed or describes a file the plug-in cannot play
// (envelope times that do not rise, an unstable or degenerate body filter,
// more modes or breakpoints than a file holds).
BonkelFile ReadAnalysisDescription(const std::string& path);
}  // namespace bonkel
