// Operations that pass straight to the staging folder: neither recorded nor
// refused when the trail is blocked.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "fsaudit/mount_ctx.h"

namespace boxwarden::fsaudit {

namespace {

void replyStatus(fuse_req_t req, int res) {
    fuse_reply_err(req, res == -1 ? errno : 0);
}

void init(void* userdata, fuse_conn_info* conn) {
    auto* mc = static_cast<MountCtx*>(userdata);
    // The kernel then reads, writes and maps the staging files itself; it
    // grants that only to a server with CAP_SYS_ADMIN, which the first open
    // finds out. Kernel I/O excludes the kernel's writeback cache.
    if (mc->cfg.KernelIo && mc->asRoot && conn->proto_minor >= proto::kMinorWithKernelIo) {
        conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
        askKernelIoInInitReply();
        mc->tryKernelIo.store(true);
        mc->dropsSetId.store(true);
    }
    // Writes through the mount must drop set-id bits as they would anywhere
    // else; the kernel does that only when the file system does not claim to.
    conn->want &= ~FUSE_CAP_HANDLE_KILLPRIV;
    // Read data goes from the staging file to the kernel through a pipe
    // without passing through here.
    if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
    // Requests are read with one read(2) each, not spliced: a spliced request
    // costs a splice and a read, and a write's data is copied once either
    // way (into the pipe, or into the buffer). System calls are what most of
    // a small request costs. max_write stays the library's largest, 1 MiB.
    conn->want &= ~FUSE_CAP_SPLICE_READ;
}

void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    // The kernel resolves "." and ".." itself; taking them here could step
    // above the staging folder.
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return (void)fuse_reply_err(req, ENOENT);
    fuse_entry_param e;
    if (int err = lookupEntry(req, nodeOf(req, parent), name, &e))
        return (void)fuse_reply_err(req, err);
    fuse_reply_entry(req, &e);
}

void forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    mountOf(req)->nodes.forget(nodeOf(req, ino), nlookup);
    fuse_reply_none(req);
}

void forgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    for (size_t i = 0; i < count; ++i)
        mountOf(req)->nodes.forget(nodeOf(req, forgets[i].ino), forgets[i].nlookup);
    fuse_reply_none(req);
}

void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    struct stat st;
    if (fi) {
        // Asked for an open file: its own descriptor stays the right file
        // even when the node can no longer be found by name.
        if (::fstat(fileFd(fi), &st) != 0) return (void)fuse_reply_err(req, errno);
        return (void)fuse_reply_attr(req, &st, 0);
    }
    const NodeFd node = openNode(req, ino);
    if (node.error() != 0) return (void)fuse_reply_err(req, node.error());
    if (::fstatat(node.fd(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
        return (void)fuse_reply_err(req, errno);
    }
    fuse_reply_attr(req, &st, 0);
}

void readlink(fuse_req_t req, fuse_ino_t ino) {
    const NodeFd node = openNode(req, ino);
    if (node.error() != 0) return (void)fuse_reply_err(req, node.error());
    char buf[PATH_MAX + 1];
    const ssize_t n = ::readlinkat(node.fd(), "", buf, sizeof buf);
    if (n < 0) return (void)fuse_reply_err(req, errno);
    if (n == static_cast<ssize_t>(sizeof buf)) return (void)fuse_reply_err(req, ENAMETOOLONG);
    buf[n] = '\0';
    fuse_reply_readlink(req, buf);
}

struct DirHandle {
    DIR* dp = nullptr;
    dirent* entry = nullptr;
    off_t offset = 0;
    ~DirHandle() {
        if (dp) ::closedir(dp);
    }
};

DirHandle* dirOf(fuse_file_info* fi) {
    return reinterpret_cast<DirHandle*>(static_cast<std::uintptr_t>(fi->fh));
}

void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    const NodeFd node = openNode(req, ino);
    if (node.error() != 0) return (void)fuse_reply_err(req, node.error());
    auto d = std::make_unique<DirHandle>();
    const int fd = ::openat(node.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return (void)fuse_reply_err(req, errno);
    d->dp = ::fdopendir(fd);
    if (!d->dp) {
        const int err = errno;
        ::close(fd);
        return (void)fuse_reply_err(req, err);
    }
    fi->fh = reinterpret_cast<std::uintptr_t>(d.get());
    if (fuse_reply_open(req, fi) == 0) d.release();
}

void readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
    DirHandle* d = dirOf(fi);
    std::vector<char> buf(size);
    size_t used = 0;
    if (offset != d->offset) {
        ::seekdir(d->dp, offset);
        d->entry = nullptr;
        d->offset = offset;
    }
    int err = 0;
    for (;;) {
        if (!d->entry) {
            errno = 0;
            d->entry = ::readdir(d->dp);
            if (!d->entry) {
                err = errno;
                break;
            }
        }
        struct stat st {};
        st.st_ino = d->entry->d_ino;
        st.st_mode = static_cast<mode_t>(d->entry->d_type) << 12;
        const off_t next = d->entry->d_off;
        const size_t n =
            fuse_add_direntry(req, buf.data() + used, size - used, d->entry->d_name, &st, next);
        if (n > size - used) break;
        used += n;
        d->entry = nullptr;
        d->offset = next;
    }
    // Entries already taken cannot be given back, so an error after some of
    // them shows up at the next call.
    if (err != 0 && used == 0) return (void)fuse_reply_err(req, err);
    fuse_reply_buf(req, buf.data(), used);
}

void releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    delete dirOf(fi);
    fuse_reply_err(req, 0);
}

void fsyncdir(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
    const int fd = ::dirfd(dirOf(fi)->dp);
    replyStatus(req, datasync ? ::fdatasync(fd) : ::fsync(fd));
}

