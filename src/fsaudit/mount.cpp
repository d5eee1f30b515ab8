#include "fsaudit/mount.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "base/limits.h"
#include "base/path.h"
#include "base/signals.h"
#include "fsaudit/mount_ctx.h"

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

// The serving loop waits on a semaphore that a signal interrupts; this one
// exists only to wake it after the session was told to end.
constexpr int kWakeSignal = SIGUSR1;

// Every inode the kernel knows holds one descriptor, and a source tree has
// tens of thousands: as high as the system allows, else the hard limit.
void installOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        raiseOpenFileLimit(RaiseTo::SystemMaximum);
        fuse_set_log_func(keepLog);
        wakeOnSignal(kWakeSignal);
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
    FuseServer(std::unique_ptr<MountCtx> mc, fuse_session* se) : mc_(std::move(mc)), se_(se) {
        // The library's multi-threaded loop with its own defaults: workers are
        // added as requests wait and kept once made.
        fuse_loop_config* config = fuse_loop_cfg_create();
        std::promise<void> started;
        auto ready = started.get_future();
        thread_ = std::thread([this, config, started = std::move(started)]() mutable {
            loopThread_ = ::pthread_self();
            started.set_value();
            fuse_session_loop_mt(se_, config);
            fuse_loop_cfg_destroy(config);
            done_.store(true);
        });
        ready.wait();
    }

    ~FuseServer() override { unmount(); }

    void unmount() override {
        if (!se_) return;
        fuse_session_exit(se_);
        // The loop notices the end only when woken; requests still in flight
        // finish first, so this waits for them but never for new ones.
        const bool stopped = waitStopped(std::chrono::seconds(5));
        fuse_session_unmount(se_);
        if (stopped || waitStopped(std::chrono::seconds(5))) {
            thread_.join();
            fuse_session_destroy(se_);
        } else {
            // A handler is stuck in the staging folder; the process ends
            // soon, so the session is left to it rather than waited for.
            thread_.detach();
            (void)mc_.release();
        }
        se_ = nullptr;
    }

  private:
    bool waitStopped(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done_.load()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            ::pthread_kill(loopThread_, kWakeSignal);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    std::unique_ptr<MountCtx> mc_;
    fuse_session* se_;
    std::thread thread_;
    pthread_t loopThread_{};
    std::atomic<bool> done_{false};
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
    auto mc =
        std::make_unique<MountCtx>(std::move(cfg), cleanPath(mountPath), rootFd, ::geteuid() == 0);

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
    return std::unique_ptr<Server>(std::make_unique<FuseServer>(std::move(mc), se));
}

}  // namespace boxwarden::fsaudit
