/*
 * Runs the process. runMain fills in closed standard streams, looks up the first argument in the
 * command table, and sets up interrupt handling according to the kind of handler. It then runs the
 * handler with the remaining arguments and turns the result into an exit status. The same table
 * drives the usage text: usageText sends each usage line to the user or the internal block by
 * section, and it lays out descriptions at a fixed column.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/output.h"
#include "base/signals.h"
#include "cli/collect_cmd.h"
#include "cli/commands.h"
#include "cli/definition_cmds.h"
#include "cli/fsagent_cmd.h"
#include "cli/login_cmd.h"
#include "cli/logs_cmd.h"
#include "cli/proxy_cmd.h"
#include "cli/run_cmd.h"
#include "cli/secret_cmd.h"

namespace boxwarden::cli {

namespace {

Result<void> printVersion(Args) {
    writeStdout(BOXWARDEN_VERSION "\n");
    return {};
}

Result<void> printUsage(Args) {
    // Help goes to standard error, the same place as the usage printed for an unknown command
    // word.
    writeStderr(usageText());
    return {};
}

// The column where descriptions begin, counted from 0.
constexpr std::size_t kDescriptionColumn = 41;

void appendUsage(std::string& out, const Usage& usage) {
    std::string line = fmt::format("  boxwarden {}", usage.synopsis);
    for (const std::string_view text : usage.description) {
        // A synopsis that already reaches the column gets a line of its own, and the description
        // starts below it; "  boxwarden version" is 19 characters, so it is padded to 41 and
        // "print version" follows on the same line.
        if (line.size() >= kDescriptionColumn) {
            out += line + '\n';
            line.clear();
        }
        // After the first description line the buffer is empty, so each continuation line is only
        // padding plus its text.
        line.resize(kDescriptionColumn, ' ');
        line += text;
        out += line + '\n';
        line.clear();
    }
    // A usage with no description, such as the internal commands, reaches this point with its
    // synopsis not yet written.
    if (!line.empty()) out += line + '\n';
}

// From the start of a command, an interrupt no longer ends the process. For
// commands that take the context, each interrupt cancels it; other commands
// just absorb it, so they pay for no thread.
Context takeOverInterrupt(bool cancelOnInterrupt) {
    // When no cancellation is wanted, or catching SIGINT fails, SIGINT is ignored and the handler
    // gets a background context that is never cancelled.
    if (!cancelOnInterrupt || !catchSignal(SIGINT)) {
        ignoreSignal(SIGINT);
        return Context::background();
    }
    auto [ctx, cancel] = withCancel(Context::background());
    // Every interrupt calls cancel again; the lambda captures cancel by value, so it stays usable
    // after this function returns.
    serveSignal(SIGINT, [cancel] { cancel(); });
    return ctx;
}

// A standard stream that was closed at start keeps its number taken by a
// descriptor that fails every write, so that no pipe, file or connection the
// program opens lands on it and receives output meant for the stream; writes
// then fail as they would have on the closed stream.
void holdStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        // Only a descriptor that fcntl reports as EBADF counts as closed; an open one, or any
        // other error, leaves it untouched.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int held = ::open("/dev/null", O_RDONLY);
        // Earlier rounds have filled every lower number and open takes the lowest free one, so it
        // normally lands on fd itself; dup2 moves it to fd otherwise.
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

}  // namespace

const std::vector<Command>& commandTable() {
    // The table is a function-local static, built on first use. Help words have no section and no
    // usage, so they are dispatched but never advertised.
    static const std::vector<Command> table = {
        {"run",
         cmdRun,
         Section::User,
         {{"run -f <sandbox.yaml> [-d]",
           {"store the definition and start the", "sandbox (attached to the agent's",
            "terminal unless -d)"}}}},
        {"stop",
         cmdStop,
         Section::User,
         {{"stop <name> | -f <yaml>", {"stop a sandbox (its agent container", "is kept)"}}}},
        {"logs",
         cmdLogs,
         Section::User,
         {{"logs [<sandbox>] [-f] [-n N] [--type net|fs] [--verdict allow|deny] [--path substr]",
           {"show the audit log (-f follows it)"}}}},
        {"apply",
         cmdApply,
         Section::User,
         {{"apply -f <sandbox.yaml>", {"create/update the sandbox in the store"}}}},
        {"plan",
         cmdPlan,
         Section::User,
         {{"plan -f <sandbox.yaml>", {"show what apply would change (diff)"}}}},
        {"export",
         cmdExport,
         Section::User,
         {{"export <name>", {"print the stored canonical YAML"}}}},
        {"secret",
         cmdSecret,
         Section::User,
         {{"secret set <name> <VAR>", {"store a secret value (read from stdin)"}},
          {"secret unset <name> <VAR>", {"remove a stored secret"}},
          {"secret list <name>", {"show which declared secrets are set"}}}},
        {"login",
         cmdLogin,
         Section::User,
         {{"login set <server> <user>",
           {"store the login for a network drive's", "server (password read from stdin)"}},
          {"login unset <server>", {"remove it (the drive is connected as guest)"}},
          {"login list", {"show the stored logins (no passwords)"}}}},
        {"version", printVersion, Section::User, {{"version", {"print version"}}}},
        {"proxy",
         cmdProxy,
         Section::Internal,
         {{"proxy --listen :3128 --sandbox <name> --run <id> --allow host:port [--allow ...]"}}},
        {"fsagent",
         cmdFsagent,
         Section::Internal,
         {{"fsagent --sandbox <name> --run <id> --events <file> --grant ... -- <agent command>"}}},
        {"_collect", cmdCollect, Section::Internal, {{"_collect --sandbox <name>"}}},
        {"help", printUsage},
        {"-h", printUsage},
        {"--help", printUsage},
    };
    return table;
}

std::string usageText() {
    std::string user, internal;
    for (const Command& command : commandTable()) {
        for (const Usage& usage : command.usage) {
            // Anything that is not Internal goes to the user block; None entries carry no usage
            // lines, so they add nothing.
            appendUsage(command.section == Section::Internal ? internal : user, usage);
        }
    }
    return fmt::format(
        "boxwarden {} \u2014 Quillmore Boxwarden Agents\n"
        "\n"
        "Usage:\n"
        "{}"
        "\n"
        "Internal (run by the engine inside the sandbox containers):\n"
        "{}",
        BOXWARDEN_VERSION, user, internal);
}

Error exitWith(int status) {
    // The empty message and the ExitStatus code let runMain return the status without printing
    // anything.
    return Error("", {CodeDomain::ExitStatus, status});
}

int runMain(int argc, char** argv) {
    holdStandardStreams();
    // With no command word, the usage is printed and the status is 2, the same as for an unknown
    // word.
    if (argc < 2) {
        writeStderr(usageText());
        return 2;
    }
    const std::string_view word = argv[1];
    const auto& table = commandTable();
    auto it = std::find_if(table.begin(), table.end(),
                           [&](const Command& c) { return c.word == word && c.handler; });
    if (it == table.end()) {
        writeStderr(usageText());
        return 2;
    }
    const Handler& handler = it->handler;
    // Interrupt handling is set before the handler runs, so an interrupt during the handler either
    // cancels ctx or is absorbed; it does not end the process.
    const Context ctx = takeOverInterrupt(handler.withContext != nullptr);
    // The handlers receive a span over this vector, which lives until runMain returns.
    const std::vector<std::string> args(argv + 2, argv + argc);
    auto result = handler.withContext ? handler.withContext(ctx, args) : handler.plain(args);
    if (!result) {
        // An exit-status error ends the process with that status, and its empty message is not
        // printed.
        if (auto status = result.error().code(CodeDomain::ExitStatus)) return *status;
        writeStderr(fmt::format("boxwarden: {}\n", result.error().message()));
        return 1;
    }
    // On success, SIGINT is restored to its default action before the status is returned.
    defaultSignal(SIGINT);
    return 0;
}

}  // namespace boxwarden::cli
