// Analysis files from disk as shared media blocks for a source context.
#pragma once

#include <string>
#include <vector>

#include "QoHostSourceContext.h"

// Reads whole files into shared, read-only byte vectors that any number of
// source contexts can hand out. Reading checks nothing of the contents; the
// caller decides whether a block is fit to be delivered. Thread-safe.
class QoMediaFiles
{
public:
    // Reads the file at `path`. False with `error` naming the path and the
    // reason (missing, not a regular file, unreadable, larger than 4 GiB).
    static bool Read(const std::string& path, QoHostSourceContext::Media& media, std::string& error);

    // Reads every path in order into `media` (index i from path i). False at
    // the first failure, with `error` set and `media` left empty.
    static bool ReadAll(const std::vector<std::string>& paths, std::vector<QoHostSourceContext::Media>& media,
                        std::string& error);
};
