// Path helpers the readers and writers of the library share: pure string
// work, no file-system calls.
#pragma once

#include <string>

namespace bonkel
{
// The folder part of a path ("." for a bare file name, "/" for a file at
// the root).
std::string DirectoryOf(const std::string& path);
// The last component of a path.
std::string BaseName(const std::string& path);
// `path` unchanged when absolute (or when `base` is empty or "."), else
// `base`/`path`.
std::string ResolvePath(const std::string& base, const std::string& path);
}  // namespace bonkel
