#include "fsaudit/mount_ctx.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"

namespace boxwarden::fsaudit {

dev_t deviceOf(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? st.st_dev : 0;
}

bool closeDoesNothing(int fd) {
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0) return false;
    // Local file systems without a flush operation: a network file system
    // writes out and reports its errors when a descriptor is closed.
    switch (fs.f_type) {
        case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
            return true;
        default:
            return false;
    }
}

std::string MountCtx::visiblePath(Node* node, std::string_view child) {
    const std::string rel = nodes.relativePath(node, child);
    std::string out = mountPath == "/" ? std::string() : mountPath;
    // Names hold no slash; only empty parts need dropping.
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        if (end > start) {
            out += '/';
            out.append(rel, start, end - start);
        }
        start = end + 1;
    }
    return out.empty() ? "/" : out;
}

void MountCtx::log(std::string_view op, std::string path, std::string detail, int err) {
    cfg.Trail->Record(cfg.LogMode, op, std::move(path), std::move(detail),
                      err == 0 ? "ok" : errnoMessage(err));
}

void closeFile(MountCtx* mc, Node* node, const fuse_file_info* fi) {
    if (backingOf(fi) != 0) {
        if (const int last = mc->nodes.unshareBacking(node)) unregisterBacking(mc->devFd, last);
    }
    mc->nodes.closed(node, fileFd(fi));
    ::close(fileFd(fi));
}

void clearThreadUmask() {
    thread_local bool cleared = false;
    if (cleared) return;
    // A private file-system context lets this thread create with the modes
    // the kernel sent while the process keeps its umask for everyone else.
    if (::unshare(CLONE_FS) == 0) ::umask(0);
    cleared = true;
}

int lookupEntry(fuse_req_t req, Node* parent, const char* name, fuse_entry_param* e, NodeFd* held) {
    std::memset(e, 0, sizeof *e);  // every cache time stays zero
    auto found = mountOf(req)->nodes.lookup(parent, name, &e->attr);
    if (found.err != 0) return found.err;
    e->ino = reinterpret_cast<std::uintptr_t>(found.node);
    if (held) *held = std::move(found.fd);
    return 0;
}

void giveToCaller(fuse_req_t req, int fd, struct stat* st) {
    const MountCtx* mc = mountOf(req);
    if (!mc->asRoot) return;
    const fuse_ctx* caller = fuse_req_ctx(req);
    if (caller->uid == mc->ownUid && caller->gid == mc->ownGid) return;  // ours already
    // Failing leaves the new object with the supervisor's owner; the
    // operation itself stands.
    if (::fchownat(fd, "", caller->uid, caller->gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0 &&
        st) {
        st->st_uid = caller->uid;
        st->st_gid = caller->gid;
    }
}

bool callerUnprivileged(fuse_req_t req) {
    return fuse_req_ctx(req)->uid != 0;
}

int dropSetIdBits(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    mode_t drop = st.st_mode & S_ISUID;
    if ((st.st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) drop |= S_ISGID;
    if (drop != 0 && ::chmod(ProcPath(fd).c_str(), st.st_mode & 07777 & ~drop) != 0) return errno;
    return 0;
}

}  // namespace boxwarden::fsaudit
