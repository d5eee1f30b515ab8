/*
 * Keeps one queue per signal number: catchSignal makes its pipe and installs onSignal, onSignal
 * writes a byte when no arrival is pending, and the detached thread from serveSignal reads the
 * bytes and runs the action. serveSignal needs catchSignal to have run first for the same signal,
 * since the thread reads the pipe made there.
 */
#include "base/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace boxwarden {

namespace {

struct Queue {
    int pipe[2] = {-1, -1};
    std::atomic<bool> pending{false};
};

Queue queues[NSIG];

extern "C" void onSignal(int signo) {
    Queue& q = queues[signo];
    // Only the first arrival since the last read writes a byte; errno is saved because the write
    // could otherwise change it under the interrupted code.
    if (q.pending.exchange(true)) return;
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(q.pipe[1], &byte, 1);
    errno = saved;
}

void setAction(int signo, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(signo, &sa, nullptr);
}

}  // namespace

Result<void> catchSignal(int signo) {
    Queue& q = queues[signo];
    if (q.pipe[0] < 0) {
        // The write end never blocks, so the handler never does.
        if (::pipe2(q.pipe, O_CLOEXEC) != 0) return fail(sysError("pipe", errno));
        ::fcntl(q.pipe[1], F_SETFL, O_NONBLOCK);
    }
    setAction(signo, onSignal);
    return {};
}

void serveSignal(int signo, std::function<void()> action) {
    Queue& q = queues[signo];
    std::thread([&q, action = std::move(action)] {
        char byte;
        for (;;) {
            const ssize_t n = ::read(q.pipe[0], &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            // pending is cleared before action runs, so a signal that arrives during action writes
            // a fresh byte and is not lost.
            q.pending.store(false);
            action();
        }
    }).detach();
}

void ignoreSignal(int signo) {
    setAction(signo, SIG_IGN);
}

void defaultSignal(int signo) {
    setAction(signo, SIG_DFL);
}

}  // namespace boxwarden
