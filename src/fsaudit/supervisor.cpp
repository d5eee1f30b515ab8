/*
 * Prepares and runs one audited agent. Supervise locks the staging area, opens the event file for
 * appending and builds one Trail that encodes each event as a line through a shared writer.
 * mountGrants then mounts every grant in order into a Mounts list. Only after the mounts exist
 * does Supervise set up signals and start the agent, forwarding SIGTERM to its pid. Once the agent
 * is reaped, the mounts come down before the event file closes, and on any early return the Mounts
 * destructor undoes whatever was mounted.
 */
#include "fsaudit/supervisor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <memory>

#include "audit/event_line.h"
#include "base/files.h"
#include "base/limits.h"
#include "base/output.h"
#include "base/signals.h"
#include "base/text.h"
#include "fsaudit/agent_process.h"
#include "fsaudit/grant.h"
#include "fsaudit/mount.h"
#include "fsaudit/trail.h"

namespace boxwarden::fsaudit {

namespace {

// The mounts made so far; unmounted in the order they were made.
class Mounts {
  public:
    // Runs on every early return from Supervise, so a failure after some grants were mounted still
    // unmounts them; after an explicit unmountAll the list is empty and this does nothing.
    ~Mounts() { unmountAll(); }
    void add(std::unique_ptr<Server> s) { servers_.push_back(std::move(s)); }
    void unmountAll() {
        for (auto& s : servers_) s->unmount();
        servers_.clear();
    }

  private:
    std::vector<std::unique_ptr<Server>> servers_;
};

Result<void> mountGrants(const SupervisorConfig& cfg, const std::shared_ptr<Trail>& trail,
                         Mounts& mounts) {
    for (const std::string& text : cfg.Grants) {
        const auto grant = Grant::parse(text);
        // Stops at the first bad grant; grants mounted before it stay in `mounts` and are undone
        // by its destructor.
        if (!grant) return fail("fsagent: bad --grant {}", quote(text));
        if (auto made = makeDirs(grant->Mount, 0755); !made) {
            return fail("fsagent: mkdir {}: {}", grant->Mount, made.error());
        }
        mounts.add(TRY(Mount({trail, grant->Staging, grant->Mount, grant->LogMode, cfg.KernelIo})));
        writeStderr(fmt::format("boxwarden fsagent: audited mount {} (log={})\n", grant->Mount,
                                grant->LogMode));
    }
    return {};
}

}  // namespace

Result<int> Supervise(const SupervisorConfig& cfg) {
    if (::chmod(kStagingArea, 0700) != 0) {
        return fail("fsagent: lock {}: {}", kStagingArea,
                    sysError(fmt::format("chmod {}", kStagingArea), errno));
    }

    FileDescriptor eventFile(
        ::open(cfg.Events.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!eventFile) return fail("fsagent: event file: {}", sysError("open " + cfg.Events, errno));
    auto writer = std::make_shared<audit::LineWriter>(eventFile.get());
    auto trail = NewTrail(
        cfg.Sandbox, cfg.Run,
        [writer](const audit::FsEvent& e) { return writer->write(audit::encodeLine(e)); },
        [](const Error& err) {
            // The terminal shared with the agent may be in raw mode.
            writeStderr(
                fmt::format("\r\nboxwarden: the filesystem audit trail cannot be written ({}); the "
                            "granted folders refuse every further operation\r\n",
                            err.message()));
        });

    // The agent starts with the limit the supervisor was given; the mounts
    // raise the supervisor's own.
    const auto files = openFileLimit();

    Mounts mounts;
    TRY(mountGrants(cfg, trail, mounts));

    // Ignored before the agent starts, so the agent inherits it ignored.
    ignoreSignal(SIGINT);
    TRY(catchSignal(SIGTERM));

    auto agent = startAgent({cfg.Command, cfg.Workdir, cfg.Uid, cfg.Gid, files});
    if (!agent) return fail("fsagent: start agent: {}", agent.error());
    serveSignal(SIGTERM, [pid = *agent] { ::kill(pid, SIGTERM); });
    auto status = waitAgent(*agent);

    // Comes before the event file is closed, because the writer holds only its raw descriptor.
    mounts.unmountAll();
    eventFile.reset();
    if (!status) return fail(status.error());
    // A negative status becomes 255, which the header describes as the agent ending by a signal;
    // any other status is returned as it is.
    return *status < 0 ? 255 : *status;
}

}  // namespace boxwarden::fsaudit
