#include "cli/proxy_cmd.h"

#include "base/limits.h"
#include "cli/flags.h"
#include "proxy/server.h"

namespace boxwarden::cli {

Result<void> cmdProxy(Args args) {
    std::string listen;
    std::string sandbox;
    std::string run;
    StringList allow;
    FlagSet flags("proxy");
    flags.stringVar(&listen, "listen", ":3128", "listen address");
    flags.stringVar(&sandbox, "sandbox", "", "sandbox name (for the audit records)");
    flags.stringVar(&run, "run", "", "run id (for the audit records)");
    flags.listVar(&allow, "allow", "allowed destination host:port (repeatable)");
    TRY(flags.parseArgs(args));  // positional arguments are ignored
    if (sandbox.empty() || run.empty()) return fail("proxy: --sandbox and --run are required");

    auto server = TRY(proxy::Server::New(sandbox, run, allow.values));
    // Each tunnel holds two connections; a proxy should not fall over at the
    // usual soft limit of 1,024 descriptors.
    raiseOpenFileLimit(RaiseTo::HardLimit);
    return server->ListenAndServe(listen);
}

}  // namespace boxwarden::cli
