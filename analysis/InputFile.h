// Opening the files the tools read: regular files only, within a size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bonkel
{
// A regular file opened for reading. Opening never blocks: a FIFO or a
// device is refused by its type before anything is read from it (a FIFO
// with no writer would wait forever; /dev/zero never ends).
// Thread: any; operations may allocate; no exceptions.
class InputFile
{
public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // Opens `path`. False with `error` ("cannot open <path>: <why>", "cannot
    // read <path>: not a regular file", "... larger than <limit>") for a NUL
    // in the name, a missing file, anything but a regular file, or a file of
    // more than `maxBytes`.
    bool Open(const std::string& path, uint64_t maxBytes, std::string& error);

    // Opens `path` as a stream, as any reader of a named file does: a FIFO
    // waits for its writer and is read as it comes, a regular file as
    // usual; a folder or a NUL in the name is refused. For readers that
    // bound what they take themselves (a recording, read in blocks up to its
    // claimed length). Size() is 0 for anything but a regular file.
    bool OpenStream(const std::string& path, std::string& error);

    int Descriptor() const { return fd_; }
    uint64_t Size() const { return size_; }
    // Gives the descriptor away (to a library that closes it itself).
    int Release();

    // Reads the whole file. False with `error` set (also when the file
    // shrinks or grows while it is read).
    bool ReadAll(std::vector<uint8_t>& bytes, std::string& error);

    // Open then ReadAll.
    static bool Read(const std::string& path, uint64_t maxBytes, std::vector<uint8_t>& bytes, std::string& error);

    // "64 MB", "4 GiB": a limit as a message gives it.
    static std::string SizeText(uint64_t bytes);

private:
    std::string path_;
    int fd_ = -1;
    uint64_t size_ = 0;
};
}  // namespace bonkel
