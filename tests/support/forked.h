// Runs a piece of a test in a forked copy of the test process: a call that
// would block forever, run out of memory or crash fails that one check
// instead of stopping the whole test program.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <string>

namespace boxwarden::testing {

// What `call` returned, "threw ..." with the exception's text, or "ended by
// signal N" when the child was ended by a signal, SIGALRM after `seconds`
// included.
inline std::string inChild(const std::function<std::string()>& call, unsigned seconds = 5) {
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid < 0) return "no fork";
    if (pid == 0) {
        ::close(fds[0]);
        ::alarm(seconds);
        std::string said;
        try {
            said = call();
        } catch (const std::exception& e) {
            said = std::string("threw ") + e.what();
        }
        for (std::size_t done = 0; done < said.size();) {
            const ssize_t n = ::write(fds[1], said.data() + done, said.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : said;
}

}  // namespace boxwarden::testing
