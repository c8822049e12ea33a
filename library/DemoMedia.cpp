// Where relative analysis-file names fall back to.
#include "DemoMedia.h"

#include <unistd.h>

#include "FilePaths.h"

namespace bonkel
{
namespace
{
// Keeps one folder name for the whole process, created on first use, and lets ResolveMediaPath try
// it as a second place for relative names that are not found under their base.
std::string& Folder()
{
    static std::string folder;
    return folder;
}
}  // namespace

void SetDemoMediaFolder(const std::string& folder)
{
    Folder() = folder;
}

const std::string& DemoMediaFolder()
{
    return Folder();
}

std::string ResolveMediaPath(const std::string& base, const std::string& path)
{
    const std::string resolved = ResolvePath(base, path);
    if (path.empty() || path[0] == '/' || access(resolved.c_str(), F_OK) == 0)
        return resolved;
    const std::string& demo = Folder();
    if (!demo.empty() && access((demo + "/" + path).c_str(), F_OK) == 0)
        return demo + "/" + path;
    // Found in neither place: the caller gets the path under `base`, the first place looked in,
    // not the demo's.
    return resolved;
}

std::string MediaSearchHint(const std::string& base)
{
    const std::string& demo = Folder();
    return "relative names are taken from " + (base.empty() ? std::string(".") : base) +
           (demo.empty() ? std::string() : ", then from the demo's files in " + demo);
}
}  // namespace bonkel
