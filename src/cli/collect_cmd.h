// The internal `_collect` command: the collector process of one sandbox,
// started detached by the engine when the sandbox comes up.
#pragma once

#include "cli/commands.h"

namespace boxwarden::cli {

Result<void> cmdCollect(const Context& ctx, Args args);

}  // namespace boxwarden::cli
