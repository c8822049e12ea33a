// The bundle's presets as the instrument itself reads them: the first one's files.
#pragma once

#include <string>

// Reads the bundle's manifest.ttl, takes the presets that apply to the
// instrument in the order the manifest lists them, reads the files their
// rdfs:seeAlso names, and answers the first preset's label and file paths.
// Runs at instantiate (never on the audio thread); reads only regular files
// of the bundle.
class QoLv2Presets
{
public:
    struct Preset
    {
        std::string uri;
        std::string label;
        std::string paths;  // one absolute path per line
    };

    // False with `error` when the bundle names no preset or the first one
    // carries no files. `bundlePath` is the folder of manifest.ttl.
    static bool First(const std::string& bundlePath, const char* pluginUri, const char* filesUri, Preset& preset,
                      std::string& error);
};
