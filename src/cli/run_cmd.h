// `run` stores a definition and starts its sandbox, attached to the agent's
// terminal or detached; `stop` stops a sandbox by name or by its file.
#pragma once

#include "cli/commands.h"

namespace boxwarden::cli {

Result<void> cmdRun(const Context& ctx, Args args);
Result<void> cmdStop(const Context& ctx, Args args);

}  // namespace boxwarden::cli
