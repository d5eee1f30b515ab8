/*
 * Implements `run` and `stop`. `run` loads a sandbox definition, saves it through the service,
 * checks that Docker answers, then starts the sandbox by name. `stop` takes the name from -f or
 * from a single positional argument and stops that sandbox.
 */
#include "cli/run_cmd.h"

#include "cli/flags.h"
#include "cli/open_all.h"
#include "config/config.h"
#include "dockerhost/dockerhost.h"

namespace boxwarden::cli {

Result<void> cmdRun(const Context& ctx, Args args) {
    FlagSet flags("run");
    std::string path;
    bool detach = false;
    flags.stringVar(&path, "f", "", "sandbox definition YAML");
    flags.boolVar(&detach, "d", false, "start detached; do not attach to the agent process");
    // Positional arguments are parsed but ignored; only -f names the definition.
    TRY(flags.parseArgs(args));
    if (path.empty()) return fail("run: -f <sandbox.yaml> is required");
    const config::Sandbox sb = TRY(config::Load(path));

    const auto all = TRY(openAll());
    // Stored before Docker is asked: a run is also an apply, whatever follows.
    TRY(all->service->Save({.Sandbox = sb}));
    // A failed ping is explained using the detected Docker host setup, with the original error
    // kept inside the wrapped one.
    if (auto pinged = all->engine->Ping(ctx); !pinged) {
        return fail(Error::wrap(dockerhost::Explain(dockerhost::Detect(), pinged.error()),
                                {pinged.error()}));
    }
    return all->service->Start(ctx, sb.Metadata.Name, detach);
}

Result<void> cmdStop(const Context& ctx, Args args) {
    FlagSet flags("stop");
    std::string path;
    flags.stringVar(&path, "f", "", "sandbox definition YAML");
    const auto names = TRY(flags.parseArgs(args));
    std::string name;
    // -f takes precedence over a positional name; the file is loaded only for its metadata name.
    if (!path.empty()) {
        name = TRY(config::Load(path)).Metadata.Name;
    } else if (names.size() == 1) {
        name = names[0];
    } else {
        return fail("stop: pass a sandbox name or -f <sandbox.yaml>");
    }

    const auto all = TRY(openAll());
    return all->service->Stop(ctx, name);
}

}  // namespace boxwarden::cli
