// Analysis files from disk as shared media blocks.
#include "QoMediaFiles.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
std::string Reason(int error)
{
    return std::strerror(error);
}

// Closes a descriptor when it goes out of scope.
struct FileDescriptor
{
    int fd = -1;
    // The initial -1 marks that nothing was opened, so a return before or after a failed open
    // closes nothing, while every later return releases the descriptor here.
    ~FileDescriptor()
    {
        if (fd >= 0)
            close(fd);
    }
};
}  // namespace

bool QoMediaFiles::Read(const std::string& path, QoHostSourceContext::Media& media, std::string& error)
{
    FileDescriptor file;
    // open takes a C string and would stop at the first NUL: "a.bin\0x" would silently open
    // "a.bin". The message is cut at the same place.
    if (path.find('\0') != std::string::npos)
    {
        error = "cannot open " + path.substr(0, path.find('\0')) + "...: the name holds a NUL character";
        return false;
    }
    // O_NONBLOCK: a FIFO with no writer opens at once and is refused by its
    // type below instead of blocking; a regular file reads as usual.
    file.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file.fd < 0)
    {
        error = "cannot open " + path + ": " + Reason(errno);
        return false;
    }
    struct stat info;
    // Asks the open descriptor, not the path, so type and size belong to the very file read below
    // even if the path is replaced meanwhile.
    if (fstat(file.fd, &info) != 0)
    {
        error = "cannot read " + path + ": " + Reason(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode))
    {
        error = "cannot read " + path + ": not a regular file";
        return false;
    }
    fcntl(file.fd, F_SETFL, fcntl(file.fd, F_GETFL) & ~O_NONBLOCK);
    // Block sizes are handed out as uint32_t, so 4294967295 bytes still pass and 4294967296 are
    // refused.
    if (uint64_t(info.st_size) > UINT32_MAX)
    {
        error = "cannot read " + path + ": larger than 4 GiB";
        return false;
    }
    // An empty file gives an empty block and succeeds, as the loop never runs. Bytes appended
    // after fstat are not read.
    auto bytes = std::make_shared<std::vector<uint8_t>>(size_t(info.st_size));
    size_t done = 0;
    while (done < bytes->size())
    {
        // A read may return less than asked: of 10 bytes, a first read of 6 leaves 4 to fetch at
        // offset 6.
        const ssize_t n = read(file.fd, bytes->data() + done, bytes->size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            error = "cannot read " + path + ": " + Reason(errno);
            return false;
        }
        // Without this exit the loop would never end, since done no longer advances.
        if (n == 0)
        {
            error = "cannot read " + path + ": the file shrank while it was read";
            return false;
        }
        done += size_t(n);
    }
    // Set only on success; a failed Read leaves the caller's block as it was.
    media = std::move(bytes);
    return true;
}

bool QoMediaFiles::ReadAll(const std::vector<std::string>& paths, std::vector<QoHostSourceContext::Media>& media,
                           std::string& error)
{
    std::vector<QoHostSourceContext::Media> out;
    out.reserve(paths.size());
    for (const std::string& path : paths)
    {
        QoHostSourceContext::Media one;
        if (!Read(path, one, error))
        {
            media.clear();
            return false;
        }
        out.push_back(std::move(one));
    }
    media = std::move(out);
    return true;
}
