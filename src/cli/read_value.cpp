#include "cli/read_value.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/output.h"

namespace boxwarden::cli {

namespace {

// Signals that would end the process while echo is off. Each one first puts
// the terminal back, so the user's shell never inherits a silent terminal.
constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// State the signal handler reads; set before the handler is installed and
// only read while it is.
int hiddenFd = -1;
struct termios savedTermios;
struct sigaction previousActions[NSIG];

extern "C" void onSignalWhileHidden(int sig, siginfo_t* info, void* uctx) {
    const struct sigaction& previous = previousActions[sig];
    if (previous.sa_flags & SA_SIGINFO) {
        previous.sa_sigaction(sig, info, uctx);
    } else if (previous.sa_handler == SIG_DFL) {
        // The default action ends the process: restore first, then let the
        // signal do what it would have done. It stays blocked until this
        // handler returns, so the process ends right after.
        const int saved = errno;
        ::tcsetattr(hiddenFd, TCSANOW, &savedTermios);
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        errno = saved;
    } else if (previous.sa_handler != SIG_IGN) {
        // A handler of the program (the interrupt watcher) decides; it does
        // not end the process, so reading goes on with echo still off.
        previous.sa_handler(sig);
    }
}

// Echo off on `fd` for its lifetime, restored on every way out: the
// destructor on returns, the signal handler on signals that end the process.
class EchoOff {
  public:
    static Result<EchoOff> on(int fd) {
        struct termios current;
        if (::tcgetattr(fd, &current) != 0) return fail(sysError("read terminal settings", errno));
        hiddenFd = fd;
        savedTermios = current;
        struct sigaction sa {};
        sa.sa_sigaction = onSignalWhileHidden;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        for (int sig : kRestoreSignals) ::sigaction(sig, &sa, &previousActions[sig]);

        struct termios hidden = current;
        hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        hidden.c_lflag |= ICANON | ISIG;
        hidden.c_iflag |= ICRNL;
        if (::tcsetattr(fd, TCSANOW, &hidden) != 0) {
            const int code = errno;
            restoreSignals();
            return fail(sysError("switch terminal echo off", code));
        }
        return EchoOff(fd);
    }

    EchoOff(EchoOff&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    EchoOff& operator=(EchoOff&&) = delete;

    ~EchoOff() {
        if (fd_ < 0) return;
        ::tcsetattr(fd_, TCSANOW, &savedTermios);
        restoreSignals();
    }

  private:
    explicit EchoOff(int fd) : fd_(fd) {}

    static void restoreSignals() {
        for (int sig : kRestoreSignals) ::sigaction(sig, &previousActions[sig], nullptr);
    }

    int fd_;
};

// One line from the terminal, without its line end. End of input before a
// line end gives what was typed so far. Echo goes off before the prompt shows,
// so nothing typed after the prompt can appear on the screen.
Result<std::string> readHiddenLine(int fd, std::string_view prompt) {
    auto echoOff = TRY(EchoOff::on(fd));
    writeStderr(prompt);
    std::string line;
    for (;;) {
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(sysError("read standard input", errno));
        if (n == 0 || c == '\n') break;
        line.push_back(c);
    }
    return line;
}

Result<std::string> readAll(int fd) {
    std::string data;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(sysError("read standard input", errno));
        if (n == 0) return data;
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

Result<std::string> readValue(std::string_view prompt) {
    if (!::isatty(STDIN_FILENO)) return readAll(STDIN_FILENO);
    auto line = readHiddenLine(STDIN_FILENO, prompt);
    // The user's Enter was not echoed; end the prompt's line for them.
    writeStderr("\n");
    return line;
}

}  // namespace boxwarden::cli
