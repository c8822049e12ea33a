// A file written whole or not at all, or straight into a device or FIFO.
#include "OutputFile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bonkel
{
namespace
{
// Splits at the last slash: "a/b.wav" gives "a", "b.wav" gives "." and "/b.wav" gives "/". The new
// file must be made in this folder because a link or rename cannot cross file systems.
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A hidden name beside the target that no other writer of this process or
// another one picks: the process id, a counter and the clock.
std::string HiddenName(const std::string& path)
{
    // Shared by the whole process and atomic, so outputs opened on different threads draw
    // different numbers even within the same second.
    static std::atomic<unsigned> counter{0};
    char tail[64];
    std::snprintf(tail, sizeof(tail), ".%ld.%u.%lx", long(getpid()), counter++, long(time(nullptr)));
    return FolderOf(path) + "/." + BaseOf(path) + tail;
}
}  // namespace

OutputFile::~OutputFile()
{
    Discard();
}

OutputKind OutputFile::KindOf(const std::string& path)
{
    // A failed stat of whatever cause reads as Missing; the real reason, such as a folder without
    // access, comes from the open that follows.
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return OutputKind::Missing;
    if (S_ISREG(info.st_mode))
        return OutputKind::Regular;
    if (S_ISDIR(info.st_mode))
        return OutputKind::Folder;
    return OutputKind::Special;
}

bool OutputFile::Fail(const std::string& why, std::string& error) const
{
    error = "cannot write " + path_ + ": " + why;
    return false;
}

// Drops a previous uncommitted output first, so one object can be used for several files in turn.
// The path is stored before the checks because Fail builds its message from it.
bool OutputFile::Open(const std::string& path, std::string& error)
{
    Discard();
    path_ = path;
    done_ = false;
    if (path.find('\0') != std::string::npos)
    {
        // Cut at the NUL: messages travel as C strings.
        error = "cannot write " + path.substr(0, path.find('\0')) + "...: the name holds a NUL character";
        return false;
    }
    if (path.empty())
        return Fail("no file name", error);
    switch (KindOf(path))
    {
    case OutputKind::Folder: return Fail("it is a folder", error);
    case OutputKind::Special:
        // Written in place: no O_CREAT (the device is there), no O_TRUNC.
        fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0)
            return Fail(std::strerror(errno), error);
        direct_ = true;
        return true;
    // Missing and Regular go on together: an existing file is not opened here and keeps its
    // content until the rename in Commit.
    default: break;
    }
    direct_ = false;
    // The mode a new file gets (0666 less the umask) either way.
    fd_ = open(FolderOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0)
    {
        unnamed_ = true;
        return true;
    }
    // These three codes are taken to mean that unnamed files are unsupported and lead to the named
    // fallback. Other errors, such as a missing folder, end the call.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return Fail(FolderOf(path) + ": " + std::strerror(errno), error);
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt)
    {
        temporary_ = HiddenName(path);
        // O_EXCL makes a name already in use fail with EEXIST, so another file is never
        // overwritten; only that error is worth a new name.
        fd_ = open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno != EEXIST)
            break;
    }
    if (fd_ < 0)
    {
        temporary_.clear();
        return Fail(std::strerror(errno), error);
    }
    return true;
}

bool OutputFile::Seekable() const
{
    // Moving by zero from the current position changes nothing, but fails on a FIFO.
    return fd_ >= 0 && lseek(fd_, 0, SEEK_CUR) >= 0;
}

bool OutputFile::WriteAll(const void* data, size_t bytes, std::string& error)
{
    const auto* p = static_cast<const unsigned char*>(data);
    while (bytes > 0)
    {
        const ssize_t n = write(fd_, p, bytes);
        // A signal arrived before a byte was written, so the same range is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is treated as a failure too, since retrying it could loop forever; errno says
        // nothing in that case.
        if (n <= 0)
            return Fail(n < 0 ? std::strerror(errno) : "nothing written", error);
        p += n;
        bytes -= size_t(n);
    }
    return true;
}

bool OutputFile::Commit(std::string& error)
{
    // Also reached by a second Commit, because the first leaves no descriptor.
    if (fd_ < 0)
        return Fail("not open", error);
    if (direct_)
    {
        const int closed = close(fd_);
        fd_ = -1;
        done_ = true;
        return closed == 0 || Fail(std::strerror(errno), error);
    }
    if (unnamed_)
    {
        // Linking the unnamed file under a hidden name, then the rename:
        // the target is replaced in one step.
        char self[64];
        std::snprintf(self, sizeof(self), "/proc/self/fd/%d", fd_);
        bool linked = false;
        for (int attempt = 0; attempt < 100 && !linked; ++attempt)
        {
            temporary_ = HiddenName(path_);
            // The /proc entry is a symbolic link, and AT_SYMLINK_FOLLOW makes linkat name the open
            // file behind it. linkat refuses an existing name, hence the hidden name and the later
            // rename.
            linked = linkat(AT_FDCWD, self, AT_FDCWD, temporary_.c_str(), AT_SYMLINK_FOLLOW) == 0;
            if (!linked && errno != EEXIST)
                break;
        }
        if (!linked)
        {
            // errno is saved before the cleanup, whose own calls may change it. The name is
            // cleared because the link was not made, so Discard must not unlink it.
            const int why = errno;
            temporary_.clear();
            Discard();
            return Fail(std::strerror(why), error);
        }
        // From here the file has a name, and a later failure needs Discard to unlink it.
        unnamed_ = false;
    }
    if (close(fd_) != 0)
    {
        const int why = errno;
        // The descriptor is given up even when close fails; Discard would otherwise close the
        // number again, by then perhaps another file's.
        fd_ = -1;
        Discard();
        return Fail(std::strerror(why), error);
    }
    fd_ = -1;
    if (std::rename(temporary_.c_str(), path_.c_str()) != 0)
    {
        const int why = errno;
        Discard();
        return Fail(std::strerror(why), error);
    }
    temporary_.clear();
    done_ = true;
    return true;
}

// Can be called in any state and repeatedly. Closing is enough to make an unnamed file vanish; a
// named one is unlinked unless it was committed.
void OutputFile::Discard()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    if (!done_ && !temporary_.empty())
        unlink(temporary_.c_str());
    temporary_.clear();
    unnamed_ = false;
    direct_ = false;
}
}  // namespace bonkel
