// The operations that the trail records. Each is refused with EIO once the
// trail is blocked; otherwise it is carried out on the staging folder,
// recorded with its result, and that result goes back unchanged.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fsaudit/mount_ctx.h"

namespace boxwarden::fsaudit {

namespace {

// The kernel marks opens made by execve with this bit (__FMODE_EXEC); it
// means nothing to open(2).
constexpr int kExecMarker = 040;

// Set-id bits in `mode` that `current` does not have yet.
bool addsSetId(mode_t mode, mode_t current) {
    return (mode & ~current & (S_ISUID | S_ISGID)) != 0;
}

void replyEntryOr(fuse_req_t req, int err, const fuse_entry_param& e) {
    if (err != 0) return (void)fuse_reply_err(req, err);
    fuse_reply_entry(req, &e);
}

// Makes a new entry `name` below `parent` with `make` (called with the
// folder's descriptor; 0, or -1 with errno), fills `e` and hands the entry
// to the caller. Returns the error number or 0.
template <class Make>
int makeEntry(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_entry_param* e,
              Make&& make) {
    const NodeFd dirFd = openNode(req, parent);
    if (dirFd.error() != 0) return dirFd.error();
    clearThreadUmask();
    if (make(dirFd.fd()) != 0) return errno;
    NodeFd made;
    const int err = lookupEntry(req, nodeOf(req, parent), name, e, &made);
    if (err == 0) giveToCaller(req, made.fd(), &e->attr);
    return err;
}

// Gives the kernel the staging file `fd`, just opened for `node` on device
// `dev`, as the open file `fi`; `reply` sends the reply (0 once sent).
template <class Reply>
void replyOpened(fuse_req_t req, Node* node, dev_t dev, int fd, fuse_file_info* fi, Reply&& reply) {
    MountCtx* mc = mountOf(req);
    const int backing = mc->backingFor(node, fd);
    fi->fh = fileHandle(fd, backing);
    fi->direct_io = backing == 0 && writesDirectly(fi->flags);
    fi->noflush = mc->closesWithoutFlush(dev, fi->flags, backing != 0);
    mc->nodes.opened(node, fd);
    if (backing != 0) armOpenReply(backing);
    const int sent = reply();
    disarmOpenReply();
    if (sent != 0) closeFile(mc, node, fi);
}

void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    MountCtx* mc = mountOf(req);
    if (mc->blocked()) return (void)fuse_reply_err(req, EIO);
    const NodeFd node = openNode(req, ino);
    // The node's descriptor is the inode itself, so no link below the
    // staging folder is followed.
    const int flags = fi->flags & ~(O_APPEND | kExecMarker | O_NOFOLLOW | O_CREAT | O_EXCL);
    const int fd = node.error() != 0 ? -1 : ::open(ProcPath(node.fd()).c_str(), flags | O_CLOEXEC);
    int err = node.error() != 0 ? node.error() : fd < 0 ? errno : 0;
    // The kernel leaves a truncating open's set-id bits to the mount.
    if (err == 0 && (flags & O_TRUNC) && callerUnprivileged(req)) err = dropSetIdBits(fd);
    mc->log(openOp(fi->flags), mc->visiblePath(nodeOf(req, ino), ""), "", err);
    if (err != 0) {
        if (fd >= 0) ::close(fd);
        return (void)fuse_reply_err(req, err);
    }
    Node* opened = nodeOf(req, ino);
    replyOpened(req, opened, opened->dev, fd, fi, [&] { return fuse_reply_open(req, fi); });
}

void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    MountCtx* mc = mountOf(req);
    if (mc->blocked()) return (void)fuse_reply_err(req, EIO);
    Node* dir = nodeOf(req, parent);
    std::string path = mc->visiblePath(dir, name);
    fuse_entry_param e;
    int fd = -1;
    int err = 0;
    if (callerUnprivileged(req) && addsSetId(mode, 0)) {
        err = EPERM;
    } else if (const NodeFd dirFd = openNode(req, parent); dirFd.error() != 0) {
        err = dirFd.error();
    } else {
        clearThreadUmask();
        // O_NOFOLLOW: a link put in the name's place meanwhile must not lead
        // the create out of the staging folder.
        const int flags =
            (fi->flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC) & ~(O_APPEND | kExecMarker);
        fd = ::openat(dirFd.fd(), name, flags, mode);
        if (fd < 0) {
            err = errno;
        } else {
            giveToCaller(req, fd, nullptr);
            // The name may have been there already.
            if ((flags & O_TRUNC) && callerUnprivileged(req)) err = dropSetIdBits(fd);
            if (err == 0) err = lookupEntry(req, dir, name, &e);
        }
    }
    mc->log("create", std::move(path), "", err);
    if (err != 0) {
        if (fd >= 0) ::close(fd);
        return (void)fuse_reply_err(req, err);
    }
    replyOpened(req, nodeOf(req, e.ino), e.attr.st_dev, fd, fi,
                [&] { return fuse_reply_create(req, &e, fi); });
}

