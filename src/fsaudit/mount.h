// The audited mount: a pass-through FUSE file system that shows a staging
// folder at another path and records the operations that change or open files
// through a shared Trail.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "fsaudit/trail.h"

namespace boxwarden::fsaudit {

struct Config {
    std::shared_ptr<fsaudit::Trail> Trail;
    std::string Staging;  // the folder whose contents are shown
    std::string Mount;    // where the agent sees them
    std::string LogMode;  // "full" or "metadata"
    // Let the kernel read and write the staging files itself where it can,
    // so file data never passes through this process; off, every read and
    // write is a request served here.
    bool KernelIo = true;
};

// A mounted file system and the threads that serve it.
class Server {
  public:
    virtual ~Server() = default;
    // Stops serving and detaches the mount; safe to call more than once.
    virtual void unmount() = 0;
};

// Mounts cfg.Staging at cfg.Mount and serves it until unmount(). The first
// mount raises the process's limit of open files as far as it may; the nodes
// of all mounts then keep descriptors for at most a quarter of that limit,
// whatever the size of the trees below them.
Result<std::unique_ptr<Server>> Mount(Config cfg);

// The op recorded for opening an existing file with `flags`.
std::string openOp(int flags);

}  // namespace boxwarden::fsaudit
