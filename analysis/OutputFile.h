// A file written whole or not at all, or straight into the device or FIFO
// its path names.
#pragma once

#include <cstddef>
#include <string>

namespace bonkel
{
// Where a path leads, as a writer sees it.
enum class OutputKind
{
    Missing,  // nothing there yet
    Regular,  // a regular file (replaced whole by a commit)
    Folder,   // refused
    Special,  // a character device, FIFO or socket: written straight into, never replaced
};

// One output. A missing path or a regular file is written as an unnamed
// file in the same folder (O_TMPFILE) that Commit links under a hidden name
// and renames over the target, so readers see the old file or the whole new
// one, and a program killed before Commit leaves nothing behind. Where the
// file system has no unnamed files, a hidden name beside the target is used
// and removed again unless committed. A device or FIFO the path names (as in
// `-o /dev/null`) is opened as it is and written in place; Commit then only
// closes it: renaming over it would replace the device with a regular file.
// Thread: one thread per object; operations may allocate; no exceptions.
class OutputFile
{
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Removes an uncommitted file; closes the descriptor.
    ~OutputFile();

    // What `path` is now (following symbolic links). Also says Missing for a
    // path whose folder is missing; opening it then fails.
    static OutputKind KindOf(const std::string& path);

    // Opens the output. False with `error` ("cannot write <path>: <why>")
    // for a folder, a path holding a NUL character, or a system error.
    // Opening a FIFO waits for its reader, as any writer of a FIFO does.
    bool Open(const std::string& path, std::string& error);

    int Descriptor() const { return fd_; }
    // True when writing straight into a device or FIFO.
    bool Direct() const { return direct_; }
    // Whether the descriptor can seek (false for a FIFO).
    bool Seekable() const;

    // Writes all bytes (retrying short writes). False with `error` set.
    bool WriteAll(const void* data, size_t bytes, std::string& error);

    // Gives the finished file its name (replacing a regular file there), or
    // closes the device; the descriptor is closed either way (a library
    // writing through it must not close it itself). False with `error` set;
    // the file is then removed.
    bool Commit(std::string& error);

    // Closes and removes an uncommitted file.
    void Discard();

private:
    bool Fail(const std::string& why, std::string& error) const;

    std::string path_;
    std::string temporary_;  // the hidden name of the fallback, empty otherwise
    int fd_ = -1;
    bool direct_ = false;
    bool unnamed_ = false;  // an O_TMPFILE file not linked yet
    bool done_ = false;
};
}  // namespace bonkel
