#include "engine/collection.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "audit/collector_files.h"
#include "base/files.h"
#include "engine/engine.h"
#include "engine/host_paths.h"
#include "engine/multiplexed.h"
#include "engine/spawn_attributes.h"

extern char** environ;

namespace boxwarden::engine {

const Error ErrNoAuditStore = Error::sentinel("engine: no audit store configured");

namespace {

using namespace std::chrono_literals;

// Room in the pipe between the copying thread and the collector: Docker's
// stream is read on while a group of events is being stored.
constexpr int kPipeSize = 1 << 20;
constexpr std::size_t kCopyBuffer = 64 * 1024;

// A collector log that has grown past this is emptied when the next
// collector of its sandbox starts.
constexpr off_t kMaxCollectorLog = 1 << 20;

// How long the log's end may leave the proxy container's fate unknown (the
// daemon itself restarting) before following it is given up.
constexpr auto kDaemonPatience = 60s;
// How often a container that Docker is restarting is looked at.
constexpr auto kRestartPoll = 200ms;

std::string folderOf(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

// Two results as one: no error when both succeeded, else their errors
// joined, `first`'s before `second`'s.
Result<void> joined(const Result<void>& first, const Result<void>& second) {
    std::vector<Error> errors;
    if (!first) errors.push_back(first.error());
    if (!second) errors.push_back(second.error());
    if (auto err = join(std::move(errors))) return fail(*err);
    return {};
}

// The failure of the copying thread, handed to the reading side.
class CopyOutcome {
  public:
    void set(Error err) {
        std::lock_guard lock(mu_);
        err_ = std::move(err);
    }
    std::optional<Error> get() const {
        std::lock_guard lock(mu_);
        return err_;
    }

  private:
    mutable std::mutex mu_;
    std::optional<Error> err_;
};

// The reading end of the pipe: the copied standard output, ending with the
// end of the log or with the copying thread's failure.
class CopiedLog final : public audit::FdReader {
  public:
    CopiedLog(int fd, const CopyOutcome& outcome)
        : FdReader(fd, "the proxy's log"), outcome_(outcome) {}

    Result<std::size_t> read(std::span<char> buf) override {
        const std::size_t n = TRY(FdReader::read(buf));
        if (n == 0) {
            if (auto err = outcome_.get()) return fail(*err);
        }
        return n;
    }

  private:
    const CopyOutcome& outcome_;
};

// Copies the standard output of the multiplexed `log` into `out` until the
// log ends (no error) or fails. A closed reading end ends it quietly: the
// reader has what it wanted.
Result<void> copyFrames(Stream& log, int out) {
    // A write to a pipe without reader must fail, not end the process.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    MultiplexedReader frames(log);
    std::vector<char> buf(kCopyBuffer);
    for (;;) {
        const std::size_t n = TRY(frames.read(buf));
        if (n == 0) return {};
        if (const int err = writeAll(out, std::string_view(buf.data(), n)); err != 0) {
            if (err == EPIPE) return {};
            return fail(sysError("write", err));
        }
    }
}

// Waits while Docker restarts the container after its process ended: true
// once it runs again, false when it was stopped or is gone. While the daemon
// does not answer (it may be restarting itself), it is asked again for a while.
Result<bool> runsAgain(dockerAPI& docker, const Context& ctx, const std::string& container) {
    auto delay = 100ms;
    const auto giveUp = std::chrono::steady_clock::now() + kDaemonPatience;
    for (;;) {
        auto info = docker.ContainerInspect(ctx, container);
        if (info) {
            if (!info->state) return false;
            if (info->state->running) return true;
            if (info->state->status != "restarting") return false;
        } else if (is(info.error(), ErrNotFound)) {
            return false;
        } else if (ctx.done() || std::chrono::steady_clock::now() >= giveUp) {
            return fail("inspect the proxy container: {}", info.error());
        }
        const auto wait =
            info ? std::chrono::duration_cast<std::chrono::milliseconds>(kRestartPoll) : delay;
        if (ctx.waitFor(wait)) return fail(*ctx.err());
        if (!info) delay = std::min<std::chrono::milliseconds>(delay * 2, 5s);
    }
}

// The live side of the proxy's log: followed until the container stops or
// goes. When Docker restarts the container, its log ends and is attached to
// again, from its beginning: events already stored are dropped by the store
// as the duplicates they are.
Result<void> followProxyLog(dockerAPI& docker, const Context& ctx, const std::string& container,
                            audit::Collector& collector) {
    for (bool again = false;; again = true) {
        auto log = docker.ContainerLogs(ctx, container,
                                        LogsOptions{.standardOutput = true, .follow = true});
        if (!log) {
            // Removed between the end of its log and this attach.
            if (again && is(log.error(), ErrNotFound)) return {};
            return fail("attach to the proxy's log: {}", log.error());
        }
        auto result = consumeContainerLog(ctx, **log, collector);
        if (!result || ctx.done()) return result;
        if (!TRY(runsAgain(docker, ctx, container))) return {};
    }
}

}  // namespace

Result<void> consumeContainerLog(const Context& ctx, Stream& log, audit::Collector& collector) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        const int err = errno;
        log.close();
        return fail(sysError("pipe", err));
    }
    FileDescriptor readEnd(fds[0]);
    FileDescriptor writeEnd(fds[1]);
    (void)::fcntl(writeEnd.get(), F_SETPIPE_SZ, kPipeSize);  // a smaller pipe works too

