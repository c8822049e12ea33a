// Where relative analysis-file names fall back to: the demo's files, so the
// shipped examples play from a source tree, an installed prefix, any folder.
#pragma once

#include <string>

namespace bonkel
{
// Sets the folder of the demo's analysis files ("" for none, the default).
// Thread: call once at start, before any reader runs.
void SetDemoMediaFolder(const std::string& folder);
const std::string& DemoMediaFolder();

// An analysis file named in a sound or scene: `base`/`path` as ResolvePath
// gives it, or, when a relative name is not there but the demo's folder
// holds it, the demo's copy.
std::string ResolveMediaPath(const std::string& base, const std::string& path);

// What a message about a missing relative analysis file adds: where such
// names are looked for ("relative names are taken from X, then from the
// demo's files in Y").
std::string MediaSearchHint(const std::string& base);
}  // namespace bonkel
