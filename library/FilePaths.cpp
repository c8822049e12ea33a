// Path helpers the readers and writers of the library share.
#include "FilePaths.h"

namespace bonkel
{
// Cuts and joins paths at '/' alone, so "..", doubled slashes and a trailing slash are kept as
// written.
std::string DirectoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // For "/a.wav" the slash is at 0, and substr(0, 0) would give an empty folder.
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
}  // namespace bonkel
