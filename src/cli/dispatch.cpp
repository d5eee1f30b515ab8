#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/definition_cmds.h"
#include "cli/fsagent_cmd.h"
#include "cli/login_cmd.h"
#include "cli/logs_cmd.h"
#include "cli/proxy_cmd.h"
#include "cli/secret_cmd.h"

namespace boxwarden::cli {

namespace {

constexpr std::string_view kUsage =
    "boxwarden {} \u2014 Quillmore Boxwarden Agents\n"
    "\n"
    "Usage:\n"
    "  boxwarden run -f <sandbox.yaml> [-d]   store the definition and start the\n"
    "                                         sandbox (attached to the agent's\n"
    "                                         terminal unless -d)\n"
    "  boxwarden stop <name> | -f <yaml>      stop a sandbox (its agent container\n"
    "                                         is kept)\n"
    "  boxwarden logs [<sandbox>] [-f] [-n N] [--type net|fs] [--verdict allow|deny] [--path substr]\n"
    "                                         show the audit log (-f follows it)\n"
    "  boxwarden apply -f <sandbox.yaml>      create/update the sandbox in the store\n"
    "  boxwarden plan -f <sandbox.yaml>       show what apply would change (diff)\n"
    "  boxwarden export <name>                print the stored canonical YAML\n"
    "  boxwarden secret set <name> <VAR>      store a secret value (read from stdin)\n"
    "  boxwarden secret unset <name> <VAR>    remove a stored secret\n"
    "  boxwarden secret list <name>           show which declared secrets are set\n"
    "  boxwarden login set <server> <user>    store the login for a network drive's\n"
    "                                         server (password read from stdin)\n"
    "  boxwarden login unset <server>         remove it (the drive is connected as guest)\n"
    "  boxwarden login list                   show the stored logins (no passwords)\n"
    "  boxwarden version                      print version\n"
    "\n"
    "Internal (run by the engine inside the sandbox containers):\n"
    "  boxwarden proxy --listen :3128 --sandbox <name> --run <id> --allow host:port [--allow ...]\n"
    "  boxwarden fsagent --sandbox <name> --run <id> --events <file> --grant ... -- <agent command>\n"
    "  boxwarden _collect --sandbox <name>\n";

void writeStderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

Result<void> printVersion(Args) {
    std::fputs(BOXWARDEN_VERSION "\n", stdout);
    std::fflush(stdout);
    return {};
}

Result<void> printUsage(Args) {
    writeStderr(usageText());
    return {};
}

// From the start of a command, an interrupt no longer ends the process. For
// commands that take the context, the first interrupt cancels it: the signal
// handler only writes to a pipe, and a thread that reads it does the
// cancelling. Other commands just absorb it, so they pay for no thread.
int interruptPipe[2] = {-1, -1};

extern "C" void onInterrupt(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(interruptPipe[1], &byte, 1);
    errno = saved;
}

Context takeOverInterrupt(bool cancelOnInterrupt) {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (!cancelOnInterrupt || ::pipe2(interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        sa.sa_handler = SIG_IGN;
        ::sigaction(SIGINT, &sa, nullptr);
        return Context::background();
    }
    auto [ctx, cancel] = withCancel(Context::background());
    ::fcntl(interruptPipe[0], F_SETFL, 0);  // the reader blocks; the handler never does
    sa.sa_handler = onInterrupt;
    ::sigaction(SIGINT, &sa, nullptr);
    std::thread([cancel] {
        char byte;
        for (;;) {
            const ssize_t n = ::read(interruptPipe[0], &byte, 1);
            if (n > 0) {
                cancel();
            } else if (n == 0 || errno != EINTR) {
                return;
            }
        }
    }).detach();
    return ctx;
}

void releaseInterrupt() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
}

// A standard stream that was closed at start keeps its number taken by a
// descriptor that fails every write, so that no pipe, file or connection the
// program opens lands on it and receives output meant for the stream; writes
// then fail as they would have on the closed stream.
void holdStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int held = ::open("/dev/null", O_RDONLY);
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

}  // namespace

std::string usageText() { return fmt::format(fmt::runtime(kUsage), BOXWARDEN_VERSION); }

const std::vector<Command>& commandTable() {
    static const std::vector<Command> table = {
        {"logs", cmdLogs},
        {"apply", cmdApply},
        {"plan", cmdPlan},
        {"export", withoutContext<&cmdExport>},
        {"secret", withoutContext<&cmdSecret>},
        {"login", withoutContext<&cmdLogin>},
        {"proxy", withoutContext<&cmdProxy>},
        {"fsagent", withoutContext<&cmdFsagent>},
        {"version", printVersion},
        {"help", printUsage},
        {"-h", printUsage},
        {"--help", printUsage},
    };
    return table;
}

int runMain(int argc, char** argv) {
    holdStandardStreams();
    if (argc < 2) {
        writeStderr(usageText());
        return 2;
    }
    const std::string_view word = argv[1];
    const auto& table = commandTable();
    auto it = std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.word == word; });
    if (it == table.end()) {
        writeStderr(usageText());
        return 2;
    }
    const Context ctx = takeOverInterrupt(it->withContext != nullptr);
    const std::vector<std::string> args(argv + 2, argv + argc);
    auto result = it->withContext ? it->withContext(ctx, args) : it->plain(args);
    if (!result) {
        writeStderr(fmt::format("boxwarden: {}\n", result.error().message()));
        return 1;
    }
    releaseInterrupt();
    return 0;
}

}  // namespace boxwarden::cli
