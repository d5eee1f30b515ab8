/*
 * Filesystem helpers built on raw POSIX calls: makeDirs creates folders parent first,
 * writeFileAtomic writes a temporary file beside the target through writeAll and renames it into
 * place, and readFile drains a descriptor into a string. FileDescriptor owns each opened
 * descriptor, so every early return closes it; release() hands the descriptor over when the caller
 * must close it and check the result.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace boxwarden {

Result<void> makeDirs(const std::string& path, mode_t mode) {
    if (path.empty()) return fail("mkdir: empty path");
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(sysError("mkdir " + path, ENOTDIR));
    }
    // Parents are made first, by recursion on the part before the last slash; slash > 0 keeps "/a"
    // from recursing on an empty string, which would fail.
    if (auto slash = path.find_last_of('/'); slash != std::string::npos && slash > 0) {
        TRY(makeDirs(path.substr(0, slash), mode));
    }
    // EEXIST is accepted because another process may create the folder between the stat above and
    // this call.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return fail(sysError("mkdir " + path, errno));
    return {};
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                             Durability durable) {
    const std::string tmp = path + ".tmp";
    FileDescriptor fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) return fail(sysError("open " + tmp, errno));
    ::fchmod(fd.get(),
             mode);  // the umask may have narrowed it; a failure leaves it narrower, not wider
    if (const int err = writeAll(fd.get(), data); err != 0) {
        ::unlink(tmp.c_str());
        return fail(sysError("write " + tmp, err));
    }
    // close is checked because a write error can first be reported there, and release() stops the
    // destructor from closing again; when fsync fails, the || skips close and the destructor
    // closes instead.
    if ((durable == Durability::Synced && ::fsync(fd.get()) != 0) || ::close(fd.release()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(sysError("write " + tmp, err));
    }
    // The temporary file sits in the same folder, so rename replaces path in one step; errno is
    // saved first because unlink may overwrite it.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(sysError("rename " + tmp, err));
    }
    return {};
}

int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> readFile(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(sysError("open " + path, errno));
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(sysError("read " + path, errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void FileDescriptor::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

}  // namespace boxwarden
