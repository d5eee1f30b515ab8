/*
 * Starts the agent as a child process and reaps it later. startAgent resolves the program through
 * PATH and forks. The child drops to the command's user and group, changes directory and execs. A
 * close-on-exec pipe carries a ChildFailure back if any of those steps fails, so the parent can
 * tell a running agent from a failed start.
 */
#include "fsaudit/agent_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/text.h"

extern char** environ;

namespace boxwarden::fsaudit {

namespace {

bool isExecutable(const std::string& path) {
    struct stat st;
    // Needs a regular file with any execute bit, so a directory with the program's name is
    // skipped.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

Result<std::string> lookPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        // An empty leading component stands for the current folder: with PATH ":/bin" the
        // candidates are ./name, then /bin/name.
        const std::string_view dir = colon == 0 ? std::string_view(".") : dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        std::string candidate = fmt::format("{}/{}", dir, name);
        if (isExecutable(candidate)) return candidate;
    }
    return fail("exec: {}: executable file not found in $PATH", quote(name));
}

// What the child reports through the pipe when it cannot become the agent.
struct ChildFailure {
    int stage;  // 0: credentials or exec, 1: working directory
    int err;
};

[[noreturn]] void becomeAgent(const AgentCommand& cmd, const std::string& program,
                              char* const* argv, int report) {
    // Raw system calls: after fork only this thread exists, and the library
    // wrappers would try to reach the parent's other threads.
    ChildFailure failure{0, 0};
    // Groups are set before the user: once the uid is unprivileged, setgroups and setgid would be
    // refused.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, cmd.gid) != 0 ||
        ::syscall(SYS_setuid, cmd.uid) != 0) {
        failure.err = errno;
    } else if (::chdir(cmd.workdir.c_str()) != 0) {
        failure = {1, errno};
    } else {
        if (cmd.files) ::setrlimit(RLIMIT_NOFILE, &*cmd.files);
        // Nothing of the supervisor (the FUSE device above all) reaches the agent.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(program.c_str(), argv, environ);
        failure.err = errno;
    }
    // Reached only on failure: a successful execve closes the close-on-exec write end instead.
    [[maybe_unused]] auto n = ::write(report, &failure, sizeof failure);
    ::_exit(127);
}

}  // namespace

Result<pid_t> startAgent(const AgentCommand& cmd) {
    if (cmd.argv.empty()) return fail("no agent command");
    const std::string program = TRY(lookPath(cmd.argv[0]));
    std::vector<char*> argv;
    for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sysError("pipe", errno));
    FileDescriptor readEnd(fds[0]), writeEnd(fds[1]);
    const pid_t pid = ::fork();
    if (pid < 0) return fail(sysError("fork/exec " + program, errno));
    if (pid == 0) becomeAgent(cmd, program, argv.data(), writeEnd.get());
    // The parent's copy of the write end must close, or the read below would never see end of file
    // after the child's exec.
    writeEnd.reset();

    ChildFailure failure{};
    ssize_t n;
    do {
        n = ::read(readEnd.get(), &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    // Zero bytes mean the exec went through; a whole ChildFailure means the child gave up.
    if (n != static_cast<ssize_t>(sizeof failure)) return pid;  // the pipe closed on exec
    (void)waitAgent(pid);
    if (failure.stage == 1) return fail(sysError("chdir " + cmd.workdir, failure.err));
    return fail(sysError("fork/exec " + program, failure.err));
}

Result<int> waitAgent(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(sysError("wait", errno));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Any status other than a normal exit gives -1.
    return -1;
}

}  // namespace boxwarden::fsaudit
