#include "fsaudit/mount.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/limits.h"
#include "base/path.h"
#include "fsaudit/mount_ctx.h"
#include "fsaudit/request_loop.h"

namespace boxwarden::fsaudit {

namespace {

// The library reports its failures through a log function. While a mount is
// being set up, the messages of that thread are kept to become the error;
// otherwise nothing is printed below the command.
thread_local std::string* capturedLog = nullptr;

void keepLog(fuse_log_level, const char* format, va_list ap) {
    if (!capturedLog) return;
    char buf[512];
    std::vsnprintf(buf, sizeof buf, format, ap);
    std::string line = buf;
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) *capturedLog = std::move(line);
}

// Each cached node descriptor pins an inode of the staging side in kernel
// memory; beyond this many, reopening a cold node costs less than keeping it.
constexpr std::size_t kMostNodeDescriptors = 16384;
constexpr std::size_t kFewestNodeDescriptors = 16;

// Node descriptors may take a quarter of the open-file limit: every file that
// the agent holds open through a mount holds one more here.
std::size_t nodeDescriptorLimit() {
    const auto files = openFileLimit();
    if (!files) return 256;
    const rlim_t quarter =
        files->rlim_cur == RLIM_INFINITY ? kMostNodeDescriptors : files->rlim_cur / 4;
    return std::clamp<std::size_t>(quarter, kFewestNodeDescriptors, kMostNodeDescriptors);
}

DescriptorBudget& processBudget() {
    static DescriptorBudget budget(nodeDescriptorLimit());
    return budget;
}

void installOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Every file the agent holds open through a mount holds one descriptor
        // here, besides the nodes' share.
        raiseOpenFileLimit(RaiseTo::SystemMaximum);
        processBudget();
        fuse_set_log_func(keepLog);
    });
}

const fuse_lowlevel_ops& operations() {
    static const fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o{};
        addPassthroughOps(o);
        addAuditedOps(o);
        return o;
    }();
    return ops;
}

class FuseServer final : public Server {
  public:
    FuseServer(std::unique_ptr<MountCtx> mc, fuse_session* se, std::unique_ptr<RequestLoop> loop)
        : mc_(std::move(mc)), se_(se), loop_(std::move(loop)) {
        thread_ = std::thread([this] {
            loop_->run();
            done_.store(true);
        });
        forgetter_ = std::thread([this] { askKernelToForget(); });
    }

    ~FuseServer() override { unmount(); }

    void unmount() override {
        if (!se_) return;
        mc_->nodes.stopSurplus();
        loop_->stop();
        // No request is read from here on; those being handled finish first,
        // so this waits for them but never for new ones.
        const bool stopped = waitStopped(std::chrono::seconds(5));
        fuse_session_unmount(se_);
        if ((stopped || waitStopped(std::chrono::seconds(5))) && waitForgetterStopped()) {
            thread_.join();
            forgetter_.join();
            fuse_session_destroy(se_);
        } else {
            // A handler is stuck in the staging folder, or the kernel holds a
            // notification up; the process ends soon, so the session is left
            // to it rather than waited for.
            thread_.detach();
            forgetter_.detach();
            (void)mc_.release();
            (void)loop_.release();
        }
        se_ = nullptr;
    }

  private:
    // When the kernel holds more nodes than the budget wants, it is asked to
    // forget the least recently used names; it keeps those still in use (a
    // working directory, an open file) and forgets the rest together with
    // the nodes below them. Requests never wait for this thread: the kernel
    // may hold a folder's lock while it waits for their replies.
    void askKernelToForget() {
        NodeTable& nodes = mc_->nodes;
        for (std::vector<Link> names; !(names = nodes.surplus()).empty();) {
            for (const Link& l : names) {
                const fuse_ino_t parent = l.parent == nodes.root()
                                              ? FUSE_ROOT_ID
                                              : reinterpret_cast<std::uintptr_t>(l.parent);
                fuse_lowlevel_notify_inval_entry(se_, parent, l.name.data(), l.name.size());
            }
        }
        forgetterDone_.store(true);
    }

    bool waitForgetterStopped() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!forgetterDone_.load()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    bool waitStopped(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done_.load()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::unique_ptr<MountCtx> mc_;
    fuse_session* se_;
    std::unique_ptr<RequestLoop> loop_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::thread forgetter_;
    std::atomic<bool> forgetterDone_{false};
};

}  // namespace

Result<std::unique_ptr<Server>> Mount(Config cfg) {
    installOnce();
    const std::string staging = cfg.Staging;
    const std::string mountPath = cfg.Mount;
    auto failed = [&](const Error& cause) {
        return fail("fuse mount {} -> {}: {}", staging, mountPath, cause);
    };

    const int rootFd = ::open(staging.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return failed(sysError("open " + staging, errno));
    auto mc = std::make_unique<MountCtx>(std::move(cfg), cleanPath(mountPath), rootFd,
                                         processBudget(), ::geteuid() == 0);

    // No entry, attribute or negative cache times are set anywhere, and no
    // default_permissions: the kernel asks and checks nothing itself.
    const char* argv[] = {"boxwarden", "-o",
                          "allow_other,fsname=boxwarden-audit,subtype=boxwarden"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));

    std::string libraryError;
    capturedLog = &libraryError;
    fuse_session* se = fuse_session_new(&args, &operations(), sizeof(fuse_lowlevel_ops), mc.get());
    // The library mounts with the mount system call and falls back to its
    // setuid helper only when that is refused.
    if (se && fuse_session_mount(se, mountPath.c_str()) != 0) {
        fuse_session_destroy(se);
        se = nullptr;
    }
    capturedLog = nullptr;
    fuse_opt_free_args(&args);
    if (!se) return failed(Error(libraryError.empty() ? "mount failed" : libraryError));
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        const int err = errno;
        fuse_session_unmount(se);
        fuse_session_destroy(se);
        return failed(sysError("eventfd", err));
    }
    mc->devFd = fuse_session_fd(se);
    auto loop = std::make_unique<RequestLoop>(se, wakeFd);
    return std::unique_ptr<Server>(
        std::make_unique<FuseServer>(std::move(mc), se, std::move(loop)));
}

}  // namespace boxwarden::fsaudit
