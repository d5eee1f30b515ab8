/*
 * Reads the fsagent options into a supervisor configuration and runs the supervisor; every
 * argument after the options forms the agent command. The supervisor's status becomes the exit
 * status of the process.
 */
#include "cli/fsagent_cmd.h"

#include <sys/types.h>

#include "cli/flags.h"
#include "fsaudit/supervisor.h"

namespace boxwarden::cli {

Result<void> cmdFsagent(Args args) {
    FlagSet flags("fsagent");
    fsaudit::SupervisorConfig cfg;
    // uid and gid are parsed as 64-bit integers and narrowed to uid_t and gid_t only after the
    // required options have been checked.
    std::int64_t uid = 0, gid = 0;
    StringList grants;
    flags.stringVar(&cfg.Sandbox, "sandbox", "", "sandbox name");
    flags.stringVar(&cfg.Run, "run", "", "run id");
    flags.stringVar(&cfg.Events, "events", "", "event file path (JSON lines)");
    flags.intVar(&uid, "uid", 1000, "uid to run the agent as");
    flags.intVar(&gid, "gid", 1000, "gid to run the agent as");
    flags.stringVar(&cfg.Workdir, "workdir", "/", "agent working directory");
    flags.listVar(&grants, "grant", "audited grant: staging:mount:mode:logmode (repeatable)");
    flags.boolVar(&cfg.KernelIo, "kernel-io", true,
                  "let the kernel read and write the staging files itself where it can");
    cfg.Command = TRY(flags.parseArgs(args));
    if (cfg.Sandbox.empty() || cfg.Run.empty() || cfg.Events.empty() || cfg.Command.empty()) {
        return fail("fsagent: --sandbox, --run, --events and an agent command are required");
    }
    cfg.Uid = static_cast<uid_t>(uid);
    cfg.Gid = static_cast<gid_t>(gid);
    // Each --grant value is passed on as given; its colon-separated fields are not split here.
    cfg.Grants = std::move(grants.values);

    const int status = TRY(fsaudit::Supervise(cfg));
    // The supervisor ends with the agent's status.
    if (status != 0) return Unexpected(exitWith(status));
    return {};
}

}  // namespace boxwarden::cli
