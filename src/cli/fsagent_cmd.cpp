#include "cli/fsagent_cmd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audit/event.h"
#include "base/files.h"
#include "base/text.h"
#include "cli/agent_process.h"
#include "cli/flags.h"
#include "fsaudit/mount.h"
#include "fsaudit/trail.h"

namespace boxwarden::cli {

namespace {

// Holds the staging folders and the event file; locked away from the agent.
constexpr const char* kStagingArea = "/run/boxwarden";

void writeStderr(std::string_view text) {
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

// The mounts made so far; unmounted in the order they were made.
class Mounts {
  public:
    ~Mounts() { unmountAll(); }
    void add(std::unique_ptr<fsaudit::Server> s) { servers_.push_back(std::move(s)); }
    void unmountAll() {
        for (auto& s : servers_) s->unmount();
        servers_.clear();
    }

  private:
    std::vector<std::unique_ptr<fsaudit::Server>> servers_;
};

Result<void> mountGrants(const StringList& grants, const std::shared_ptr<fsaudit::Trail>& trail,
                         Mounts& mounts) {
    for (const std::string& grant : grants.values) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (;;) {
            const auto colon = grant.find(':', start);
            fields.push_back(grant.substr(start, colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        if (fields.size() != 4) return fail("fsagent: bad --grant {}", quote(grant));
        const std::string& mountPath = fields[1];
        if (auto made = makeDirs(mountPath, 0755); !made)
            return fail("fsagent: mkdir {}: {}", mountPath, made.error());
        auto server = TRY(fsaudit::Mount({trail, fields[0], mountPath, fields[3]}));
        mounts.add(std::move(server));
        writeStderr(
            fmt::format("boxwarden fsagent: audited mount {} (log={})\n", mountPath, fields[3]));
    }
    return {};
}

// Termination requests wait here, at most one at a time, for the task that
// passes them on to the agent.
int termPipe[2] = {-1, -1};
std::atomic<bool> termPending{false};

extern "C" void onTerminate(int) {
    if (termPending.exchange(true)) return;
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(termPipe[1], &byte, 1);
}

void catchTermination() {
    if (::pipe2(termPipe, O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = onTerminate;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
}

void forwardTermination(pid_t agent) {
    std::thread([agent] {
        char byte;
        for (;;) {
            const ssize_t n = ::read(termPipe[0], &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            termPending.store(false);
            ::kill(agent, SIGTERM);
        }
    }).detach();
}

}  // namespace

Result<void> cmdFsagent(Args args) {
    FlagSet flags("fsagent");
    std::string sandbox, run, events, workdir;
    std::int64_t uid = 0, gid = 0;
    StringList grants;
    flags.stringVar(&sandbox, "sandbox", "", "sandbox name");
    flags.stringVar(&run, "run", "", "run id");
    flags.stringVar(&events, "events", "", "event file path (JSON lines)");
    flags.intVar(&uid, "uid", 1000, "uid to run the agent as");
    flags.intVar(&gid, "gid", 1000, "gid to run the agent as");
    flags.stringVar(&workdir, "workdir", "/", "agent working directory");
    flags.listVar(&grants, "grant", "audited grant: staging:mount:mode:logmode (repeatable)");
    const std::vector<std::string> command = flags.parseOrExit(args);
    if (sandbox.empty() || run.empty() || events.empty() || command.empty()) {
        return fail("fsagent: --sandbox, --run, --events and an agent command are required");
    }

    if (::chmod(kStagingArea, 0700) != 0) {
        return fail("fsagent: lock {}: {}", kStagingArea,
                    sysError(fmt::format("chmod {}", kStagingArea), errno));
    }

    FileDescriptor eventFile(
        ::open(events.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!eventFile) return fail("fsagent: event file: {}", sysError("open " + events, errno));
    auto writer = std::make_shared<audit::LineWriter>(eventFile.get());
    auto trail = fsaudit::NewTrail(
        sandbox, run,
        [writer](const audit::FsEvent& e) { return writer->write(audit::encodeLine(e)); },
        [](const Error& err) {
            // The terminal shared with the agent may be in raw mode.
            writeStderr(
                fmt::format("\r\nboxwarden: the filesystem audit trail cannot be written ({}); the "
                            "granted folders refuse every further operation\r\n",
                            err.message()));
        });

    std::optional<rlimit> files;
    if (rlimit now; ::getrlimit(RLIMIT_NOFILE, &now) == 0) files = now;

    Mounts mounts;
    if (auto mounted = mountGrants(grants, trail, mounts); !mounted) {
        mounts.unmountAll();
        return mounted;
    }

    // Ignored before the agent starts, so the agent inherits it ignored.
    ::signal(SIGINT, SIG_IGN);
    catchTermination();

    auto agent =
        startAgent({command, workdir, static_cast<uid_t>(uid), static_cast<gid_t>(gid), files});
    if (!agent) {
        mounts.unmountAll();
        return fail("fsagent: start agent: {}", agent.error());
    }
    forwardTermination(*agent);
    auto status = waitAgent(*agent);

    mounts.unmountAll();
    eventFile.reset();
    if (!status) return fail(status.error());
    if (*status != 0) {
        std::fflush(nullptr);
        std::_Exit(*status < 0 ? 255 : *status);
    }
    return {};
}

}  // namespace boxwarden::cli
