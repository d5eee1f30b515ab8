/*
 * Reads the required --sandbox option and hands over to the collector, passing a function that
 * opens the store rather than an open store.
 */
#include "cli/collect_cmd.h"

#include "cli/flags.h"
#include "cli/open_store.h"
#include "collect/collect.h"

namespace boxwarden::cli {

Result<void> cmdCollect(const Context& ctx, Args args) {
    std::string sandbox;
    FlagSet flags("_collect");
    flags.stringVar(&sandbox, "sandbox", "", "sandbox name");
    TRY(flags.parseArgs(args));
    if (sandbox.empty()) return fail("_collect: --sandbox is required");
    return collect::Run(ctx, sandbox, [] { return openStore(); });
}

}  // namespace boxwarden::cli
