// What every node of one mount shares, and the request handlers that the
// FUSE library calls. Private to the fsaudit folder.
#pragma once

#define FUSE_USE_VERSION 312
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "fsaudit/kernel_io.h"
#include "fsaudit/mount.h"
#include "fsaudit/nodes.h"

namespace boxwarden::fsaudit {

// The device of the staging folder, and whether closing a descriptor of its
// file system's files does nothing at all there.
dev_t deviceOf(int fd);
bool closeDoesNothing(int fd);

// Whether the caller is an unprivileged user, to whom the safe-form limits apply.
bool callerUnprivileged(fuse_req_t req);

// Drops the set-user-id bit of the file `fd` (any descriptor of it), and
// the set-group-id bit where group execution is allowed, as the system does
// when an unprivileged user writes or truncates a file; the supervisor's own
// writes would keep them. Returns the error number or 0.
int dropSetIdBits(int fd);

struct MountCtx {
    MountCtx(Config c, std::string cleanMount, int rootFd, DescriptorBudget& budget, bool root)
        : cfg(std::move(c)),
          mountPath(std::move(cleanMount)),
          nodes(rootFd, budget),
          asRoot(root),
          ownUid(::geteuid()),
          ownGid(::getegid()),
          stagingDev(deviceOf(rootFd)),
          stagingCloseEmpty(closeDoesNothing(rootFd)) {}

    Config cfg;
    std::string mountPath;  // cleaned: no trailing slash, no empty parts
    NodeTable nodes;
    bool asRoot;   // new files get the caller's owner only when we may give it
    uid_t ownUid;  // what the supervisor's new files get by themselves
    gid_t ownGid;
    dev_t stagingDev;
    bool stagingCloseEmpty;
    int devFd = -1;  // the FUSE device, set before the first request
    // Whether opens still try kernel file I/O: asked for in the INIT reply,
    // and given up for the whole mount as soon as the kernel refuses it.
    std::atomic<bool> tryKernelIo{false};
    // Whether the kernel leaves dropping set-id bits to the mount on writes
    // and truncations by an unprivileged caller (it always leaves it on
    // truncating opens).
    std::atomic<bool> dropsSetId{false};

    bool mustDropSetId(fuse_req_t req) const {
        return dropsSetId.load(std::memory_order_relaxed) && callerUnprivileged(req);
    }

    bool blocked() const { return cfg.Trail->Blocked(); }

    // The backing id under which the kernel does the I/O of the staging
    // file `fd` just opened for `node`, or 0 when its data goes through this
    // process. With kernel I/O granted, every regular file of the mount is
    // opened that way: the kernel refuses to mix both kinds of opens on one
    // inode. A registration fails for one file only for reasons of that
    // inode's file system (stacked too deep, no read or write of its own),
    // which hold for every open of it.
    int backingFor(Node* node, int fd) {
        if (!tryKernelIo.load(std::memory_order_relaxed)) return 0;
        return nodes.shareBacking(node, [&] {
            const int id = registerBacking(devFd, fd);
            if (id > 0) return id;
            if (errno == EPERM) tryKernelIo.store(false, std::memory_order_relaxed);
            return 0;
        });
    }

    // Whether the kernel may close a file opened with `openFlags` on an inode
    // of device `dev` without asking here first. Asking would only close a
    // duplicate of the staging file, which does nothing on such a file
    // system; and no data waits in the kernel for that close: a write-only
    // file is written straight through, a read-only one has none. A file
    // opened for reading and writing may be mapped and written through the
    // map, and its close writes that out, unless the kernel does its I/O:
    // then the map is of the staging file itself.
    bool closesWithoutFlush(dev_t dev, int openFlags, bool kernelIo) const {
        return stagingCloseEmpty && dev == stagingDev &&
               (kernelIo || (openFlags & O_ACCMODE) != O_RDWR);
    }

    // The mount path, the node's path below the root and `child`, joined.
    std::string visiblePath(Node* node, std::string_view child);

    // Records op with the result of error number `err` (0 for success).
    void log(std::string_view op, std::string path, std::string detail, int err);
};

inline MountCtx* mountOf(fuse_req_t req) {
    return static_cast<MountCtx*>(fuse_req_userdata(req));
}

// An open file's handle: the staging file's descriptor, and above it the
// backing id of the kernel's I/O on that file (0 when there is none).
inline std::uint64_t fileHandle(int fd, int backing) {
    return (std::uint64_t{static_cast<std::uint32_t>(backing)} << 32) |
           static_cast<std::uint32_t>(fd);
}
inline int fileFd(const fuse_file_info* fi) {
    return static_cast<int>(fi->fh & 0xffffffffu);
}
inline int backingOf(const fuse_file_info* fi) {
    return static_cast<int>(fi->fh >> 32);
}

inline Node* nodeOf(fuse_req_t req, fuse_ino_t ino) {
    if (ino == FUSE_ROOT_ID) return mountOf(req)->nodes.root();
    return reinterpret_cast<Node*>(static_cast<std::uintptr_t>(ino));
}

// Ends what opening the file `fi` of `node` began: the kernel's I/O on it
// and the staging file's descriptor.
void closeFile(MountCtx* mc, Node* node, const fuse_file_info* fi);

// The kernel applied the caller's umask already; this thread must not apply
// the supervisor's on top of it.
void clearThreadUmask();

// Fills `e` for a node found or made below `parent`; `held`, when given,
// keeps the node's descriptor for the caller.
int lookupEntry(fuse_req_t req, Node* parent, const char* name, fuse_entry_param* e,
                NodeFd* held = nullptr);

// The node's descriptor for one request; ESTALE when the node can no
// longer be found under any of its names.
inline NodeFd openNode(fuse_req_t req, fuse_ino_t ino) {
    return mountOf(req)->nodes.open(nodeOf(req, ino));
}

// Hands a new file, folder, node or link to the calling user and group and
// updates its attributes `st` (when given) to match.
void giveToCaller(fuse_req_t req, int fd, struct stat* st);

// Files opened write-only are written straight to the staging side, past the
// kernel's page cache: a write-only descriptor can be neither read nor
// mapped, so nothing relies on that cache, and the kernel then spares each
// write its question for security.capability. It leaves dropping set-id bits
// on write to the file system instead.
inline bool writesDirectly(int openFlags) {
    return (openFlags & O_ACCMODE) == O_WRONLY;
}

// The request handlers: audited ones check the trail and record their result,
// the others pass straight to the staging folder.
void addAuditedOps(fuse_lowlevel_ops& ops);
void addPassthroughOps(fuse_lowlevel_ops& ops);

}  // namespace boxwarden::fsaudit