void read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
    fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
    buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buf.buf[0].fd = fileFd(fi);
    buf.buf[0].pos = offset;
    fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
}

void writeBuf(fuse_req_t req, fuse_ino_t, fuse_bufvec* in, off_t offset, fuse_file_info* fi) {
    // Unless the mount took that over, the kernel drops the bits itself for
    // the files it writes through its page cache.
    if ((writesDirectly(fi->flags) && callerUnprivileged(req)) ||
        mountOf(req)->mustDropSetId(req)) {
        if (int err = dropSetIdBits(fileFd(fi))) return (void)fuse_reply_err(req, err);
    }
    fuse_bufvec out = FUSE_BUFVEC_INIT(fuse_buf_size(in));
    out.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    out.buf[0].fd = fileFd(fi);
    out.buf[0].pos = offset;
    const ssize_t n = fuse_buf_copy(&out, in, static_cast<fuse_buf_copy_flags>(0));
    if (n < 0) return (void)fuse_reply_err(req, static_cast<int>(-n));
    fuse_reply_write(req, static_cast<size_t>(n));
}

void flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    replyStatus(req, ::close(::dup(fileFd(fi))));
}

void release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    closeFile(mountOf(req), nodeOf(req, ino), fi);
    fuse_reply_err(req, 0);
}

void fsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
    const int fd = fileFd(fi);
    replyStatus(req, datasync ? ::fdatasync(fd) : ::fsync(fd));
}

void statfs(fuse_req_t req, fuse_ino_t ino) {
    const NodeFd node = openNode(req, ino);
    if (node.error() != 0) return (void)fuse_reply_err(req, node.error());
    struct statvfs st;
    if (::fstatvfs(node.fd(), &st) != 0) return (void)fuse_reply_err(req, errno);
    fuse_reply_statfs(req, &st);
}

// Extended attributes take a path; the node's own descriptor through /proc
// names its inode without any lookup below the staging folder.
void replySized(fuse_req_t req, size_t size, ssize_t n, const std::vector<char>& value) {
    if (n < 0) return (void)fuse_reply_err(req, errno);
    if (size == 0) return (void)fuse_reply_xattr(req, static_cast<size_t>(n));
    fuse_reply_buf(req, value.data(), static_cast<size_t>(n));
}

void setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size,
              int flags) {
    const NodeFd node = openNode(req, ino);
    if (node.error() != 0) return (void)fuse_reply_err(req, node.error());
    replyStatus(req, ::setxattr(ProcPath(node.fd()).c_str(), name, value, size, flags));
}

void getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    const NodeFd node = openNode(req, ino);
    if (node.error() != 0) return (void)fuse_reply_err(req, node.error());
    std::vector<char> value(size);
    const ssize_t n =
        ::getxattr(ProcPath(node.fd()).c_str(), name, size ? value.data() : nullptr, size);
    replySized(req, size, n, value);
}

void listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    const NodeFd node = openNode(req, ino);
    if (node.error() != 0) return (void)fuse_reply_err(req, node.error());
    std::vector<char> value(size);
    const ssize_t n = ::listxattr(ProcPath(node.fd()).c_str(), size ? value.data() : nullptr, size);
    replySized(req, size, n, value);
}

void removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
    const NodeFd node = openNode(req, ino);
    if (node.error() != 0) return (void)fuse_reply_err(req, node.error());
    replyStatus(req, ::removexattr(ProcPath(node.fd()).c_str(), name));
}

void fallocate(fuse_req_t req, fuse_ino_t, int mode, off_t offset, off_t length,
               fuse_file_info* fi) {
    int err = ::fallocate(fileFd(fi), mode, offset, length) == 0 ? 0 : errno;
    if (err == 0 && mountOf(req)->mustDropSetId(req)) err = dropSetIdBits(fileFd(fi));
    fuse_reply_err(req, err);
}

void copyFileRange(fuse_req_t req, fuse_ino_t, off_t offIn, fuse_file_info* fiIn, fuse_ino_t,
                   off_t offOut, fuse_file_info* fiOut, size_t len, int flags) {
    const ssize_t n = ::copy_file_range(fileFd(fiIn), &offIn, fileFd(fiOut), &offOut, len,
                                        static_cast<unsigned>(flags));
    if (n < 0) return (void)fuse_reply_err(req, errno);
    if (mountOf(req)->mustDropSetId(req)) {
        if (int err = dropSetIdBits(fileFd(fiOut))) return (void)fuse_reply_err(req, err);
    }
    fuse_reply_write(req, static_cast<size_t>(n));
}

void lseek(fuse_req_t req, fuse_ino_t, off_t offset, int whence, fuse_file_info* fi) {
    const off_t pos = ::lseek(fileFd(fi), offset, whence);
    if (pos < 0) return (void)fuse_reply_err(req, errno);
    fuse_reply_lseek(req, pos);
}

}  // namespace

void addPassthroughOps(fuse_lowlevel_ops& ops) {
    ops.init = init;
    ops.lookup = lookup;
    ops.forget = forget;
    ops.forget_multi = forgetMulti;
    ops.getattr = getattr;
    ops.readlink = readlink;
    ops.opendir = opendir;
    ops.readdir = readdir;
    ops.releasedir = releasedir;
    ops.fsyncdir = fsyncdir;
    ops.read = read;
    ops.write_buf = writeBuf;
    ops.flush = flush;
    ops.release = release;
    ops.fsync = fsync;
    ops.statfs = statfs;
    ops.setxattr = setxattr;
    ops.getxattr = getxattr;
    ops.listxattr = listxattr;
    ops.removexattr = removexattr;
    ops.fallocate = fallocate;
    ops.copy_file_range = copyFileRange;
    ops.lseek = lseek;
}

}  // namespace boxwarden::fsaudit
