#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/proxy_cmd.h"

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

Result<void> printVersion(const Context&, Args) {
    std::fputs(BOXWARDEN_VERSION "\n", stdout);
    std::fflush(stdout);
    return {};
}

Result<void> printUsage(const Context&, Args) {
    writeStderr(usageText());
    return {};
}

// Handlers that do not take the interrupt context are wrapped so that the
// table holds one shape.
template <Result<void> (*Handler)(Args)>
Result<void> withoutContext(const Context&, Args args) {
    return Handler(args);
}

// The first interrupt cancels the root context; it and every later one no
// longer end the process. The handler only writes to a pipe; a thread that
// reads it does the cancelling.
int interruptPipe[2] = {-1, -1};

extern "C" void onInterrupt(int) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(interruptPipe[1], &byte, 1);
}

Context watchInterrupt() {
    auto [ctx, cancel] = withCancel(Context::background());
    if (::pipe2(interruptPipe, O_CLOEXEC) != 0) return ctx;
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    std::thread([cancel] {
        char byte;
        while (::read(interruptPipe[0], &byte, 1) > 0 || errno == EINTR) cancel();
    }).detach();
    return ctx;
}

void releaseInterrupt() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

std::string usageText() { return fmt::format(fmt::runtime(kUsage), BOXWARDEN_VERSION); }

const std::vector<Command>& commandTable() {
    static const std::vector<Command> table = {
        {"proxy", withoutContext<&cmdProxy>},
        {"version", printVersion},
        {"help", printUsage},
        {"-h", printUsage},
        {"--help", printUsage},
    };
    return table;
}

int runMain(int argc, char** argv) {
    if (argc < 2) {
        writeStderr(usageText());
        return 2;
    }
    const Context ctx = watchInterrupt();
    const std::string_view word = argv[1];
    const auto& table = commandTable();
    auto it = std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.word == word; });
    if (it == table.end()) {
        writeStderr(usageText());
        return 2;
    }
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (auto result = it->handler(ctx, args); !result) {
        writeStderr(fmt::format("boxwarden: {}\n", result.error().message()));
        return 1;
    }
    releaseInterrupt();
    return 0;
}

}  // namespace boxwarden::cli
