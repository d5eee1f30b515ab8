// The password prompt of `login set` on a real pseudo-terminal: echo is off
// while the user types, an interrupt does not end the input or show it, and
// the terminal's echo is back afterwards however the process ends.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cli_defs/harness.h"

namespace boxwarden::testing {
namespace {

using namespace std::chrono_literals;

class HiddenInput : public Sandboxed {
  protected:
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (master >= 0) ::close(master);
        Sandboxed::TearDown();
    }

    // Starts `boxwarden args...` with the pseudo-terminal as its terminal.
    void startOnTerminal(const std::vector<std::string>& args) {
        Invocation call(args, environment());
        pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::execve(BOXWARDEN_BIN, call.cargv.data(), call.cenv.data());
            ::_exit(127);
        }
    }

    // Reads the terminal's output until it contains `want` or the process
    // closes the terminal; true when `want` was seen.
    bool readUntil(const std::string& want) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (screen.find(want) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buffer[512];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) return false;  // EIO: the other side is closed
            screen.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    bool echoOn() {
        termios t{};
        EXPECT_EQ(::tcgetattr(master, &t), 0);
        return (t.c_lflag & ECHO) != 0;
    }

    void type(const std::string& keys) {
        ASSERT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Waits for the process; returns its wait status.
    int wait() {
        readUntil("\x01never");  // drain the output until the terminal closes
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        pid = -1;
        return status;
    }

    pid_t pid = -1;
    int master = -1;
    std::string screen;
};

TEST_F(HiddenInput, EchoIsOffWhileTypingAndBackAfterwards) {
    struct Case {
        const char* name;
        bool interruptFirst;  // a Ctrl-C before typing is absorbed
    };
    for (const Case c : {Case{"typed", false}, Case{"after an interrupt", true}}) {
        SCOPED_TRACE(c.name);
        screen.clear();
        startOnTerminal({"login", "set", "FileSrv", "alice"});
        ASSERT_TRUE(readUntil("Password of alice on FileSrv (input hidden): ")) << screen;
        EXPECT_FALSE(echoOn());
        if (c.interruptFirst) {
            type("\x03");
            std::this_thread::sleep_for(300ms);  // let the interrupt land first
            EXPECT_FALSE(echoOn());
        }
        type("hunter2 secret\n");
        const int status = wait();
        ASSERT_TRUE(WIFEXITED(status)) << screen;
        EXPECT_EQ(WEXITSTATUS(status), 0) << screen;
        EXPECT_TRUE(echoOn());
        EXPECT_EQ(screen.find("hunter2"), std::string::npos) << screen;
        EXPECT_NE(screen.find("input hidden): \r\nlogin for FileSrv stored (user alice)\r\n"),
                  std::string::npos)
            << screen;
        ::close(master);
        master = -1;
    }
    EXPECT_EQ(run({"login", "list"}).out, "filesrv                          alice\n");
}

TEST_F(HiddenInput, SignalThatEndsTheProcessRestoresEcho) {
    for (int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        screen.clear();
        startOnTerminal({"login", "set", "FileSrv", "alice"});
        ASSERT_TRUE(readUntil("(input hidden): ")) << screen;
        type("half typ");
        EXPECT_FALSE(echoOn());
        ASSERT_EQ(::kill(pid, sig), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        pid = -1;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_TRUE(echoOn());
        ::close(master);
        master = -1;
    }
    EXPECT_EQ(run({"login", "list"}).out, "");
}

}  // namespace
}  // namespace boxwarden::testing