    CopyOutcome outcome;
    std::thread copier([&log, &outcome, out = std::move(writeEnd)]() mutable {
        if (auto copied = copyFrames(log, out.get()); !copied) outcome.set(copied.error());
        out.reset();  // the reader sees the end, then the failure if any
    });
    CopiedLog reader(readEnd.get(), outcome);
    auto result = collector.Consume(ctx, reader, audit::Numbering::ByLifetime);
    // A copier still writing fails on the closed pipe; one still waiting for
    // Docker is woken by the closed stream.
    readEnd.reset();
    log.close();
    copier.join();
    return result;
}

Result<void> Engine::Collect(const Context& ctx, const std::string& name,
                             audit::Collector& collector) {
    auto [files, cancelFiles] = withCancel(ctx);
    auto [stop, fireStop] = withCancel(Context::background());
    auto followed = std::async(std::launch::async, [&collector, files = files, stop = stop,
                                                    path = audit::eventFilePath(dataDir, name)] {
        return collector.Follow(files, path, stop);
    });
    Result<void> network = followProxyLog(*docker_, ctx, proxyName(name), collector);
    fireStop();
    Result<void> fileResult = followed.get();
    cancelFiles();
    return joined(network, fileResult);
}

Result<void> Engine::Drain(const Context& ctx, const std::string& name) {
    if (Audit == nullptr) return fail(ErrNoAuditStore);
    auto collector = audit::NewCollector(*Audit);
    Result<void> network = [&]() -> Result<void> {
        auto log = docker_->ContainerLogs(ctx, proxyName(name),
                                          LogsOptions{.standardOutput = true, .follow = false});
        if (!log) {
            if (is(log.error(), ErrNotFound)) return {};  // no container, no log
            return fail("read the proxy's log: {}", log.error());
        }
        return consumeContainerLog(ctx, **log, collector);
    }();
    Result<void> files = collector.Drain(ctx, audit::eventFilePath(dataDir, name));
    return joined(network, files);
}

Result<std::string> Engine::resetEventFile(const std::string& name) {
    std::string path = audit::eventFilePath(dataDir, name);
    TRY(makeDirs(folderOf(path), 0700));
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return fail(sysError("open " + path, errno));
    return path;
}

Result<void> spawnCollector(const std::string& name, const std::string& executable) {
    std::string exe = executable;
    if (exe.empty()) {
        auto own = executablePath();
        if (!own) return fail("spawn collector: the program's own executable cannot be found");
        exe = std::move(*own);
    }
    const std::string logPath = audit::CollectorLogPath(DataDir(), name);
    if (auto made = makeDirs(folderOf(logPath), 0700); !made) {
        return fail("spawn collector: {}", made.error());
    }
    FileDescriptor log(::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    struct stat st {};
    if (!log || ::fstat(log.get(), &st) != 0) {
        return fail("spawn collector: {}", sysError("open " + logPath, errno));
    }
    if (st.st_size > kMaxCollectorLog && ::ftruncate(log.get(), 0) != 0) {
        return fail("spawn collector: {}", sysError("empty " + logPath, errno));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, log.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, log.get(), 2);
    // Its own session: the terminal's interrupt and hang-up do not reach it.
    const SpawnAttributes attr(POSIX_SPAWN_SETSID);
    std::vector<std::string> args = {exe, "_collect", "--sandbox", name};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, attr.get(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail("spawn collector: {}", sysError("fork/exec " + exe, rc));
    // Not waited for: it lives on its own, and ends when the proxy's log does.
    return {};
}

}  // namespace boxwarden::engine