// mknod(2) of a regular file makes what a create makes, so it is recorded
// and refused as one. Pipes and sockets pass as they are; a device node or
// a set-id file made by the supervisor would hand the agent what it could
// not make by itself.
void mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
    MountCtx* mc = mountOf(req);
    const bool regular = S_ISREG(mode);
    if (regular && mc->blocked()) return (void)fuse_reply_err(req, EIO);
    Node* dir = nodeOf(req, parent);
    std::string path = regular ? mc->visiblePath(dir, name) : std::string();
    fuse_entry_param e;
    const bool refused =
        callerUnprivileged(req) && (S_ISCHR(mode) || S_ISBLK(mode) || (mode & (S_ISUID | S_ISGID)));
    const int err = refused ? EPERM : makeEntry(req, parent, name, &e, [&](int dirFd) {
        return ::mknodat(dirFd, name, mode, rdev);
    });
    if (regular) mc->log("create", std::move(path), "", err);
    replyEntryOr(req, err, e);
}

void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    MountCtx* mc = mountOf(req);
    if (mc->blocked()) return (void)fuse_reply_err(req, EIO);
    Node* dir = nodeOf(req, parent);
    std::string path = mc->visiblePath(dir, name);
    fuse_entry_param e;
    const int err = callerUnprivileged(req) && addsSetId(mode, 0)
                        ? EPERM
                        : makeEntry(req, parent, name, &e,
                                    [&](int dirFd) { return ::mkdirat(dirFd, name, mode); });
    mc->log("mkdir", std::move(path), "", err);
    replyEntryOr(req, err, e);
}

void removeName(fuse_req_t req, fuse_ino_t parent, const char* name, int flags,
                std::string_view op) {
    MountCtx* mc = mountOf(req);
    if (mc->blocked()) return (void)fuse_reply_err(req, EIO);
    Node* dir = nodeOf(req, parent);
    std::string path = mc->visiblePath(dir, name);
    const NodeFd dirFd = openNode(req, parent);
    // Held across the removal: a node the kernel still uses keeps its inode.
    const NodeFd victim = mc->nodes.openEntry(dir, name);
    int err = dirFd.error();
    if (err == 0) err = ::unlinkat(dirFd.fd(), name, flags) == 0 ? 0 : errno;
    if (err == 0) mc->nodes.removed(dir, name);
    mc->log(op, std::move(path), "", err);
    fuse_reply_err(req, err);
}

void rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    removeName(req, parent, name, AT_REMOVEDIR, "rmdir");
}

void unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    removeName(req, parent, name, 0, "unlink");
}

void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
            const char* newname, unsigned int flags) {
    MountCtx* mc = mountOf(req);
    if (mc->blocked()) return (void)fuse_reply_err(req, EIO);
    Node* dir = nodeOf(req, parent);
    Node* newDir = nodeOf(req, newparent);
    std::string path = mc->visiblePath(dir, name);
    std::string detail = mc->visiblePath(newDir, newname);
    const NodeFd dirFd = openNode(req, parent);
    const NodeFd newDirFd = openNode(req, newparent);
    // Held across the rename: a replaced node the kernel still uses keeps
    // its inode.
    const NodeFd replaced = mc->nodes.openEntry(newDir, newname);
    int err = dirFd.error() != 0 ? dirFd.error() : newDirFd.error();
    if (err == 0)
        err = ::renameat2(dirFd.fd(), name, newDirFd.fd(), newname, flags) == 0 ? 0 : errno;
    if (err == 0) mc->nodes.renamed(dir, name, newDir, newname, (flags & RENAME_EXCHANGE) != 0);
    mc->log("rename", std::move(path), std::move(detail), err);
    fuse_reply_err(req, err);
}

void symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
    MountCtx* mc = mountOf(req);
    if (mc->blocked()) return (void)fuse_reply_err(req, EIO);
    Node* dir = nodeOf(req, parent);
    std::string path = mc->visiblePath(dir, name);
    fuse_entry_param e;
    const int err =
        makeEntry(req, parent, name, &e, [&](int dirFd) { return ::symlinkat(link, dirFd, name); });
    mc->log("symlink", std::move(path), link, err);
    replyEntryOr(req, err, e);
}

