// An attached `run` on a real pseudo-terminal: the agent's terminal is the
// user's until the agent ends, then the sandbox is stopped, and the agent's
// own exit status is not the command's.
#include <fmt/format.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lifecycle/harness.h"

namespace boxwarden::testing {
namespace {

class AttachedTest : public SandboxTest {};

TEST_F(AttachedTest, AgentExitingThreeStopsTheSandboxAndSucceeds) {
    const std::string file = writeDefinition({.script = "echo agent-says-hi\nexit 3"});
    std::vector<std::string> argv = {BOXWARDEN_BIN, "run", "-f", file};
    std::vector<std::string> env = environment();
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    for (auto& e : env) cenv.push_back(e.data());
    cargv.push_back(nullptr);
    cenv.push_back(nullptr);

    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execve(BOXWARDEN_BIN, cargv.data(), cenv.data());
        ::_exit(127);
    }
    // Everything the terminal shows, until the program is gone.
    std::string screen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 1000) > 0) {
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;  // EIO: the last holder of the terminal is gone
            screen.append(buf, static_cast<std::size_t>(n));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);

    ASSERT_TRUE(WIFEXITED(status)) << screen;
    EXPECT_EQ(WEXITSTATUS(status), 0) << screen;
    // The terminal turns line feeds into CR LF.
    const std::string stopped = fmt::format(
        "\r\nagent exited; tearing down sandbox \"{0}\"\r\nsandbox \"{0}\" stopped\r\n", name);
    const std::vector<std::string> inOrder = {
        fmt::format("sandbox \"{}\" is up (run ", name),
        "attaching to agent (its exit tears the sandbox down)...\r\n\r\n",
        "agent-says-hi\r\n",
        stopped,
    };
    std::size_t at = 0;
    for (const std::string& part : inOrder) {
        const auto found = screen.find(part, at);
        ASSERT_NE(found, std::string::npos) << "missing " << part << " in:\n" << screen;
        at = found + part.size();
    }
    EXPECT_TRUE(screen.ends_with(stopped)) << screen;

    const auto ag = inspect("container", agent());
    ASSERT_FALSE(ag.is_null());
    EXPECT_EQ(ag["State"]["ExitCode"], 3);
    EXPECT_TRUE(inspect("container", proxy()).is_null());
    EXPECT_TRUE(inspect("network", network()).is_null());
}

}  // namespace
}  // namespace boxwarden::testing
