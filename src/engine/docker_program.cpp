#include "engine/docker_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/search_path.h"
#include "engine/shares.h"
#include "engine/spawn_attributes.h"

extern char** environ;

namespace boxwarden::engine {

const Error ErrExitStatus = Error::sentinel("the program failed");

namespace {

// Collected output past this is cut from the front: only its end is shown.
constexpr std::size_t kOutputKeep = 1 << 20;

// The program, killed when the context ends. The kill and the reaping are
// ordered by a lock, so a process ID is never signalled after it was reaped
// (when it may already name another process).
class Child {
  public:
    Child(const Context& ctx, pid_t pid) : pid_(pid) {
        registration_ = ctx.onDone([this] {
            std::lock_guard lock(mu_);
            if (!reaped_) ::kill(pid_, SIGKILL);
        });
    }

    // Waits for the end; the wait status.
    int wait() {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
               errno == EINTR) {
        }
        {
            std::lock_guard lock(mu_);
            reaped_ = true;
        }
        registration_.release();
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }

  private:
    pid_t pid_;
    std::mutex mu_;
    bool reaped_ = false;
    Context::Registration registration_;
};

// Go's words for a program's end, which users of docker know.
Result<void> exitResult(const Context& ctx, int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (auto err = ctx.err()) return fail(*err);
    if (WIFSIGNALED(status)) {
        // "signal: killed", "signal: terminated": the C library's name in lower case.
        std::string text = ::strsignal(WTERMSIG(status));
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return fail(Error::wrap("signal: " + text, {ErrExitStatus}));
    }
    return fail(Error::wrap("exit status " + std::to_string(WEXITSTATUS(status)), {ErrExitStatus}));
}

// Appends what the pipe gives until its end, keeping the last kOutputKeep bytes.
void collect(int fd, std::string& output) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        output.append(buf, static_cast<std::size_t>(n));
        if (output.size() > 2 * kOutputKeep) output.erase(0, output.size() - kOutputKeep);
    }
}

// Copies the pipe to `out` until its end, each line with its passwords
// masked. A password option never spans lines, so whole lines suffice. A
// failed write is let go: a closed terminal leaves nobody to tell.
void maskLines(int fd, int out) {
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        const auto end = pending.rfind('\n');
        if (end == std::string::npos) continue;
        (void)writeAll(out, maskPasswords(std::string_view(pending).substr(0, end + 1)));
        pending.erase(0, end + 1);
    }
    (void)writeAll(out, maskPasswords(pending));
}

}  // namespace

std::optional<std::string> findDockerProgram() {
    return lookPath("docker");
}

Result<void> runDocker(const Context& ctx, const std::vector<std::string>& args,
                       ProgramStreams streams, std::string* output) {
    if (auto err = ctx.err()) return fail(*err);
    const std::optional<std::string> program = findDockerProgram();
    if (!program) return fail("exec: \"docker\": executable file not found in $PATH");

    std::vector<char*> argv;
    std::string name = "docker";
    argv.push_back(name.data());
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const SpawnAttributes attr;

    FileDescriptor readEnd, writeEnd;
    const bool inheritInput =
        streams == ProgramStreams::inherit || streams == ProgramStreams::inheritMaskingErrors;
    if (!inheritInput) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (streams == ProgramStreams::collectOutput ||
        streams == ProgramStreams::inheritMaskingErrors) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return fail(sysError("pipe", errno));
        }
        readEnd.reset(fds[0]);
        writeEnd.reset(fds[1]);
        if (streams == ProgramStreams::collectOutput) {
            posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
        }
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
    }
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, program->c_str(), &actions, attr.get(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return fail(sysError("fork/exec " + *program, spawned));

    Child child(ctx, pid);
    if (streams == ProgramStreams::inheritMaskingErrors) {
        writeEnd.reset();
        std::thread masking(maskLines, readEnd.get(), STDERR_FILENO);
        const int status = child.wait();
        masking.join();
        return exitResult(ctx, status);
    }
    if (streams == ProgramStreams::collectOutput) {
        writeEnd.reset();
        std::string collected;
        collect(readEnd.get(), collected);
        if (collected.size() > kOutputKeep) collected.erase(0, collected.size() - kOutputKeep);
        if (output != nullptr) *output = std::move(collected);
    }
    return exitResult(ctx, child.wait());
}

Result<void> attachAgent(const Context& ctx, const std::string& container) {
    termios saved{};
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    auto result = runDocker(ctx, {"start", "-ai", container}, ProgramStreams::inheritMaskingErrors);
    if (terminal) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return result;
}

}  // namespace boxwarden::engine
