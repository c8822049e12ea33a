// Opening the files the tools read: regular files only, within a size.
#include "InputFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bonkel
{
InputFile::~InputFile()
{
    if (fd_ >= 0)
        close(fd_);
}

// The object forgets the descriptor, so its destructor leaves it open and closing it falls to the
// caller; the size and path stay as they were.
int InputFile::Release()
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// Uses a unit only when it divides the count exactly, so no limit is rounded: 1536 x 2^20 is no
// whole number of 2^30 and gives "1536 MB", and 1000 gives "1000 bytes".
std::string InputFile::SizeText(uint64_t bytes)
{
    if (bytes >= (uint64_t(1) << 30) && bytes % (uint64_t(1) << 30) == 0)
        return std::to_string(bytes >> 30) + " GiB";
    if (bytes >= (uint64_t(1) << 20) && bytes % (uint64_t(1) << 20) == 0)
        return std::to_string(bytes >> 20) + " MB";
    return std::to_string(bytes) + " bytes";
}

bool InputFile::Open(const std::string& path, uint64_t maxBytes, std::string& error)
{
    // A reused object drops its earlier file first, so after a failed call it holds no descriptor.
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    path_ = path;
    // open() takes a C string and would stop at the NUL, reaching a different, shorter name.
    if (path.find('\0') != std::string::npos)
    {
        error = "cannot open " + path.substr(0, path.find('\0')) + "...: the name holds a NUL character";
        return false;
    }
    // O_NONBLOCK: opening a FIFO with no writer returns at once, so its type
    // can be refused; it changes nothing for a regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info;
    // Asks the open descriptor, not the path, so the file checked is the one read even if the path
    // is replaced meanwhile.
    if (fstat(fd, &info) != 0)
    {
        // The message is built before close(), which may change errno.
        error = "cannot read " + path + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    if (!S_ISREG(info.st_mode))
    {
        error = "cannot read " + path + ": " + (S_ISDIR(info.st_mode) ? "it is a folder" : "not a regular file");
        close(fd);
        return false;
    }
    // A file of exactly maxBytes passes.
    if (uint64_t(info.st_size) > maxBytes)
    {
        error = "cannot read " + path + ": larger than " + SizeText(maxBytes) + " (" +
                std::to_string(uint64_t(info.st_size)) + " bytes)";
        close(fd);
        return false;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fd_ = fd;
    size_ = uint64_t(info.st_size);
    return true;
}

bool InputFile::OpenStream(const std::string& path, std::string& error)
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    size_ = 0;
    path_ = path;
    if (path.find('\0') != std::string::npos)
    {
        error = "cannot open " + path.substr(0, path.find('\0')) + "...: the name holds a NUL character";
        return false;
    }
    // No O_NONBLOCK here, so opening a FIFO waits for its writer.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode))
    {
        error = "cannot read " + path + ": " + (S_ISDIR(info.st_mode) ? "it is a folder" : std::strerror(errno));
        close(fd);
        return false;
    }
    fd_ = fd;
    size_ = S_ISREG(info.st_mode) ? uint64_t(info.st_size) : 0;
    return true;
}

// Reads from the descriptor's current offset for Size() bytes, so it needs a freshly opened
// regular file: a second call on a non-empty one meets the end at once and fails. After a failure
// `bytes` keeps its full length, only partly filled.
bool InputFile::ReadAll(std::vector<uint8_t>& bytes, std::string& error)
{
    bytes.resize(size_t(size_));
    size_t done = 0;
    while (done < bytes.size())
    {
        // read() may return less than asked: of 10 bytes, 6 may come first, and the next call asks
        // for 4 at offset 6.
        const ssize_t n = read(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            error = "cannot read " + path_ + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0)
        {
            error = "cannot read " + path_ + ": the file shrank while it was read";
            return false;
        }
        done += size_t(n);
    }
    // One byte past the expected end tells whether the file grew after its size was taken.
    unsigned char extra = 0;
    if (read(fd_, &extra, 1) > 0)
    {
        error = "cannot read " + path_ + ": the file grew while it was read";
        return false;
    }
    return true;
}

bool InputFile::Read(const std::string& path, uint64_t maxBytes, std::vector<uint8_t>& bytes, std::string& error)
{
    InputFile file;
    return file.Open(path, maxBytes, error) && file.ReadAll(bytes, error);
}
}  // namespace bonkel
