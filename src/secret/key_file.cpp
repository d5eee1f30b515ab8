#include "secret/key_file.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace boxwarden::secret {

namespace {

// Writes a fresh key beside `path` and links it into place; EEXIST from the
// link means another process was first, and its key is the one to use.
Result<void> createKey(const std::string& path) {
    const std::string dir = path.substr(0, path.find_last_of('/'));
    if (auto r = makeDirs(dir, 0700); !r) return fail("secret store: key folder: {}", r.error());
    Key key;
    if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) {
        return fail("secret store: no random source for a new key");
    }
    std::string tmp = path + ".XXXXXX";
    FileDescriptor fd(::mkostemp(tmp.data(), O_CLOEXEC));  // mode 0600
    if (!fd) return fail("secret store: key file {}: {}", path, errnoMessage(errno));
    const std::string_view bytes(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
    Result<void> written;
    if (const int err = writeAll(fd.get(), bytes); err != 0) {
        written = Unexpected(Error(errnoMessage(err)));
    }
    if (written && ::fsync(fd.get()) != 0) written = Unexpected(Error(errnoMessage(errno)));
    fd.reset();
    if (written && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        written = Unexpected(Error(errnoMessage(errno)));
    }
    ::unlink(tmp.c_str());
    if (!written) return fail("secret store: key file {}: {}", path, written.error());
    if (FileDescriptor d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d)
        ::fsync(d.get());
    return {};
}

// The key is only as secret as its file: a regular file of this user that
// no one else may read or replace.
Result<void> checkPrivate(int fd, const std::string& path) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return fail("secret store: key file {}: {}", path, errnoMessage(errno));
    if (S_ISDIR(st.st_mode))
        return fail("secret store: key file {}: {}", path, errnoMessage(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail("secret store: key file {} is not a regular file", path);
    if (st.st_uid != ::geteuid()) {
        return fail("secret store: key file {} belongs to uid {}, not to this user (uid {})", path,
                    st.st_uid, ::geteuid());
    }
    if ((st.st_mode & 0066) != 0) {
        return fail(
            "secret store: key file {} is open to other users (mode {:04o}); make it private with "
            "chmod 600 {}",
            path, st.st_mode & 07777, path);
    }
    return {};
}

}  // namespace

Result<Key> loadKey(const std::string& path) {
    // No link is followed and a pipe cannot hold the open up; what was opened
    // is then checked before a byte of it is trusted.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        struct stat st;
        if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            return fail(
                "secret store: key file {} is a symbolic link; the key must be a file of its own",
                path);
        }
        return fail("secret store: key file {}: {}", path, errnoMessage(err));
    }
    TRY(checkPrivate(fd.get(), path));
    Key key;
    key.path = path;
    // One byte more than a key, to tell a damaged file from a whole one.
    unsigned char buf[33];
    std::size_t got = 0;
    while (got < sizeof buf) {
        const ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("secret store: key file {}: {}", path, errnoMessage(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != key.bytes.size()) {
        OPENSSL_cleanse(buf, sizeof buf);
        return fail("secret store: key file {} is damaged (not a 32-byte key)", path);
    }
    std::memcpy(key.bytes.data(), buf, key.bytes.size());
    OPENSSL_cleanse(buf, sizeof buf);
    return key;
}

Result<Key> loadOrCreateKey(const std::string& path) {
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) TRY(createKey(path));
    return loadKey(path);
}

}  // namespace boxwarden::secret