void link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
    MountCtx* mc = mountOf(req);
    if (mc->blocked()) return (void)fuse_reply_err(req, EIO);
    Node* node = nodeOf(req, ino);
    Node* dir = nodeOf(req, newparent);
    std::string path = mc->visiblePath(dir, newname);
    // Taken before the new name becomes the node's most recent one: writes
    // through the new name must be traceable to the file they change.
    std::string source = mc->visiblePath(node, "");
    fuse_entry_param e{};
    const NodeFd nodeFd = openNode(req, ino);
    const NodeFd dirFd = openNode(req, newparent);
    int err = nodeFd.error() != 0 ? nodeFd.error() : dirFd.error();
    if (err == 0) {
        err = ::linkat(AT_FDCWD, ProcPath(nodeFd.fd()).c_str(), dirFd.fd(), newname,
                       AT_SYMLINK_FOLLOW) == 0
                  ? 0
                  : errno;
    }
    if (err == 0 && ::fstatat(nodeFd.fd(), "", &e.attr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
        err = errno;
    if (err == 0) {
        mc->nodes.addReference(node, dir, newname);
        e.ino = reinterpret_cast<std::uintptr_t>(node);
    }
    mc->log("link", std::move(path), std::move(source), err);
    replyEntryOr(req, err, e);
}

// Carries out a setting of attributes on `fd`, the open file `fi` or else
// the node's own descriptor; returns the error number or 0.
int applyAttributes(fuse_req_t req, int fd, const struct stat* attr, int valid,
                    fuse_file_info* fi) {
    const ProcPath proc(fd);
    if (callerUnprivileged(req)) {
        // The supervisor acts as root: an unprivileged caller gets through
        // it no other owner or group than its own and no new set-id bit.
        const fuse_ctx* caller = fuse_req_ctx(req);
        if (((valid & FUSE_SET_ATTR_UID) && attr->st_uid != caller->uid) ||
            ((valid & FUSE_SET_ATTR_GID) && attr->st_gid != caller->gid)) {
            return EPERM;
        }
        if (valid & FUSE_SET_ATTR_MODE) {
            struct stat current;
            if (::fstatat(fd, "", &current, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return errno;
            if (addsSetId(attr->st_mode, current.st_mode)) return EPERM;
        }
    }
    if (valid & FUSE_SET_ATTR_MODE) {
        const int res = fi ? ::fchmod(fd, attr->st_mode) : ::chmod(proc.c_str(), attr->st_mode);
        if (res != 0) return errno;
    }
    if (valid & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
        const uid_t uid = (valid & FUSE_SET_ATTR_UID) ? attr->st_uid : static_cast<uid_t>(-1);
        const gid_t gid = (valid & FUSE_SET_ATTR_GID) ? attr->st_gid : static_cast<gid_t>(-1);
        if (::fchownat(fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return errno;
    }
    if (valid & FUSE_SET_ATTR_SIZE) {
        const int res =
            fi ? ::ftruncate(fd, attr->st_size) : ::truncate(proc.c_str(), attr->st_size);
        if (res != 0) return errno;
    }
    if (valid & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
        struct timespec tv[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
        if (valid & FUSE_SET_ATTR_ATIME_NOW) {
            tv[0].tv_nsec = UTIME_NOW;
        } else if (valid & FUSE_SET_ATTR_ATIME) {
            tv[0] = attr->st_atim;
        }
        if (valid & FUSE_SET_ATTR_MTIME_NOW) {
            tv[1].tv_nsec = UTIME_NOW;
        } else if (valid & FUSE_SET_ATTR_MTIME) {
            tv[1] = attr->st_mtim;
        }
        const int res = fi ? ::futimens(fd, tv) : ::utimensat(AT_FDCWD, proc.c_str(), tv, 0);
        if (res != 0) return errno;
    }
    return 0;
}

// Only a change of size is audited; modes, owners and times pass even when
// the trail is blocked.
void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int valid, fuse_file_info* fi) {
    MountCtx* mc = mountOf(req);
    const bool sized = (valid & FUSE_SET_ATTR_SIZE) != 0;
    if (sized && mc->blocked()) return (void)fuse_reply_err(req, EIO);
    // An open file is reached through its own descriptor, which stays the
    // right file even when the node can no longer be found by name.
    NodeFd node;
    if (!fi) node = openNode(req, ino);
    const int fd = fi ? fileFd(fi) : node.fd();
    int err = fi ? 0 : node.error();
    if (err == 0) err = applyAttributes(req, fd, attr, valid, fi);
    if (err == 0 && sized && mc->mustDropSetId(req)) err = dropSetIdBits(fd);
    if (sized) {
        mc->log("truncate", mc->visiblePath(nodeOf(req, ino), ""),
                fmt::format("size={}", static_cast<long long>(attr->st_size)), err);
    }
    struct stat st;
    if (err == 0 && ::fstatat(fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) err = errno;
    if (err != 0) return (void)fuse_reply_err(req, err);
    fuse_reply_attr(req, &st, 0);
}

}  // namespace

std::string openOp(int flags) {
    switch (flags & O_ACCMODE) {
        case O_WRONLY:
            return "open_w";
        case O_RDWR:
            return "open_rw";
        default:
            return "open_r";
    }
}

void addAuditedOps(fuse_lowlevel_ops& ops) {
    ops.open = open;
    ops.create = create;
    ops.mknod = mknod;
    ops.mkdir = mkdir;
    ops.rmdir = rmdir;
    ops.unlink = unlink;
    ops.rename = rename;
    ops.symlink = symlink;
    ops.link = link;
    ops.setattr = setattr;
}

}  // namespace boxwarden::fsaudit
