// What every node of one mount shares, and the request handlers that the
// FUSE library calls. Private to the fsaudit folder.
#pragma once

#define FUSE_USE_VERSION 312
#include <fcntl.h>
#include <fuse_lowlevel.h>

#include <string>
#include <string_view>

#include "fsaudit/mount.h"
#include "fsaudit/nodes.h"

namespace boxwarden::fsaudit {

struct MountCtx {
    MountCtx(Config c, std::string cleanMount, int rootFd, DescriptorBudget& budget, bool root)
        : cfg(std::move(c)),
          mountPath(std::move(cleanMount)),
          nodes(rootFd, budget),
          asRoot(root) {}

    Config cfg;
    std::string mountPath;  // cleaned: no trailing slash, no empty parts
    NodeTable nodes;
    bool asRoot;  // new files get the caller's owner only when we may give it

    bool blocked() const { return cfg.Trail->Blocked(); }

    // The mount path, the node's path below the root and `child`, joined.
    std::string visiblePath(Node* node, std::string_view child);

    // Records op with the result of error number `err` (0 for success).
    void log(std::string_view op, std::string path, std::string detail, int err);
};

inline MountCtx* mountOf(fuse_req_t req) {
    return static_cast<MountCtx*>(fuse_req_userdata(req));
}

inline Node* nodeOf(fuse_req_t req, fuse_ino_t ino) {
    if (ino == FUSE_ROOT_ID) return mountOf(req)->nodes.root();
    return reinterpret_cast<Node*>(static_cast<std::uintptr_t>(ino));
}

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

// Whether the caller is an unprivileged user, to whom the safe-form limits apply.
bool callerUnprivileged(fuse_req_t req);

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
